// Tone generation and detection, and the G.711 mu-law and A-law codecs of the test peers.
#include "tests/support/Tones.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace quortest {

namespace {

// Taken as the program starts, so every stamp of the audio helpers is positive.
const auto kEpoch = std::chrono::steady_clock::now();

} // namespace

qint64 AudioClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - kEpoch)
        .count();
}

qint64 AudioClockMs() {
    return AudioClockUs() / 1000;
}

void SineGenerator::fill(std::span<int16_t> out) {
    const double step = m_rate > 0 ? m_hz / m_rate : 0;
    for (int16_t &sample : out) {
        sample = int16_t(std::lround(32767.0 * m_amplitude * std::sin(2 * std::numbers::pi * m_phase)));
        m_phase = std::fmod(m_phase + step, 1.0);
    }
}

std::vector<int16_t> Sine(double hz, int rate, int ms, double amplitude) {
    std::vector<int16_t> samples(size_t(std::max(0, int(qint64(rate) * ms / 1000))));
    SineGenerator(hz, amplitude, rate).fill(samples);
    return samples;
}

double GoertzelPower(std::span<const int16_t> samples, double hz, int rate) {
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (const int16_t sample : samples) {
        const double s0 = sample + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

double Rms(std::span<const int16_t> samples) {
    if (samples.empty())
        return 0;
    double sum = 0;
    for (const int16_t sample : samples)
        sum += double(sample) * sample;
    return std::sqrt(sum / samples.size());
}

double Dbfs(double rms) {
    return rms > 0 ? 20 * std::log10(rms / 32768.0) : -200;
}

std::string ToneReport::describe() const {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%d of %d blocks of %d ms with the tone (%.0f%%), first at %d ms, longest gap %d ms, "
                  "level %.1f dBFS",
                  toneBlocks, blocks, blockMs, fraction * 100, firstToneMs(), longestGapMs(), toneDbfs());
    return text;
}

ToneReport AnalyzeTone(std::span<const int16_t> samples, double hz, const ToneOptions &options) {
    ToneReport report;
    report.blockMs = options.blockMs;
    const size_t blockSize = size_t(std::max(1, options.rate * options.blockMs / 1000));
    report.blocks = int(samples.size() / blockSize);
    double toneEnergy = 0;
    int gap = 0;
    for (int b = 0; b < report.blocks; ++b) {
        const auto block = samples.subspan(size_t(b) * blockSize, blockSize);
        double energy = 0;
        for (const int16_t sample : block)
            energy += double(sample) * sample;
        // A sine of amplitude A puts (A N / 2)^2 at its frequency and A^2 N / 2 in the whole block, so the
        // share is about 1 for a pure tone.
        const double share =
            energy > 0 ? 2 * GoertzelPower(block, hz, options.rate) / (energy * block.size()) : 0;
        const bool tone = share >= options.minShare && std::sqrt(energy / block.size()) >= options.minRms;
        if (tone) {
            ++report.toneBlocks;
            toneEnergy += energy;
            if (report.firstToneBlock < 0)
                report.firstToneBlock = b;
            report.lastToneBlock = b;
            gap = 0;
        } else {
            report.longestGapBlocks = std::max(report.longestGapBlocks, ++gap);
        }
    }
    if (report.blocks > 0)
        report.fraction = double(report.toneBlocks) / report.blocks;
    if (report.toneBlocks > 0)
        report.toneRms = std::sqrt(toneEnergy / (double(report.toneBlocks) * blockSize));
    return report;
}

// --- G.711 -------------------------------------------------------------------------------------------

// mu-law works on the 14 high bits: the magnitude plus a bias of 33 is coded as a 3-bit segment (the
// position of its highest bit) and the 4 bits after that bit; every bit of the code is inverted.
uint8_t LinearToUlaw(int16_t sample) {
    int value = sample >> 2;
    int mask = 0xFF;
    if (value < 0) {
        mask = 0x7F;
        value = -value;
    }
    value = std::min(value, 8159) + 33;
    int segment = 0;
    while (segment < 8 && value >= (0x40 << segment))
        ++segment;
    if (segment >= 8)
        return uint8_t(0x7F ^ mask);
    return uint8_t(((segment << 4) | ((value >> (segment + 1)) & 0x0F)) ^ mask);
}

int16_t UlawToLinear(uint8_t code) {
    constexpr int kBias = 0x84;
    const int inverted = ~code & 0xFF;
    const int segment = (inverted >> 4) & 0x07;
    const int magnitude = ((((inverted & 0x0F) << 3) + kBias) << segment) - kBias;
    return int16_t(inverted & 0x80 ? -magnitude : magnitude);
}

// A-law works on the 13 high bits: segment 0 and 1 are linear, each higher one doubles the step; the even
// bits of the code are inverted and the sign bit is set for positive values.
uint8_t LinearToAlaw(int16_t sample) {
    int value = sample >> 3;
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    int segment = 0;
    while (segment < 8 && value >= (0x20 << segment))
        ++segment;
    if (segment >= 8)
        return uint8_t(0x7F ^ mask);
    const int mantissa = (segment < 2 ? value >> 1 : value >> segment) & 0x0F;
    return uint8_t(((segment << 4) | mantissa) ^ mask);
}

int16_t AlawToLinear(uint8_t code) {
    const int value = code ^ 0x55;
    int magnitude = (value & 0x0F) << 4;
    const int segment = (value & 0x70) >> 4;
    if (segment == 0)
        magnitude += 8;
    else
        magnitude = (magnitude + 0x108) << (segment - 1);
    return int16_t(value & 0x80 ? magnitude : -magnitude);
}

} // namespace quortest

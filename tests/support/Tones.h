// Test tones: sine generation, the detection of a tone over 20 ms blocks, G.711 companding, and the clock
// the audio helpers stamp their samples with.
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quortest {

// Milliseconds since the program started on one steady clock shared by every audio helper (RtpPeer,
// SinkRecorder), so a time stamped by one compares with another's.
qint64 AudioClockMs();
// The same clock in microseconds.
qint64 AudioClockUs();

// amplitude is a fraction of full scale (0..1).
std::vector<int16_t> Sine(double hz, int rate, int ms, double amplitude);

// A sine produced a piece at a time without a phase jump between pieces, or when it changes.
class SineGenerator {
public:
    explicit SineGenerator(double hz = 0, double amplitude = 0, int rate = 8000)
        : m_hz(hz), m_amplitude(amplitude), m_rate(rate) {}
    void set(double hz, double amplitude) {
        m_hz = hz;
        m_amplitude = amplitude;
    }
    void fill(std::span<int16_t> out);

private:
    double m_hz;
    double m_amplitude;
    int m_rate;
    double m_phase = 0; // in cycles, 0..1
};

// The squared magnitude of the samples' spectrum at hz (any frequency, not only a DFT bin).
double GoertzelPower(std::span<const int16_t> samples, double hz, int rate);
double Rms(std::span<const int16_t> samples);
// A level in dB relative to full scale; -200 for silence.
double Dbfs(double rms);

struct ToneOptions {
    int rate = 8000;
    int blockMs = 20;
    // A block carries the tone when this share of its energy is at the frequency...
    double minShare = 0.5;
    // ...and it is louder than this (about -50 dBFS); quieter blocks are silence.
    double minRms = 100;
};

// How a tone shows in a span of samples cut in blocks of blockMs.
struct ToneReport {
    int blockMs = 20;
    int blocks = 0;
    int toneBlocks = 0;
    double fraction = 0; // toneBlocks / blocks
    int firstToneBlock = -1;
    int lastToneBlock = -1;
    // The longest run of blocks without the tone, those before the first and after the last included.
    int longestGapBlocks = 0;
    double toneRms = 0; // over the blocks with the tone

    bool heard() const { return toneBlocks > 0; }
    int firstToneMs() const { return firstToneBlock < 0 ? -1 : firstToneBlock * blockMs; }
    int longestGapMs() const { return longestGapBlocks * blockMs; }
    double toneDbfs() const { return Dbfs(toneRms); }
    // One line for a failure message.
    std::string describe() const;
};

// Blocks past the last whole one are left out.
ToneReport AnalyzeTone(std::span<const int16_t> samples, double hz, const ToneOptions &options = {});

// G.711 (ITU-T), as RTP payload types 0 (PCMU, mu-law) and 8 (PCMA, A-law) carry it.
uint8_t LinearToUlaw(int16_t sample);
int16_t UlawToLinear(uint8_t code);
uint8_t LinearToAlaw(int16_t sample);
int16_t AlawToLinear(uint8_t code);

} // namespace quortest

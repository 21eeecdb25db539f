#!/usr/bin/env python3
"""Writes the softphone's sounds (16 kHz, 16-bit PCM, mono) into assets/wav/."""
import math
import os
import struct
import wave

RATE = 16000
HERE = os.path.dirname(os.path.abspath(__file__))


def tone(freqs, seconds, volume=0.35, attack=0.01, release=0.04):
    """A chord of sine partials with a short fade in and out, so no click is heard."""
    n = int(RATE * seconds)
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / attack, (seconds - t) / release)
        s = sum(math.sin(2 * math.pi * f * t) * w for f, w in freqs) / sum(w for _, w in freqs)
        out.append(volume * max(env, 0.0) * s)
    return out


def silence(seconds):
    return [0.0] * int(RATE * seconds)


def bell(freq, seconds, volume=0.4):
    """A soft struck tone: quick attack, exponential decay, a quiet octave above for brightness."""
    n = int(RATE * seconds)
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / 0.005) * math.exp(-t * 6.0)
        s = 0.8 * math.sin(2 * math.pi * freq * t) + 0.2 * math.sin(2 * math.pi * 2 * freq * t)
        out.append(volume * env * s)
    return out


def write(name, samples):
    path = os.path.join(HERE, "wav", name)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767)) for s in samples))


def main():
    os.makedirs(os.path.join(HERE, "wav"), exist_ok=True)
    # Ring: two short warbling bursts then a pause; the softphone loops it while a call rings.
    burst = tone([(880, 1.0), (1320, 0.35)], 0.35)
    write("ring.wav", burst + silence(0.12) + burst + silence(1.4))
    # Connect: a rising pair of soft notes.
    write("connect.wav", bell(660, 0.16) + bell(990, 0.32))
    # Hang-up: a falling pair, lower and shorter.
    write("hangup.wav", bell(740, 0.14) + bell(494, 0.30))
    # Ringback while the far end rings: the 450 Hz tone of the Chinese network, 1 s on and 4 s off. The
    # engine loops it; at the talk level the network's own tone would have.
    write("ringback.wav", tone([(450, 1.0)], 1.0, volume=0.25) + silence(4.0))
    # Busy: four short 450 Hz beeps, played once when the far end is busy.
    write("busy.wav", (tone([(450, 1.0)], 0.35, volume=0.25) + silence(0.35)) * 4)
    # Music on hold, looped for the held customer: a slow, quiet rise and fall of soft notes (C, E, G, E).
    phrase = []
    for freq in (523, 659, 784, 659):
        phrase += tone([(freq, 1.0), (freq * 2, 0.15)], 0.9, volume=0.18, attack=0.15, release=0.3)
        phrase += silence(0.1)
    write("hold.wav", phrase * 2)


if __name__ == "__main__":
    main()

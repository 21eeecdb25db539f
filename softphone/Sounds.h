// The program's one sound player: a new sound replaces the playing one; a looped sound plays until stopped.
#pragma once

#include <QAudioDevice>
#include <QString>

#include <functional>

class Sounds {
public:
    // Plays the wave file at path (relative to the working folder); loop repeats it until Stop.
    static void Play(const QString &path, bool loop = false);
    static void Stop();
    // Applies a volume word: low 16 bits left channel, high 16 bits right channel (0..65535 each).
    static void SetVolume(quint32 word);
    static quint32 Volume();
    // Where the sounds play: ring (null: the system's default), and also alsoOn when it is another device
    // (null: nowhere else). Applies from the next sound on.
    static void SetDevices(const QAudioDevice &ring, const QAudioDevice &alsoOn = QAudioDevice());
    // The linear gain (0..1) a volume word stands for: its louder channel.
    static double Gain(quint32 word);
    // Told of each request as it is made: "ring.wav(loop)", "connect.wav", "stop". Tests listen here.
    using Listener = std::function<void(const QString &request)>;
    static void SetListener(Listener listener);
};

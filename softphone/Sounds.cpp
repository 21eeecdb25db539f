// The program's sound player on the agent's ring device (and the headset too, when chosen).
#include "softphone/Sounds.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>
#include <memory>

namespace {

struct Player {
    std::unique_ptr<QSoundEffect> effect;
    // The same sound on the headset too, when the agent wants the ring there as well.
    std::unique_ptr<QSoundEffect> echo;
    QAudioDevice device;
    QAudioDevice alsoOn;
    QString path;
    bool loop = false;
    quint32 volume = 0xFFFFFFFFu;
    Sounds::Listener listener;
};

Player &player() {
    static Player p;
    return p;
}

std::unique_ptr<QSoundEffect> makeEffect(const QAudioDevice &device) {
    auto effect = std::make_unique<QSoundEffect>();
    if (!device.isNull())
        effect->setAudioDevice(device);
    return effect;
}

void tell(const QString &request) {
    if (player().listener)
        player().listener(request);
}

} // namespace

// QSoundEffect and the call audio have one volume each; the louder channel of the word decides it.
double Sounds::Gain(quint32 word) {
    const quint32 left = word & 0xFFFF;
    const quint32 right = word >> 16;
    return double(qMax(left, right)) / 65535.0;
}

void Sounds::Play(const QString &path, bool loop) {
    Player &p = player();
    tell(QFileInfo(path).fileName() + (loop ? "(loop)" : ""));
    p.path = path;
    p.loop = loop;
    const bool echo = !p.alsoOn.isNull() && p.alsoOn != p.device;
    if (!p.effect) {
        p.effect = makeEffect(p.device);
        // The player outlives the application object; its sound must not: Qt Multimedia's sample cache
        // posts events while the effect goes, which after the application corrupts the heap at exit.
        if (auto *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
                player().effect.reset();
                player().echo.reset();
            });
    }
    if (echo && !p.echo)
        p.echo = makeEffect(p.alsoOn);
    else if (!echo)
        p.echo.reset();
    for (QSoundEffect *effect : {p.effect.get(), p.echo.get()}) {
        if (!effect)
            continue;
        effect->stop();
        effect->setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
        effect->setLoopCount(loop ? QSoundEffect::Infinite : 1);
        effect->setVolume(Gain(p.volume));
        effect->play();
    }
}

void Sounds::Stop() {
    Player &p = player();
    tell(QStringLiteral("stop"));
    for (QSoundEffect *effect : {p.effect.get(), p.echo.get()})
        if (effect)
            effect->stop();
}

void Sounds::SetVolume(quint32 word) {
    Player &p = player();
    p.volume = word;
    for (QSoundEffect *effect : {p.effect.get(), p.echo.get()})
        if (effect)
            effect->setVolume(Gain(word));
}

void Sounds::SetDevices(const QAudioDevice &ring, const QAudioDevice &alsoOn) {
    Player &p = player();
    if (p.device == ring && p.alsoOn == alsoOn)
        return;
    p.device = ring;
    p.alsoOn = alsoOn;
    // A sound effect keeps the output it first played on: new ones are made, and a ring that plays now
    // goes on from the new devices.
    const bool ringing = p.effect && p.effect->isPlaying() && p.loop;
    p.effect.reset();
    p.echo.reset();
    if (ringing)
        Play(p.path, true);
}

quint32 Sounds::Volume() {
    return player().volume;
}

void Sounds::SetListener(Listener listener) {
    player().listener = std::move(listener);
}

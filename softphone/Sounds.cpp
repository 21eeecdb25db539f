#include "softphone/Sounds.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>
#include <memory>

namespace {

struct Player {
    std::unique_ptr<QSoundEffect> effect;
    quint32 volume = 0xFFFFFFFFu;
    Sounds::Listener listener;
};

Player &player() {
    static Player p;
    return p;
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
    if (!p.effect) {
        p.effect = std::make_unique<QSoundEffect>();
        // The player outlives the application object; its sound must not: Qt Multimedia's sample cache
        // posts events while the effect goes, which after the application corrupts the heap at exit.
        if (auto *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { player().effect.reset(); });
    }
    p.effect->stop();
    p.effect->setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    p.effect->setLoopCount(loop ? QSoundEffect::Infinite : 1);
    p.effect->setVolume(Gain(p.volume));
    p.effect->play();
}

void Sounds::Stop() {
    Player &p = player();
    tell(QStringLiteral("stop"));
    if (p.effect)
        p.effect->stop();
}

void Sounds::SetVolume(quint32 word) {
    Player &p = player();
    p.volume = word;
    if (p.effect)
        p.effect->setVolume(Gain(word));
}

quint32 Sounds::Volume() {
    return player().volume;
}

void Sounds::SetListener(Listener listener) {
    player().listener = std::move(listener);
}

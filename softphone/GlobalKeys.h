// The call shortcuts as system-wide hotkeys: grabbed on the X server's root window (the xcb platform
// only), so they act while another program (the centre's web pages) has the focus. On Windows the same
// would be RegisterHotKey with WM_HOTKEY.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

class GlobalKeys : public QObject, public QAbstractNativeEventFilter {
public:
    struct Key {
        // As the agent reads it: "Ctrl+Shift+H".
        QString name;
        // The key's Latin-1 keysym (its lower-case letter), pressed with Ctrl and Shift.
        quint32 keysym = 0;
        std::function<void()> action;
    };

    explicit GlobalKeys(QObject *parent = nullptr);
    ~GlobalKeys() override;

    // Whether the program runs on the xcb platform, where keys can be grabbed.
    static bool Available();
    // Grabs every key (releasing the ones held before); the names of those another program holds are
    // returned and stay with that program. Nothing is grabbed where keys cannot be.
    QStringList Grab(const QList<Key> &keys);
    void Release();
    bool IsGrabbed() const { return !m_grabbed.isEmpty(); }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Grabbed {
        quint8 keycode = 0;
        std::function<void()> action;
    };
    QList<Grabbed> m_grabbed;
    // Keys held down: the X server repeats a held key's press, which must act once.
    QSet<quint8> m_down;
    bool m_filtering = false;
};

// System-wide hotkeys through the xcb connection Qt already has: passive key grabs on the root window
// and a native event filter that takes their presses before Qt looks for a window of its own.
#include "softphone/GlobalKeys.h"

#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

// Caps Lock and Num Lock (Mod2 on every usual layout) change the state bits of a press; each combination
// is grabbed so the keys work whatever the lock keys show.
constexpr quint16 kWanted = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
constexpr quint16 kLocks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// Modifiers that make it another key: Alt and the logo key.
constexpr quint16 kRelevant = kWanted | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

xcb_connection_t *connection() {
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t *c) {
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    return screen ? screen->root : xcb_window_t(XCB_WINDOW_NONE);
}

// The first keycode whose unshifted or shifted symbol is keysym; 0 when the layout has none.
quint8 keycodeOf(xcb_connection_t *c, quint32 keysym) {
    const xcb_setup_t *setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, FreeDeleter> mapping(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, quint8(count)), nullptr));
    if (!mapping)
        return 0;
    const xcb_keysym_t *symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int per = mapping->keysyms_per_keycode;
    const quint32 upper = keysym >= 'a' && keysym <= 'z' ? keysym - 'a' + 'A' : keysym;
    for (int i = 0; i < count; ++i)
        for (int column = 0; column < per && column < 2; ++column) {
            const xcb_keysym_t symbol = symbols[i * per + column];
            if (symbol == keysym || symbol == upper)
                return quint8(setup->min_keycode + i);
        }
    return 0;
}

void ungrab(xcb_connection_t *c, xcb_window_t root, quint8 keycode) {
    for (const quint16 locks : kLocks)
        xcb_ungrab_key(c, keycode, root, kWanted | locks);
}

} // namespace

GlobalKeys::GlobalKeys(QObject *parent) : QObject(parent) {}

GlobalKeys::~GlobalKeys() {
    Release();
}

bool GlobalKeys::Available() {
    return connection() != nullptr;
}

QStringList GlobalKeys::Grab(const QList<Key> &keys) {
    Release();
    xcb_connection_t *c = connection();
    if (!c)
        return {};
    const xcb_window_t root = rootWindow(c);
    QStringList taken;
    for (const Key &key : keys) {
        const quint8 keycode = keycodeOf(c, key.keysym);
        if (!keycode) {
            taken << key.name;
            continue;
        }
        // A key another client grabbed first answers BadAccess; it stays that client's.
        bool refused = false;
        for (const quint16 locks : kLocks) {
            std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(
                xcb_request_check(c, xcb_grab_key_checked(c, 1, root, kWanted | locks, keycode,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
            refused = refused || error != nullptr;
        }
        if (refused) {
            // Undo the combinations that did succeed: ungrabbing only ever releases this client's grabs.
            ungrab(c, root, keycode);
            taken << key.name;
            continue;
        }
        m_grabbed.append({keycode, key.action});
    }
    xcb_flush(c);
    if (!m_grabbed.isEmpty() && !m_filtering) {
        qGuiApp->installNativeEventFilter(this);
        m_filtering = true;
    }
    return taken;
}

void GlobalKeys::Release() {
    m_down.clear();
    if (m_filtering && qGuiApp) {
        qGuiApp->removeNativeEventFilter(this);
        m_filtering = false;
    }
    if (m_grabbed.isEmpty())
        return;
    if (xcb_connection_t *c = connection()) {
        const xcb_window_t root = rootWindow(c);
        for (const Grabbed &grabbed : std::as_const(m_grabbed))
            ungrab(c, root, grabbed.keycode);
        xcb_flush(c);
    }
    m_grabbed.clear();
}

bool GlobalKeys::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const quint8 type = event->response_type & ~0x80;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event);
    // A release ends the press whatever modifiers are still held.
    if (type == XCB_KEY_RELEASE)
        return m_down.remove(key->detail);
    for (const Grabbed &grabbed : std::as_const(m_grabbed)) {
        if (grabbed.keycode != key->detail || (key->state & kRelevant) != kWanted)
            continue;
        if (!m_down.contains(key->detail)) {
            m_down.insert(key->detail);
            // Acted on from the event loop: the action may open boxes, which must not run inside X's
            // event handling.
            QTimer::singleShot(0, this, grabbed.action);
        }
        return true;
    }
    return false;
}

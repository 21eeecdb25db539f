// The call shortcuts as system-wide hotkeys with the real program under Xvfb: another X client has the
// focus (the centre's web pages in a browser, in real life), and the key press reaches quor only while the
// agent opted in; the keys are let go when turned off and at sign-out, and one another program holds is
// left to it.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/TestSupport.h"

#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

using quortest::kMainTitle;
using quortest::waitFor;
using quortest::at::callOrHangup;
using Codes = std::vector<std::string>;

namespace {

// Client-area centres: the softphone's settings button; in the settings dialog the hotkeys' check box,
// 保存 and 关闭.
constexpr int kSettingsBtn[] = {17, 633};
constexpr int kGlobalKeysBox[] = {379, 301};
constexpr int kSaveBtn[] = {469, 399};
constexpr int kCloseBtn[] = {578, 399};
const QString kSettingsTitle = QStringLiteral("系统设置");
const QString kOtherTitle = QStringLiteral("other-program");

constexpr quint16 kCtrlShift = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// Another program on the display: a window of its own that can take the focus, sees the key presses it
// is given and can grab keys on the root window, as any X client can.
class OtherProgram {
public:
    explicit OtherProgram(const QString &display) {
        m_c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(m_c))
            return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_c);
        const quint32 values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_root, 100, 100, 400, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        const QByteArray title = kOtherTitle.toUtf8();
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            quint32(title.size()), title.constData());
        xcb_map_window(m_c, m_window);
        xcb_flush(m_c);
        m_ok = true;
    }
    ~OtherProgram() { xcb_disconnect(m_c); }
    bool ok() const { return m_ok; }

    bool focus() {
        std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(xcb_request_check(
            m_c, xcb_set_input_focus_checked(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME)));
        m_presses.clear();
        drain();
        return !error;
    }
    // Whether a press of Ctrl+Shift+key came to this program (to its window or through its own grab).
    bool pressed(char key) {
        drain();
        return m_presses.contains(keycode(key));
    }
    bool waitPressed(char key, int timeoutMs = 5000) {
        return waitFor(
            [&] {
                if (pressed(key))
                    return true;
                QThread::msleep(20);
                return false;
            },
            timeoutMs);
    }
    // Grabs Ctrl+Shift+key on the root window: false when another client holds it.
    bool grab(char key) {
        std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(
            xcb_request_check(m_c, xcb_grab_key_checked(m_c, 1, m_root, kCtrlShift, keycode(key),
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
        return !error;
    }
    void ungrab(char key) {
        xcb_ungrab_key(m_c, keycode(key), m_root, kCtrlShift);
        xcb_flush(m_c);
    }
    // Whether quor holds Ctrl+Shift+key: the probe's own grab is refused, and let go at once otherwise.
    bool heldElsewhere(char key) {
        if (!grab(key))
            return true;
        ungrab(key);
        return false;
    }

private:
    quint8 keycode(char key) const {
        const xcb_setup_t *setup = xcb_get_setup(m_c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, FreeDeleter> mapping(xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, quint8(count)), nullptr));
        const xcb_keysym_t *symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
        for (int i = 0; i < count; ++i)
            if (symbols[i * mapping->keysyms_per_keycode] == xcb_keysym_t(key))
                return quint8(setup->min_keycode + i);
        return 0;
    }
    void drain() {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_c)) {
            if ((event->response_type & ~0x80) == XCB_KEY_PRESS) {
                const auto *press = reinterpret_cast<const xcb_key_press_event_t *>(event);
                if ((press->state & kCtrlShift) == kCtrlShift)
                    m_presses << press->detail;
            }
            std::free(event);
        }
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
    bool m_ok = false;
    QList<quint8> m_presses;
};

class E2eGlobalKeys : public quortest::E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        ASSERT_TRUE(startAll());
        ASSERT_TRUE(signIn());
        other = std::make_unique<OtherProgram>(display.name());
        ASSERT_TRUE(other->ok());
        ASSERT_FALSE(display.waitWindow(kOtherTitle).isEmpty());
    }
    void TearDown() override {
        other.reset();
        customer.reset();
        E2eTest::TearDown();
    }
    // Ticks or unticks 全局快捷键 in the settings dialog and saves.
    bool chooseGlobalKeys() {
        return display.click(kMainTitle, kSettingsBtn[0], kSettingsBtn[1]) &&
               !display.waitWindow(kSettingsTitle).isEmpty() &&
               display.click(kSettingsTitle, kGlobalKeysBox[0], kGlobalKeysBox[1]) &&
               display.click(kSettingsTitle, kSaveBtn[0], kSaveBtn[1]) &&
               display.click(kSettingsTitle, kCloseBtn[0], kCloseBtn[1]) &&
               display.waitNoWindow(kSettingsTitle);
    }
    // A customer calls and the agent answers in the alert; the customer talks for as long as the test
    // needs, so only the agent ends the call.
    void talk(std::size_t *mark) {
        *mark = statuses().size();
        customer = callAgent("8001", "13800138000", 30000, 120000);
        ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty())
            << customer->diagnostics().toStdString();
        ASSERT_TRUE(
            display.click(quortest::kAlertTitle, quortest::at::alertAnswer[0], quortest::at::alertAnswer[1]));
        ASSERT_EQ(waitStatuses(2, *mark), (Codes{"110", "100"}));
    }
    // Requests of the given method the customer received from the agent.
    int customerReceived(const QString &method) const {
        return quortest::countStartLines(customer->messages(), false, method + " ");
    }
    bool agentHungUp() const {
        return waitFor([&] { return customerReceived("BYE") == 1; }, 15000);
    }
    // Ctrl+Shift+key pressed while the other program has the focus.
    bool pressInOther(const char *key) {
        return other->focus() && display.key({QStringLiteral("ctrl+shift+") + key});
    }

    std::unique_ptr<OtherProgram> other;
    std::unique_ptr<quortest::SippRun> customer;
};

TEST_F(E2eGlobalKeys, AKeyPressedInAnotherProgramReachesQuorOnlyWhileOptedIn) {
    std::size_t mark = 0;
    talk(&mark);
    // Off by default: Ctrl+Shift+H goes to the program that has the focus, and the call goes on.
    EXPECT_FALSE(other->heldElsewhere('h')) << "keys are grabbed without the agent's choice";
    ASSERT_TRUE(pressInOther("h"));
    EXPECT_TRUE(other->waitPressed('h')) << "the key did not reach the focused program";
    EXPECT_EQ(statuses("1001", mark), (Codes{"110", "100"})) << "quor acted on another program's key";

    // Opted in: the same key hangs up from the other program, which does not see it.
    ASSERT_TRUE(chooseGlobalKeys());
    ASSERT_TRUE(waitFor([&] { return other->heldElsewhere('h'); }, 10000)) << "no key was grabbed";
    ASSERT_TRUE(pressInOther("h"));
    EXPECT_TRUE(agentHungUp()) << "the hotkey did not hang up";
    EXPECT_EQ(waitStatuses(4, mark), (Codes{"110", "100", "70", "10"}));
    EXPECT_FALSE(other->pressed('h')) << "the grabbed key also reached the focused program";

    // Hold from the other program during the next call: the customer is sent the hold (a re-INVITE).
    talk(&mark);
    ASSERT_TRUE(pressInOther("p"));
    EXPECT_TRUE(waitFor([&] { return customerReceived("INVITE") == 1; }, 10000))
        << "the hotkey did not hold the customer";
    EXPECT_FALSE(other->pressed('p'));

    // Turned off: every key is let go.
    ASSERT_TRUE(chooseGlobalKeys());
    for (const char key : {'s', 'd', 'h', 'm', 'p'})
        EXPECT_TRUE(waitFor([&] { return !other->heldElsewhere(key); }, 10000))
            << "Ctrl+Shift+" << key << " stayed grabbed after the choice was undone";
    ASSERT_TRUE(pressInOther("h"));
    EXPECT_TRUE(other->waitPressed('h'));
    EXPECT_EQ(statuses("1001", mark), (Codes{"110", "100"}));
    ASSERT_TRUE(display.click(kMainTitle, callOrHangup[0], callOrHangup[1]));
}

TEST_F(E2eGlobalKeys, SignOutLetsTheKeysGoAndAKeyAnotherProgramHoldsIsLeftToIt) {
    ASSERT_TRUE(chooseGlobalKeys());
    ASSERT_TRUE(waitFor([&] { return other->heldElsewhere('p'); }, 10000)) << "no key was grabbed";
    ASSERT_TRUE(trayMenuByShortcut(1));
    ASSERT_FALSE(display.waitWindow(quortest::kLoginTitle).isEmpty());
    EXPECT_TRUE(waitFor([&] { return !other->heldElsewhere('p'); }, 10000))
        << "the keys stayed grabbed after sign-out";

    // The other program takes Ctrl+Shift+P meanwhile. Signed in again, the agent's choice holds: quor
    // grabs the other keys and goes on working; Ctrl+Shift+P stays the other program's.
    ASSERT_TRUE(other->grab('p'));
    ASSERT_TRUE(signIn());
    EXPECT_TRUE(waitFor([&] { return other->heldElsewhere('h'); }, 10000)) << "the choice was not kept";
    std::size_t mark = 0;
    talk(&mark);
    ASSERT_TRUE(pressInOther("p"));
    EXPECT_TRUE(other->waitPressed('p')) << "the other program lost its own key";
    ASSERT_TRUE(pressInOther("h"));
    EXPECT_TRUE(agentHungUp()) << "the hotkey did not hang up";
    EXPECT_EQ(waitStatuses(4, mark), (Codes{"110", "100", "70", "10"}));
}

} // namespace

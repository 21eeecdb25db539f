// The softphone window: layout and initial state, placement, minimise, the close question, the agent header,
// the start-up of the user agent and the buttons that lead elsewhere.
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "settings/FOptionSet.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QUrl>

using quortest::spin;
using quortest::waitFor;

namespace {

// Drives the softphone window through its own widgets and methods, against a fake SIP engine and a
// local server that record what reaches them. Tests that need a running user agent call login()
// first, while those for layout, placement and header use the window as the fixture leaves it.
// Engine calls are counted by name, and statusesSent() collects the status codes the server
// received, whose last entry tells what state it was left in. UrlCatcher stands in for the browser
// when a button opens a web address.
QStringList statusesSent(devserver::DevServer &server) {
    QStringList codes;
    for (const auto &r : server.requests("/client/api/change_status.json"))
        codes << QString::fromStdString(r.field("status"));
    return codes;
}

// Receives the addresses the program asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Qt calls the handler by its slot name, so open() must stay a slot of a Q_OBJECT class and
    // keep its name.
    UrlCatcher() {
        QDesktopServices::setUrlHandler("http", this, "open");
        QDesktopServices::setUrlHandler("https", this, "open");
    }
    // The handlers hold for the whole process, so both schemes are handed back before the catcher
    // goes.
    ~UrlCatcher() override {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

class MainWindow : public quortest::AppFixture {};

TEST_F(MainWindow, ControlsSitWhereTheFormPutsThemInTheirInitialState) {
    TMainForm &f = *mainForm;
    EXPECT_EQ(f.windowTitle(), "呼叫中心客户端");
    EXPECT_EQ(f.size(), QSize(262, 649));
    EXPECT_EQ(f.minimumSize(), f.maximumSize());
    EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(f.isVisible());
    // geometry() is relative to each widget's parent, which is why some x values are negative. Two
    // pairs share a rectangle, CallOutBtn with HangupBtn and HoldCallBtn with UnholdCallBtn, so
    // only one of each pair may show at a time.
    const struct {
        QWidget *w;
        QRect r;
    } places[] = {
        {f.BannerPanel, {0, 0, 280, 158}},
        {f.Banner, {0, 0, 280, 158}},
        {f.Image1, {0, 0, 280, 158}},
        {f.HeaderImage, {13, 44, 70, 70}},
        {f.HeaderBoxImage, {10, 41, 76, 76}},
        {f.UserNameLabel, {92, 50, 78, 29}},
        {f.StatusMainButton, {170, 56, 16, 16}},
        {f.StatusTextShowLabel, {185, 53, 93, 23}},
        {f.UserSipNumberLabel, {93, 85, 187, 23}},
        {f.StatusBar, {-5, 133, 285, 19}},
        {f.CallPanel, {-11, 193, 280, 424}},
        {f.PhoneField, {60, 18, 158, 25}},
        {f.DeleteBtn, {215, 16, 25, 25}},
        {f.CallOutBtn, {48, 334, 190, 27}},
        {f.HangupBtn, {48, 334, 190, 27}},
        {f.HoldCallBtn, {48, 377, 93, 27}},
        {f.UnholdCallBtn, {48, 377, 93, 27}},
        {f.TransferCallBtn, {145, 377, 93, 27}},
        {f.FootBgImage, {0, 615, 280, 35}},
        {f.OptionSetBtn, {0, 616, 35, 34}},
        {f.LinkWebBtn, {41, 615, 35, 32}},
    };
    for (const auto &p : places)
        EXPECT_EQ(p.w->geometry(), p.r) << p.w->objectName().toStdString();
    for (QPushButton *tab : {f.CallTabBtn, f.ContactsTabBtn, f.RecordTabBtn}) {
        EXPECT_EQ(tab->y(), 158);
        EXPECT_EQ(tab->size(), QSize(93, 40));
    }
    for (QPushButton *key : {f.Num0Btn, f.Num1Btn, f.Num5Btn, f.Num9Btn, f.Num10Btn, f.Num11Btn})
        EXPECT_EQ(key->size(), QSize(57, 57));
    // The bottom row is "*", "0", "#".
    EXPECT_LT(f.Num11Btn->x(), f.Num0Btn->x());
    EXPECT_LT(f.Num0Btn->x(), f.Num10Btn->x());
    EXPECT_EQ(f.Num11Btn->y(), f.Num10Btn->y());
    EXPECT_GT(f.Num11Btn->y(), f.Num7Btn->y());

    EXPECT_EQ(f.UserNameLabel->text(), "坐席名称");
    EXPECT_EQ(f.StatusTextShowLabel->text(), " 整理中...");
    // The window itself is still hidden, so isVisible() would be false for every control;
    // isVisibleTo() tells whether a control would show once the window does.
    EXPECT_TRUE(f.CallOutBtn->isVisibleTo(&f));
    EXPECT_FALSE(f.HangupBtn->isVisibleTo(&f));
    EXPECT_FALSE(f.HoldCallBtn->isEnabled());
    EXPECT_FALSE(f.UnholdCallBtn->isVisibleTo(&f));
    EXPECT_FALSE(f.TransferCallBtn->isEnabled());
    EXPECT_FALSE(f.StatusTimer->isActive());
    EXPECT_EQ(f.StatusTimer->interval(), 1000);
    EXPECT_EQ(f.UserNameLabel->font().pixelSize(), 19);
    EXPECT_EQ(f.StatusBar->font().pixelSize(), 13);
    EXPECT_TRUE(f.StatusBar->font().bold());
    EXPECT_EQ(f.PhoneField->font().pixelSize(), 16);
    EXPECT_FALSE(f.HeaderImage->pixmap().isNull());
}

TEST_F(MainWindow, IsPlacedInTheWorkAreaFiftyPixelsFromTheRightEdge) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Offsets count from the work area, not the whole screen. In an area of 1920 x 1040 at 0,0 the
    // window goes to x = 1920 - 262 - 50 = 1608 and y = (1040 - 649) / 2 = 195, rounded down.
    EXPECT_EQ(mainForm->x(), area.left() + area.width() - 262 - 50);
    EXPECT_EQ(mainForm->y(), area.top() + (area.height() - 649) / 2);
}

TEST_F(MainWindow, MinimisingHidesTheWindowOnlyWhenTheTrayCanBringItBack) {
    ASSERT_TRUE(login("1001"));
    mainForm->setWindowState(Qt::WindowMinimized);
    // Without a tray nothing could bring a hidden window back, so it must stay visible. The wait
    // leaves time for a late hide to show up.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        spin(200);
        EXPECT_TRUE(mainForm->isVisible());
        return;
    }
    EXPECT_TRUE(waitFor([&] { return !mainForm->isVisible(); }, 2000));
    // The minimised state is cleared along with the hide, so that the window does not come back
    // minimised.
    EXPECT_FALSE(mainForm->windowState() & Qt::WindowMinimized);
    // It keeps working while hidden.
    EXPECT_TRUE(mainForm->FVaxSIP != nullptr);
}

TEST_F(MainWindow, CloseAsksFirstAndCancelKeepsTheSoftphoneRunning) {
    ASSERT_TRUE(login("1001"));
    finishWrapUp();
    // close() returns false when the window turns the close event down. After a cancel the engine
    // has not been stopped and the last status is still the "10" that followed the wrap-up.
    answerQuestion = [](const Dialogs::Box &) { return false; };
    EXPECT_FALSE(mainForm->close());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, Dialogs::Kind::Question);
    EXPECT_EQ(boxes[0].text, "是否确认退出呼叫中心客户端？");
    EXPECT_EQ(boxes[0].title, "提示");
    EXPECT_TRUE(mainForm->isVisible());
    EXPECT_EQ(fake()->count("UnInitialize"), 0);
    EXPECT_EQ(statusesSent(*server).last(), "10");

    // The same question answered with yes stops the engine exactly once, and "20" becomes the last
    // status sent.
    answerQuestion = [](const Dialogs::Box &) { return true; };
    mainForm->close();
    EXPECT_EQ(fake()->count("UnInitialize"), 1);
    EXPECT_FALSE(mainForm->isVisible());
    EXPECT_EQ(statusesSent(*server).last(), "20");
}

TEST_F(MainWindow, CloseGoesOnWhenTheEngineRaisesWhileStopping) {
    ASSERT_TRUE(login("1001"));
    // An exception from the engine must not cut the close short: the window still hides and the
    // server still gets "20".
    fake()->setThrows("UnInitialize");
    mainForm->close();
    EXPECT_FALSE(mainForm->isVisible());
    EXPECT_EQ(statusesSent(*server).last(), "20");
}

TEST_F(MainWindow, ReloginAndLogoutStopTheEngineAndReportSignedOut) {
    ASSERT_TRUE(login("1001"));
    // Kept to show below that signing in again reuses this object and does not build a second one.
    TVaxSIPUserAgent *agent = mainForm->FVaxSIP.get();
    mainForm->Relogin();
    // The softphone counts as busy from the relogin until the next login succeeds.
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_FALSE(mainForm->isVisible());
    EXPECT_EQ(fake()->count("UnInitialize"), 1);
    EXPECT_EQ(statusesSent(*server).last(), "20");

    // The next login starts the same user agent again and frees the softphone.
    loginForm->show();
    ASSERT_TRUE(login("1001"));
    EXPECT_EQ(mainForm->FVaxSIP.get(), agent);
    // The counts run over the whole test: one Initialize for each of the two logins, and later one
    // UnInitialize each for Relogin() and Logout().
    EXPECT_EQ(fake()->count("Initialize"), 2);
    EXPECT_FALSE(mainForm->IsBusy());

    mainForm->Logout();
    EXPECT_FALSE(mainForm->isVisible());
    EXPECT_EQ(fake()->count("UnInitialize"), 2);
    EXPECT_EQ(statusesSent(*server).last(), "20");
}

TEST_F(MainWindow, PanelInfoFillsTheHeaderAndKeepsTheIdentityForStatusChanges) {
    // The password is kept just as it was passed in, while the extension gets its caption put in
    // front on the label.
    mainForm->SetUserShowPanelInfo("1003", "encoded", "王建国", "8003", "");
    EXPECT_EQ(mainForm->FSystemLoginId, "1003");
    EXPECT_EQ(mainForm->FSystemPassword, "encoded");
    EXPECT_EQ(mainForm->UserNameLabel->text(), "王建国");
    EXPECT_EQ(mainForm->UserSipNumberLabel->text(), "内线号码：8003");
}

TEST_F(MainWindow, OptionButtonShowsTheSettingsAndTheWebButtonsOpenTheWebSystem) {
    ASSERT_TRUE(login("1001"));
    mainForm->OptionSetBtn->click();
    EXPECT_TRUE(optionSetForm->isVisible());

    // Set up before the clicks, so that both addresses land in its list. Its destructor gives the
    // schemes back even when an assertion ends the test early.
    UrlCatcher catcher;
    mainForm->LinkWebBtn->click();
    QTest::mouseClick(mainForm->HeaderBoxImage, Qt::LeftButton);
    // An assertion rather than an expectation, because the loop below would pass without checking
    // anything if no address had arrived.
    ASSERT_EQ(catcher.opened.size(), 2);
    // Each goes through a one-time address of the listener that carries no token (the tray tests follow it).
    for (const QUrl &opened : catcher.opened) {
        EXPECT_EQ(opened.port(), ctrlForm->GetHttpListenPort());
        EXPECT_FALSE(opened.toString().contains(ctrlForm->GetToken())) << opened.toString().toStdString();
    }
}

TEST_F(MainWindow, ButtonsReachTheirOperations) {
    ASSERT_TRUE(login("1001"));
    finishWrapUp();
    mainForm->Num1Btn->click();
    mainForm->Num3Btn->click();
    // Num11Btn types "*" and Num10Btn types "#", so the four clicks give "13*#".
    mainForm->Num11Btn->click();
    mainForm->Num10Btn->click();
    EXPECT_EQ(mainForm->PhoneField->text(), "13*#");
    // One click empties the whole field; it does not take off just the last character.
    mainForm->DeleteBtn->click();
    EXPECT_EQ(mainForm->PhoneField->text(), "");

    mainForm->PhoneField->setText("13800138000");
    mainForm->CallOutBtn->click();
    // Dialling from the button asks the server about the number exactly once, and here the number
    // reaches the engine unchanged. value(3) is the fourth recorded argument and yields an empty
    // string if there are fewer, so a short record fails the comparison without a crash.
    EXPECT_EQ(server->requests("/client/api/validate_phone.json").size(), 1u);
    EXPECT_EQ(fake()->lastCall("DialCall").value(3), "13800138000");
    mainForm->HangupBtn->click();
    // What matters is that the hang-up reaches the engine, so more than one DisconnectCall is
    // accepted.
    EXPECT_GE(fake()->count("DisconnectCall"), 1);
}

} // namespace

#include "MainWindowTest.moc"

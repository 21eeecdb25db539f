// The registration mark after the extension number, and the balloons when a registration is lost and back.
#include "core/FCtrl.h"
#include "sip/VaxSIPEvents.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QDir>
#include <QLabel>

using quortest::spin;
using quortest::waitFor;

namespace {

const QPair<QString, QString> kLost{"提示", "分机注册已断开，正在重试…"};
const QPair<QString, QString> kBack{"提示", "分机已重新注册"};

class RegistrationMark : public quortest::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(login("1001"));
        spin(50);
        balloons.clear();
    }
    QLabel *mark() const { return mainForm->RegistrationMark; }
    // The colour at the centre of the dot as drawn.
    QColor colour() const {
        const QImage image = mark()->pixmap().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }
    bool green() const { return colour().green() > 150 && colour().red() < 100; }
    bool red() const { return colour().red() > 180 && colour().green() < 100; }
    bool amber() const { return colour().red() > 180 && colour().green() > 120 && colour().blue() < 100; }
};

TEST_F(RegistrationMark, SitsAfterTheExtensionNumberAndShowsEachState) {
    ASSERT_TRUE(mark()->isVisibleTo(mainForm.get()));
    EXPECT_TRUE(amber());
    EXPECT_EQ(mark()->toolTip(), "正在注册…");

    // After the extension text, on its line, inside the window, and no specified control moved.
    QLabel *number = mainForm->UserSipNumberLabel;
    EXPECT_EQ(number->geometry(), QRect(93, 85, 187, 23));
    EXPECT_EQ(mark()->size(), QSize(10, 10));
    EXPECT_GE(mark()->x(), number->fontMetrics().horizontalAdvance(number->text()));
    EXPECT_LE(mark()->x(), number->fontMetrics().horizontalAdvance(number->text()) + 8);
    const QRect onWindow(mark()->mapTo(mainForm.get(), QPoint(0, 0)), mark()->size());
    EXPECT_TRUE(mainForm->rect().contains(onWindow));
    EXPECT_TRUE(number->geometry().contains(onWindow));

    fake()->raise(VaxEvent::OnSuccessToRegister);
    EXPECT_TRUE(green());
    EXPECT_EQ(mark()->toolTip(), "已注册");

    const struct {
        int code;
        QString phrase;
        QString tip;
    } failures[] = {
        {403, "Forbidden", "403 Forbidden"},
        {503, "Service Unavailable", "503 Service Unavailable"},
        {408, "Request Timeout", "SIP服务器无应答"},
        {0, "io error", "SIP服务器无应答"},
        {0, "网络已断开", "网络已断开"},
    };
    for (const auto &f : failures) {
        fake()->raise(VaxEvent::OnFailToReRegister, {f.code, f.phrase});
        EXPECT_TRUE(red()) << f.code;
        EXPECT_EQ(mark()->toolTip(), f.tip);
        // The engine's next try does not hide the reason: the mark stays red until a try succeeds.
        fake()->raise(VaxEvent::OnTryingToRegister);
        EXPECT_TRUE(red()) << f.code;
        EXPECT_EQ(mark()->toolTip(), f.tip);
    }
    fake()->raise(VaxEvent::OnSuccessToRegister);
    EXPECT_TRUE(green());

    // A refresh of a held registration does not blink the mark.
    fake()->raise(VaxEvent::OnConnectingToReRegister);
    fake()->raise(VaxEvent::OnTryingToReRegister);
    EXPECT_TRUE(green());
    EXPECT_EQ(mark()->toolTip(), "已注册");

    // Signed out: no mark.
    mainForm->Logout();
    spin(50);
    EXPECT_FALSE(mark()->isVisibleTo(mainForm.get()));
}

TEST_F(RegistrationMark, OneBalloonWhenTheRegistrationIsLostAndOneWhenItIsBack) {
    // A first registration that fails is shown by the mark only: nothing was lost yet.
    fake()->raise(VaxEvent::OnFailToRegister, {503, QString("Service Unavailable")});
    EXPECT_TRUE(red());
    fake()->raise(VaxEvent::OnSuccessToRegister);
    EXPECT_TRUE(balloons.isEmpty());

    // Lost, and every retry fails for a while: one balloon.
    fake()->raise(VaxEvent::OnFailToReRegister, {408, QString("Request Timeout")});
    for (int i = 0; i < 5; ++i) {
        fake()->raise(VaxEvent::OnTryingToRegister);
        fake()->raise(VaxEvent::OnFailToRegister, {503, QString("Service Unavailable")});
    }
    EXPECT_EQ(balloons, (QList<QPair<QString, QString>>{kLost}));
    EXPECT_EQ(mark()->toolTip(), "503 Service Unavailable");

    // Back: one more balloon, and a later refresh adds none.
    fake()->raise(VaxEvent::OnSuccessToRegister);
    fake()->raise(VaxEvent::OnSuccessToReRegister);
    EXPECT_EQ(balloons, (QList<QPair<QString, QString>>{kLost, kBack}));
    EXPECT_TRUE(green());

    // A second loss is told again.
    fake()->raise(VaxEvent::OnFailToReRegister, {403, QString("Forbidden")});
    EXPECT_EQ(balloons, (QList<QPair<QString, QString>>{kLost, kBack, kLost}));

    // Signing out while lost: no "back" balloon from a late event, and none at the next sign-in.
    mainForm->Logout();
    fake()->raise(VaxEvent::OnSuccessToRegister);
    EXPECT_EQ(balloons.size(), 3);
    EXPECT_FALSE(mark()->isVisibleTo(mainForm.get()));
}

// The header in each state, for a person to look at: written when QUOR_SCREENSHOT_DIR names a folder.
TEST_F(RegistrationMark, HeaderPicturesOfEachState) {
    const QString folder = qEnvironmentVariable("QUOR_SCREENSHOT_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "QUOR_SCREENSHOT_DIR not set";
    ASSERT_TRUE(QDir().mkpath(folder));
    mainForm->SetUserShowPanelInfo("1001", "1001pass", "张三", "8001", QString());
    mainForm->show();
    const struct {
        int id;
        QVariantList params;
        const char *name;
    } states[] = {
        {VaxEvent::OnConnectingToRegister, {}, "registering"},
        {VaxEvent::OnSuccessToRegister, {}, "registered"},
        {VaxEvent::OnFailToReRegister, {403, QString("Forbidden")}, "failed"},
    };
    for (const auto &state : states) {
        fake()->raise(state.id, state.params);
        spin(50);
        const QPixmap header = mainForm->grab(QRect(0, 0, mainForm->width(), 160));
        EXPECT_TRUE(header.save(QDir(folder).filePath(QString("registration_%1.png").arg(state.name))));
    }
}

} // namespace

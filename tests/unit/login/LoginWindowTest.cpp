// The login window itself: layout, placeholders and masking, the check-box labels, the logo, and the
// password encoding.
#include "core/FLogin.h"
#include "tests/support/AppFixture.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QFocusEvent>
#include <QStyle>
#include <QTest>

namespace {

// Checks the login form as the fixture has built it: the tests read its child widgets directly and
// drive it by focus events, key presses and clicks. The prompts are ordinary text in the fields,
// so a focus change has to settle text, colour and masking together, and FieldValue turns a prompt
// back into an empty value. The encoding test at the end calls static methods and needs no window.
class LoginWindow : public quortest::AppFixture {
protected:
    // Delivers the event straight to the widget, so the handlers have run when this returns and no
    // active window is needed. Keyboard focus itself does not move.
    void focus(QWidget *w, bool in) {
        QFocusEvent e(in ? QEvent::FocusIn : QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(w, &e);
    }
    static QColor textColour(QLineEdit *field) {
        // The style has to be applied first, or colours from a style sheet may be missing in the
        // palette.
        field->ensurePolished();
        return field->palette().color(QPalette::Text);
    }
};

TEST_F(LoginWindow, ControlsSitWhereTheFormPutsThem) {
    EXPECT_EQ(loginForm->windowTitle(), "呼叫中心 - 登录");
    EXPECT_EQ(loginForm->size(), QSize(419, 450));
    EXPECT_EQ(loginForm->minimumSize(), loginForm->maximumSize());
    EXPECT_FALSE(loginForm->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(loginForm->parentWidget(), nullptr);
    const struct {
        QWidget *w;
        QRect r;
    } places[] = {
        {loginForm->banner, {0, 0, 419, 140}},
        {loginForm->logo, {180, 46, 60, 60}},
        {loginForm->fieldset, {60, 198, 300, 103}},
        {loginForm->hostField, {88, 198, 272, 20}},
        {loginForm->loginIdField, {88, 238, 272, 20}},
        {loginForm->passwordField, {88, 279, 272, 20}},
        {loginForm->Loginbtn, {60, 333, 300, 36}},
        {loginForm->RemenberPasswordCheckBox, {88, 392, 17, 17}},
        {loginForm->AutoLoginCheckBox, {252, 392, 13, 17}},
    };
    for (const auto &p : places)
        EXPECT_EQ(p.w->geometry(), p.r) << p.w->objectName().toStdString();
    EXPECT_EQ(loginForm->MessageArea->pos(), QPoint(62, 307));
    // This label starts at 105 = 88 + 17, right at the edge of its box; the next starts at 270, 5
    // pixels after its box ends at 252 + 13 = 265.
    EXPECT_EQ(loginForm->RemenberPasswordLabel->pos(), QPoint(105, 392));
    EXPECT_EQ(loginForm->AutoLoginLabel->pos(), QPoint(270, 392));
    // A click on the button leaves the keyboard focus in the field being edited.
    EXPECT_EQ(loginForm->Loginbtn->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(loginForm->RemenberPasswordCheckBox->isChecked());
    EXPECT_FALSE(loginForm->AutoLoginCheckBox->isChecked());

    QList<QWidget *> tabOrder;
    QWidget *w = loginForm->hostField;
    // The focus chain is a ring that also holds widgets Tab skips, so the walk keeps those with
    // the tab bit and stops when it is back at the start. The body runs before the test because
    // the start is also the end.
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            tabOrder << w;
        w = w->nextInFocusChain();
    } while (w != loginForm->hostField);
    EXPECT_EQ(tabOrder,
              (QList<QWidget *>{loginForm->hostField, loginForm->loginIdField, loginForm->passwordField,
                                loginForm->RemenberPasswordCheckBox, loginForm->AutoLoginCheckBox}));

    for (QLineEdit *field : {loginForm->hostField, loginForm->loginIdField, loginForm->passwordField}) {
        EXPECT_EQ(field->maxLength(), 64);
        EXPECT_FALSE(field->hasFrame());
        EXPECT_EQ(field->font().pixelSize(), 13);
        EXPECT_EQ(field->font().families().value(0), "微软雅黑");
    }
    EXPECT_EQ(loginForm->MessageArea->font().pixelSize(), 13);
    EXPECT_EQ(loginForm->RemenberPasswordLabel->font().pixelSize(), 12);
    EXPECT_EQ(loginForm->RemenberPasswordLabel->text(), "记住密码");
    EXPECT_EQ(loginForm->AutoLoginLabel->text(), "自动登录");
}

TEST_F(LoginWindow, PlaceholdersAreGreyUnmaskedAndGiveWayToTyping) {
    QLineEdit *password = loginForm->passwordField;
    // The ini's host fills the server field; the other two show their placeholders.
    EXPECT_EQ(loginForm->hostField->text(), "127.0.0.1");
    EXPECT_EQ(textColour(loginForm->hostField), QColor(Qt::black));
    EXPECT_EQ(loginForm->loginIdField->text(), "请输入登录账号");
    EXPECT_EQ(password->text(), "请输入密码");
    // The prompt is real text, so a masked field would show it as asterisks.
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(textColour(password), QColor(0x80, 0x80, 0x80));

    focus(password, true);
    EXPECT_EQ(password->text(), "");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(textColour(password), QColor(Qt::black));
    // The hint is a character code; passing the field lets its own style sheet answer.
    EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password),
              int('*'));
    QTest::keyClicks(password, "abc");
    focus(password, false);
    EXPECT_EQ(password->text(), "abc");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);

    password->clear();
    focus(password, false);
    EXPECT_EQ(password->text(), "请输入密码");
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(loginForm->FieldValue(password), "");

    // Entering a field that holds real text leaves it alone.
    focus(loginForm->hostField, true);
    EXPECT_EQ(loginForm->hostField->text(), "127.0.0.1");
}

TEST_F(LoginWindow, LabelsToggleTheirCheckBoxes) {
    QTest::mouseClick(loginForm->RemenberPasswordLabel, Qt::LeftButton);
    EXPECT_TRUE(loginForm->RemenberPasswordCheckBox->isChecked());
    QTest::mouseClick(loginForm->AutoLoginLabel, Qt::LeftButton);
    EXPECT_TRUE(loginForm->AutoLoginCheckBox->isChecked());
    QTest::mouseClick(loginForm->RemenberPasswordLabel, Qt::LeftButton);
    EXPECT_FALSE(loginForm->RemenberPasswordCheckBox->isChecked());
}

TEST_F(LoginWindow, LogoIsLoadedAtEachShowingAndHiddenWhenMissing) {
    // isVisibleTo asks whether the logo itself is hidden, apart from the state of the window.
    EXPECT_FALSE(loginForm->logo->isVisibleTo(loginForm.get()));
    const QString source = quortest::SourceDir() + "/assets/logo.png";
    ASSERT_TRUE(QFile::copy(source, "./logo.png"));
    // show() does nothing on a window already visible, so it is hidden first to get a new showing.
    loginForm->hide();
    loginForm->show();
    EXPECT_TRUE(loginForm->logo->isVisibleTo(loginForm.get()));
    EXPECT_FALSE(loginForm->logo->pixmap().isNull());

    // The file exists but cannot be decoded; the picture from the showing before must not stay.
    workDir->writeFile("logo.png", "not a picture");
    loginForm->hide();
    loginForm->show();
    EXPECT_FALSE(loginForm->logo->isVisibleTo(loginForm.get()));
}

TEST(PasswordEncoding, Base64WithALineBreakAfterEvery76Characters) {
    EXPECT_EQ(TLoginForm::Base64Lines(""), "");
    EXPECT_EQ(TLoginForm::Base64Lines("1001pass"), "MTAwMXBhc3M=");
    // 57 bytes fill one line exactly: the break follows it too.
    const QString full = TLoginForm::Base64Lines(QString(57, 'a'));
    EXPECT_EQ(full.size(), 78);
    EXPECT_TRUE(full.endsWith("\r\n"));
    // 58 bytes make 80 characters: 76, the break, then 4 with no break after them.
    const QString longer = TLoginForm::Base64Lines(QString(58, 'a'));
    EXPECT_EQ(longer.indexOf("\r\n"), 76);
    EXPECT_FALSE(longer.endsWith("\r\n"));
    // The text is encoded as UTF-8: two characters of 3 bytes each give 6 bytes and 8 characters.
    EXPECT_EQ(TLoginForm::Base64Lines("密码"), "5a+G56CB");

    // The password is encoded, the encoded key is appended, and the whole is encoded again.
    EXPECT_EQ(TLoginForm::EncodePassword("1001pass", "Qu0rS1gnKey"),
              TLoginForm::Base64Lines("MTAwMXBhc3M=" + TLoginForm::Base64Lines("Qu0rS1gnKey")));
    // Short passwords have no line break; 28 to 30 bytes fill the outer line exactly (break at the end);
    // more than 30 bytes break it inside.
    const auto encoded = [](int bytes) {
        return TLoginForm::EncodePassword(QString(bytes, 'p'), "Qu0rS1gnKey");
    };
    EXPECT_FALSE(encoded(27).contains('\n'));
    EXPECT_EQ(encoded(30).indexOf("\r\n"), 76);
    EXPECT_TRUE(encoded(30).endsWith("\r\n"));
    EXPECT_EQ(encoded(31).indexOf("\r\n"), 76);
    EXPECT_FALSE(encoded(31).endsWith("\r\n"));
}

} // namespace

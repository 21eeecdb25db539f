// The reminder window of a signed-in agent: what a batch shows, paging, the four actions and what they
// report, masking, close-is-hide, batches that replace each other, bad messages and presses that overlap.
#include "RemindFixture.h"

#include "softphone/FAnswer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeSipEngine.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindow>

using nlohmann::json;
using quortest::RemindFixture;
using quortest::spin;

namespace {

// Batches go straight to the window here instead of through a polling cycle, so once SignIn has
// stopped the timer and cleared the requests, Exchanges() holds just the read_message reports that
// the buttons caused.
class RemindWindow : public RemindFixture {
protected:
    // Builds one message as the server would send it. An empty phone or link leaves its key out
    // instead of sending an empty string, so such a message takes the same missing-key path that
    // hides the call and info buttons.
    static json Message(const char *id, const char *title, const char *content = "内容",
                        const char *phone = "", const char *link = "") {
        json m = {{"srmId", id},
                  {"srmTitle", title},
                  {"srmContent", content},
                  {"srmPushTime_", "2024-05-06 09:30:00"}};
        if (*phone)
            m["srmPhone"] = phone;
        if (*link)
            m["srmLinkUrl"] = link;
        return m;
    }

    json Three() const {
        return json::array({Message("31", "一"), Message("32", "二"), Message("33", "三")});
    }

    // Batch() copies the list into a shared constant value, so a test may change or drop its own
    // json afterwards. Showing a list replaces whatever the window held before.
    void Show(const json &list) { remindForm->ShowRemindMessage(Batch(list)); }

    // Paging bar and title as one line: "二 2 / 3 prev next".
    QString Bar() const {
        // A disabled button adds nothing to the line, so comparing with "一 1 / 3 next" also proves
        // that going back is disabled on the first page. It reads the enabled state, not
        // visibility.
        return remindForm->MessageTitleLabel->text() + " " + remindForm->PageShowLabel->text() +
               (remindForm->PrvePageButton->isEnabled() ? " prev" : "") +
               (remindForm->NextPageButton->isEnabled() ? " next" : "");
    }
};

TEST_F(RemindWindow, BatchShowsTheFirstMessageInTheFormsLayout) {
    SignIn();
    EXPECT_FALSE(remindForm->isVisible());
    // Checked before any batch is shown: the window exists from sign-in on, but starts hidden and
    // without text.
    EXPECT_TRUE(remindForm->MessageContentMemo->toPlainText().isEmpty());
    EXPECT_EQ(remindForm->windowTitle(), "提醒消息");
    EXPECT_EQ(remindForm->size(), QSize(534, 300));
    EXPECT_EQ(remindForm->parentWidget(), nullptr); // a window of its own, with its own taskbar entry
    EXPECT_FALSE(remindForm->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(remindForm->TitlePanel->geometry(), QRect(0, 0, 534, 50));
    EXPECT_EQ(remindForm->MessageContentMemo->size(), QSize(505, 166));
    EXPECT_TRUE(remindForm->MessageContentMemo->isReadOnly());

    Show(
        json::array({Message("31", "客户回访", "请回访 {phone}。", "13800138000", "http://127.0.0.1/n/31")}));
    ASSERT_TRUE(remindForm->isVisible());
    EXPECT_EQ(Bar(), "客户回访 1 / 1");
    EXPECT_EQ(remindForm->MessageContentMemo->toPlainText(), "请回访 13800138000。");
    EXPECT_EQ(remindForm->PushTimeLabel->text(), "提醒时间：2024-05-06 09:30:00");
    EXPECT_FALSE(remindForm->CallButton->isHidden());
    EXPECT_FALSE(remindForm->InfoButton->isHidden());
    EXPECT_EQ(remindForm->CrtMsgId(), "31");
    EXPECT_EQ(remindForm->CrtPhone(), "13800138000");
    EXPECT_EQ(remindForm->CrtLinkUrl(), "http://127.0.0.1/n/31");
    EXPECT_EQ(remindForm->InfoButton->size(), QSize(28, 16));
    EXPECT_EQ(remindForm->IgnoreAllButton->size(), QSize(57, 16));

    // The window sits in the bottom-right corner of the work area.
    const QRect area = remindForm->screen()->availableGeometry();
    // Both corners come from QRect, which counts the last pixel inside the rectangle, so equal
    // corners mean flush edges with no offset of one. The frame counts too, not just the client
    // area.
    EXPECT_EQ(remindForm->frameGeometry().bottomRight(), area.bottomRight());
}

TEST_F(RemindWindow, MissingKeysShowTheirDefaultsAndHideTheirButtons) {
    SignIn();
    // The first message has both a number and a link, so its page shows both buttons. The pages
    // after it then prove that the buttons are set anew for each message and not left over from
    // the previous one.
    Show(json::array({Message("31", "有号码", "回拨 {phone}", "13800138000", "http://x/1"),
                      json::object({{"srmContent", "无号码 {phone}。"}}), json::object()}));
    remindForm->NextPageButtonClick();
    EXPECT_EQ(Bar(), "提醒消息 2 / 3 prev next");
    // Without a number the placeholder is replaced by nothing, which leaves "无号码 。" with the blank
    // before the full stop; the raw {phone} must not reach the agent.
    EXPECT_EQ(remindForm->MessageContentMemo->toPlainText(), "无号码 。");
    EXPECT_EQ(remindForm->PushTimeLabel->text(), "提醒时间：刚刚");
    EXPECT_TRUE(remindForm->CallButton->isHidden());
    EXPECT_TRUE(remindForm->InfoButton->isHidden());
    // A message without an id counts as "0", and that is also what a report about it sends, as the
    // ignore-all test shows with "31,32,0,".
    EXPECT_EQ(remindForm->CrtMsgId(), "0");
    remindForm->NextPageButtonClick();
    EXPECT_EQ(remindForm->MessageContentMemo->toPlainText(), "无内容显示。");
}

TEST_F(RemindWindow, PagingAndReadingFromTheLastPageShowTheNewLastOne) {
    SignIn();
    Show(Three());
    EXPECT_EQ(Bar(), "一 1 / 3 next");
    remindForm->NextPageButton->click();
    EXPECT_EQ(Bar(), "二 2 / 3 prev next");
    remindForm->NextPageButton->click();
    EXPECT_EQ(Bar(), "三 3 / 3 prev");
    remindForm->PrvePageButton->click();
    remindForm->NextPageButton->click();

    // Reading page 3 of 3 takes out "三", and position 3 no longer exists, so the window steps back
    // to position 2 of 2. Removing a message that is not the last keeps the position and lets the
    // next one move up.
    remindForm->ReadButton->click();
    EXPECT_EQ(Bar(), "二 2 / 2 prev");
    remindForm->PrvePageButton->click();
    remindForm->IgnoreButton->click(); // "一" goes, "二" moves up into position 1
    EXPECT_EQ(Bar(), "二 1 / 1");
    EXPECT_TRUE(remindForm->isVisible());
    remindForm->ReadButton->click();
    EXPECT_FALSE(remindForm->isVisible());
    // The reports follow the order of the presses, not of the list: 33 was read (type 1), 31
    // ignored (type 2), then 32 read. Each removal sent exactly one report.
    EXPECT_EQ(Exchanges(), QStringList({"read_message 33 1", "read_message 31 2", "read_message 32 1"}));
}

TEST_F(RemindWindow, IgnoreAllReportsEveryIdAtOnceAndDropsTheList) {
    SignIn();
    Show(json::array({Message("31", "一"), Message("32", "二"), json::object({{"srmTitle", "无编号"}})}));
    // Moves off the first page beforehand, to show that ignoring all covers the messages before
    // the current one as well.
    remindForm->NextPageButtonClick();
    remindForm->IgnoreAllButton->click();
    // The ids go out in a single request, each followed by a comma, the last one included. The
    // blank before the 2 comes from Exchanges(), which puts it between the ids and the type.
    EXPECT_EQ(Exchanges(), QStringList{"read_message 31,32,0, 2"});
    EXPECT_FALSE(remindForm->isVisible());
    EXPECT_FALSE(remindForm->HoldsList());
    // Nothing is held any more: a second press reports nothing.
    remindForm->IgnoreAllButtonClick();
    remindForm->ReadButtonClick();
    EXPECT_EQ(Exchanges().size(), 1);
}

TEST_F(RemindWindow, ClosingHidesAndSendsNothingAndTheNextBatchReplaces) {
    SignIn();
    Show(Three());
    remindForm->NextPageButtonClick();
    // QWidget::close() returns false when the close event is not accepted: the window hides itself
    // instead of closing, and its three messages stay held.
    EXPECT_FALSE(remindForm->close());
    EXPECT_FALSE(remindForm->isVisible());
    EXPECT_EQ(remindForm->HeldCount(), 3);
    EXPECT_TRUE(Exchanges().isEmpty());

    // The old batch was on page 2, so "1 / 1" also shows that a new batch starts again at its
    // first message.
    Show(json::array({Message("40", "新的")}));
    EXPECT_TRUE(remindForm->isVisible());
    EXPECT_EQ(Bar(), "新的 1 / 1");
    EXPECT_EQ(remindForm->HeldCount(), 1);
    remindForm->ReadButtonClick();
    EXPECT_EQ(Exchanges(), QStringList{"read_message 40 1"}); // the replaced ones were never reported
}

TEST_F(RemindWindow, EmptyOrAbsentBatchDoesNotShowTheWindow) {
    SignIn();
    // Three ways to hold nothing: an empty array, no value at all, and an object where a list is
    // expected. The object has an srmId, yet it must not be taken for a single message.
    for (const JsonValue &batch :
         {Batch(json::array()), JsonValue(), Batch(json::object({{"srmId", "1"}}))}) {
        remindForm->ShowRemindMessage(batch);
        EXPECT_FALSE(remindForm->isVisible());
    }
    // A batch that holds nothing also takes down the window of an earlier one: those messages are gone.
    Show(Three());
    remindForm->ShowRemindMessage(Batch(json::array()));
    EXPECT_FALSE(remindForm->isVisible());
    remindForm->ReadButtonClick();
    EXPECT_TRUE(Exchanges().isEmpty());
}

class HiddenNumbers : public RemindWindow {};

// Agent 1002 may not see numbers: the text keeps the first three and last four digits, 138****8000
// for 13800138000. The mask is for display only; the number check and the dialling both take the
// full number from CrtPhone().
TEST_F(HiddenNumbers, NumberIsMaskedInTheTextButCalledWhole) {
    SignIn("1002");
    ASSERT_TRUE(ctrlForm->IsDisablePhone());
    Show(json::array({Message("31", "回访", "请回拨 {phone}", "13800138000"), Message("32", "下一条")}));
    EXPECT_EQ(remindForm->MessageContentMemo->toPlainText(), "请回拨 138****8000");
    EXPECT_EQ(remindForm->CrtPhone(), "13800138000");

    remindForm->CallButton->click();
    // Argument 3 of the recorded DialCall is the number dialled.
    EXPECT_EQ(fake()->lastCall("DialCall").value(3), "13800138000");
    const auto checks = server->requests("/client/api/validate_phone.json");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].field("phone"), "13800138000");
    // The call went out first, then the message was reported read and left the window.
    EXPECT_EQ(Exchanges(), QStringList{"read_message 31 1"});
    EXPECT_EQ(Bar(), "下一条 1 / 1");
    EXPECT_TRUE(remindForm->CallButton->isHidden());
}

// A refusal by the server's number check still counts as handling the reminder: the agent sees the
// server's text, nothing is dialled, and the message is reported read. This differs from a number
// the client itself rejects, where the message stays.
TEST_F(RemindWindow, CallBackThatCannotStartStillRemovesTheMessage) {
    SignIn();
    server->scriptAnswer("/client/api/validate_phone.json", {{"code", 1}, {"message", "禁止呼出"}}, 1);
    Show(json::array({Message("31", "回访", "请回拨", "13500000000")}));
    remindForm->CallButton->click();
    EXPECT_EQ(boxTexts(), QStringList{"禁止呼出"});
    EXPECT_EQ(fake()->count("DialCall"), 0);
    EXPECT_EQ(Exchanges(), QStringList{"read_message 31 1"});
    EXPECT_FALSE(remindForm->isVisible());
}

TEST_F(RemindWindow, ANumberThatIsNoPhoneNumberIsNeitherCheckedNorDialled) {
    SignIn();
    // Made of digits only, so its length of 8192 is the one thing that can get it rejected; the
    // other three fail on their characters.
    const QString endless(8 * 1024, QChar('1'));
    for (const QString &phone : {QStringLiteral("sip:8001@evil.example"), QStringLiteral("1380013;x=y"),
                                 QStringLiteral("<13800138000>"), endless}) {
        SCOPED_TRACE(phone.left(40).toStdString());
        boxes.clear();
        server->clearRequests();
        // The temporary byte array lives until the end of the whole statement, and Message()
        // copies the text into the json before then, so the pointer stays valid for as long as it
        // is used.
        Show(json::array({Message("31", "回访", "请回拨", phone.toUtf8().constData())}));
        remindForm->CallButton->click();
        EXPECT_EQ(boxTexts(), QStringList{"提醒中的号码不是电话号码，无法拨打"});
        EXPECT_TRUE(server->requests("/client/api/validate_phone.json").empty());
        EXPECT_EQ(fake()->count("DialCall"), 0);
        // The message stays for the agent to handle otherwise.
        EXPECT_TRUE(Exchanges().isEmpty());
        EXPECT_TRUE(remindForm->isVisible());
    }
}

TEST_F(RemindWindow, AServersEndlessRefusalIsShownCut) {
    SignIn();
    server->scriptAnswer("/client/api/validate_phone.json",
                         {{"code", 1}, {"message", std::string(8 * 1024, 'x')}}, 1);
    Show(json::array({Message("31", "回访", "请回拨", "13500000000")}));
    remindForm->CallButton->click();
    ASSERT_EQ(boxes.size(), 1u);
    // The 8192 characters are cut to kMaxTextLength and one ellipsis is added, so the text shown
    // is one character longer than the limit.
    EXPECT_EQ(boxes[0].text, QString(Dialogs::kMaxTextLength, QChar('x')) + QStringLiteral("…"));
}

TEST_F(RemindWindow, BadMessagesShowWhatTheyCanAsPlainText) {
    SignIn();
    const QString huge(1'000'000, QChar(u'长'));
    // The id and phone of the first entry are numbers, not strings, and must be read as the texts
    // "31" and "13800138000". With the two entries that are no objects and the huge one, this
    // makes 4 messages; 5000 more give the 5004 in the paging bar.
    json list =
        json::array({json::object({{"srmId", 31},
                                   {"srmTitle", "<b>粗体</b>"},
                                   {"srmContent", "<i>x</i> & {phone}"},
                                   {"srmPhone", 13800138000LL}}),
                     "not a message", nullptr,
                     json::object({{"srmTitle", huge.toStdString()}, {"srmContent", huge.toStdString()}})});
    for (int i = 0; i < 5000; ++i)
        list.push_back(Message(std::to_string(100 + i).c_str(), "批量"));
    Show(list);

    EXPECT_EQ(remindForm->PageShowLabel->text(), "1 / 5004");
    EXPECT_EQ(remindForm->MessageTitleLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(remindForm->MessageTitleLabel->text(), "<b>粗体</b>");
    EXPECT_EQ(remindForm->MessageContentMemo->toPlainText(), "<i>x</i> & 13800138000");
    EXPECT_EQ(remindForm->CrtMsgId(), "31");

    remindForm->NextPageButtonClick(); // not an object: a message of defaults
    EXPECT_EQ(Bar(), "提醒消息 2 / 5004 prev next");
    EXPECT_EQ(remindForm->CrtMsgId(), "0");
    remindForm->NextPageButtonClick();
    remindForm->NextPageButtonClick(); // a huge title is shortened in the band, a huge text cut
    EXPECT_LT(remindForm->MessageTitleLabel->text().size(), 100);
    // Only the label is shortened. The full title of a million characters is still held, so code
    // that needs the real title must not read it back from the label.
    EXPECT_EQ(remindForm->CurrentTitle(), huge);
    EXPECT_EQ(remindForm->MessageContentMemo->toPlainText().size(), TRemindForm::MaxContentChars + 1);

    // Thousands of ids make a report larger than the fake server takes in one form; the window lets go all
    // the same.
    remindForm->IgnoreAllButtonClick();
    EXPECT_FALSE(remindForm->isVisible());
    EXPECT_FALSE(remindForm->HoldsList());
}

// "一" is reported at once, the ignore press at 100 ms has to act on "二", and at 200 ms the new
// batch replaces the list while reports are still waiting. A report that removed by position when
// its answer came would take "新一" away; both new messages must still be there.
TEST_F(RemindWindow, PressesAndBatchesWhileAReportWaitsRemoveExactlyTheReportedMessages) {
    SignIn();
    Show(Three());
    // Each report waits; meanwhile the agent presses again, and then a new batch arrives.
    server->scriptFailure("/client/api/read_message.json", {devserver::FailureKind::Delay, 2, 300});
    QTimer::singleShot(100, [this] { remindForm->IgnoreButton->click(); });
    QTimer::singleShot(200, [this] { Show(json::array({Message("50", "新一"), Message("51", "新二")})); });
    remindForm->ReadButton->click();
    // Keeps the event loop running so that the second report, begun about 100 ms in and delayed by
    // 300 ms, can end before the list is checked.
    spin(400);
    EXPECT_EQ(Exchanges(), QStringList({"read_message 31 1", "read_message 32 2"}));
    EXPECT_EQ(remindForm->HeldCount(), 2);
    EXPECT_EQ(Bar(), "新一 1 / 2 next");
}

// Receives what the window hands to the system browser.
class BrowserSpy : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by the name given to setUrlHandler, so it has to remain a slot
    // called "open" that takes one QUrl.
    void open(const QUrl &url) { opened << url; }
};

TEST_F(RemindWindow, InfoButtonOpensOnlyWebLinksInTheBrowser) {
    SignIn();
    BrowserSpy spy;
    const QStringList schemes = {"http", "https", "file", "javascript", "mailto", "ftp"};
    // Schemes that must not open are routed to the spy too: a link let through by mistake is then
    // recorded and fails the test, instead of starting a program on the machine.
    for (const QString &scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &spy, "open");
    const std::pair<const char *, bool> links[] = {
        {"http://127.0.0.1/notice/32", true},
        {"HTTPS://example.test/a?b=1", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:a@b.c", false},
        {"/relative/path", false},
        {"http://", false},
        {"ftp://127.0.0.1/x", false},
    };
    for (const auto &[link, opens] : links) {
        SCOPED_TRACE(link);
        spy.opened.clear();
        Show(json::array({Message("32", "通知", "内容", "", link)}));
        remindForm->InfoButton->click();
        EXPECT_EQ(spy.opened.size(), opens ? 1 : 0);
    }
    // The handlers apply to the whole process and point to a local object, so they are removed
    // before it goes out of scope. The loop uses EXPECT checks, which do not return early and skip
    // this.
    for (const QString &scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
    EXPECT_TRUE(Exchanges().isEmpty()); // the link button reports nothing
}

// A window manager puts its frame round a window only after the window is first shown, and the agent sees
// the frame: both corner windows must lie inside the work area with their whole frame. The offscreen
// platform has no frames, so the windows are shown under Xvfb and openbox, by this binary run again there.
TEST(CornerWindows, LieWithTheirWholeFrameInsideTheWorkAreaUnderAWindowManager) {
    // Marks the second run of this test. The parent sets it for the child, which then takes the
    // branch below; without it the child would start a display of its own and run itself again.
    const char *const kUnderWindowManager = "QUOR_TEST_UNDER_WINDOW_MANAGER";
    if (qEnvironmentVariableIsSet(kUnderWindowManager)) {
        TRemindForm remind;
        TAnswerForm alert;
        for (QWidget *window : {static_cast<QWidget *>(&remind), static_cast<QWidget *>(&alert)}) {
            SCOPED_TRACE(window->windowTitle().toStdString());
            window->show();
            const QRect area = window->screen()->availableGeometry();
            // Placed once the frame is there: in the corner, the frame's bottom-right on the area's.
            const bool placed = quortest::waitFor(
                [&] {
                    const QRect frame = window->windowHandle()->frameGeometry();
                    // A frame that differs from the window's own rectangle shows that the window
                    // manager has added its borders. Without this half the wait could end before
                    // that, while the bare window sits in the corner.
                    return frame != window->geometry() && frame.bottomRight() == area.bottomRight();
                },
                10000);
            const QRect frame = window->windowHandle()->frameGeometry();
            EXPECT_TRUE(placed) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                << frame.height() << " in the work area " << area.width() << "x"
                                << area.height();
            // Matching the bottom-right corner says nothing about the other edges; a frame larger
            // than the work area would match there and still stick out at the top or left.
            EXPECT_TRUE(area.contains(frame));
            window->hide();
        }
        return;
    }
    // Declared before both processes and therefore destroyed after them, since their logs and
    // working directories lie in it.
    quortest::TempWorkDir folder;
    quortest::ChildProcess xvfb(QStringLiteral("Xvfb"));
    // With -displayfd 1 the server picks a free display number itself and writes it to its
    // standard output, which is why the output is read; a fixed number could clash with another
    // display. -noreset keeps the server from resetting when its last client leaves.
    ASSERT_TRUE(
        xvfb.start(QStringLiteral("Xvfb"),
                   {"-displayfd", "1", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                   {.workDir = folder.path(),
                    .environment = QProcessEnvironment::systemEnvironment(),
                    .logFile = folder.path() + "/xvfb.log",
                    .readOutput = true}));
    const QString number = xvfb.readLine(20000);
    ASSERT_FALSE(number.isEmpty()) << xvfb.log().toStdString();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in a copy of the environment, so openbox, wmctrl and the child use the new display while
    // this process keeps its own.
    environment.insert("DISPLAY", ":" + number);
    quortest::ChildProcess openbox(QStringLiteral("openbox"));
    ASSERT_TRUE(openbox.start(
        QStringLiteral("openbox"), {"--sm-disable"},
        {.workDir = folder.path(), .environment = environment, .logFile = folder.path() + "/openbox.log"}));
    // The window manager has taken the screen once it names itself to its clients.
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            QProcess wmctrl;
            wmctrl.setProcessEnvironment(environment);
            wmctrl.start(QStringLiteral("wmctrl"), {"-m"});
            // wmctrl -m asks for the window manager's name and fails while there is none, so each
            // try starts a fresh process and counts only if it ended normally with the expected
            // name.
            return wmctrl.waitForFinished(5000) && wmctrl.exitCode() == 0 &&
                   wmctrl.readAllStandardOutput().contains("Openbox");
        },
        20000))
        << openbox.log().toStdString();

    // Replaces the offscreen platform for the child, which otherwise would get no window frames.
    // The display and window manager are locals of this function, so they last until the child's
    // run is over.
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert(kUnderWindowManager, "1");
    quortest::RunCurrentTestInChild(environment);
}

} // namespace

#include "RemindWindowTest.moc"

// The screen-pop window across calls: caption, page address, buttons, the call clock, closing, and the
// pages it loads on the shared browser profile.
#include "browser/BrowserView.h"
#include "tests/unit/calls/CallsFixture.h"

#include <QPointer>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <algorithm>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

// Follows the screen-pop window through whole calls on a fake engine, with a test server recording
// the pages it asks for. A window test signs an agent in, turns pops on for incoming or outgoing
// calls, starts a call and takes the window from mainForm->CurrentBombScreenForm. Raised engine
// events and button clicks then move the call on, while page loads are waited for.
// CurrentBombScreenForm goes with the live call, whereas ScreenPops() also lists windows left open
// by earlier ones. The seconds in TBombScreenForm::CallSeconds are shared by the windows, so a new
// call has to reset them.
class ScreenPop : public CallsFixture {
protected:
    ScreenPop() {
        // googletest runs the constructor before SetUp(), so the address is in place when the
        // fixture starts up. The tests see the number and the token filled into the query for each
        // call.
        ini["bombScreenUrl"] = "http://{host}:{port}/{project}/pop.html?phone={phone}&token={token}";
    }

    // Query texts of the customer pages the browser asked the server for.
    QStringList PageQueries() const {
        // Only the query part is kept, so tests can match phone and token without the host and
        // port. The list is rebuilt on each call, which lets waitFor() notice a new page.
        QStringList queries;
        for (const auto &request : server->requests("/pop.html"))
            queries << QString::fromStdString(request.query);
        return queries;
    }
    // isVisibleTo() leaves the window's own visibility out, so a button counts as hidden only if
    // it, or a parent inside the window, is hidden.
    bool Visible(QWidget *w, TBombScreenForm *pop) const { return w->isVisibleTo(pop); }
};

TEST_F(ScreenPop, AnOutboundCallOpensTheCustomerPageWithOnlyTheHangupButton) {
    SignIn();
    mainForm->BaseCalloutBombScreen = true;
    ASSERT_TRUE(mainForm->CallOutRequest("13911112222", false));
    TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
    ASSERT_NE(pop, nullptr);
    EXPECT_TRUE(pop->isVisible());
    // The page is for the number dialled, with its leading "0".
    EXPECT_EQ(pop->windowTitle(), "去电：013911112222");
    EXPECT_TRUE(pop->IsCallOut());
    EXPECT_FALSE(Visible(pop->AnswerBtn, pop));
    EXPECT_FALSE(Visible(pop->RejectBtn, pop));
    EXPECT_TRUE(Visible(pop->HangupBtn, pop));
    EXPECT_EQ(pop->CorlPanel->grab().toImage().pixelColor(40, 400), QColor(0xE3, 0xEA, 0xF4));
    EXPECT_EQ(pop->TimerLabel->text(), "00:00");
    EXPECT_FALSE(pop->IsTimerRunning());
    ASSERT_TRUE(quortest::waitFor([&] { return !PageQueries().isEmpty(); }, 15000));
    EXPECT_EQ(PageQueries().value(0), "phone=013911112222&token=" + ctrlForm->GetToken());

    // The clock runs from the connection and stops at the end of the call.
    Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    EXPECT_TRUE(pop->IsTimerRunning());
    // Waits for a real tick of the timer; other tests call CallTimerTimer() themselves to advance
    // the clock at once.
    ASSERT_TRUE(quortest::waitFor([&] { return pop->TimerLabel->text() == "00:01"; }, 3000));
    pop->HangupBtn->click();
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_EQ(fake()->count("DisconnectCall"), 1);
    EXPECT_FALSE(pop->IsTimerRunning());
    EXPECT_FALSE(Visible(pop->HangupBtn, pop));
    EXPECT_EQ(mainForm->CurrentBombScreenForm, nullptr);
    EXPECT_TRUE(pop->isVisible());
    EXPECT_EQ(ScreenPops().size(), 1);

    // A dial of the auto-call panel opens no window of the softphone's own.
    ForgetHistory();
    // The second argument marks the dial as the auto-call panel's. The count stays at 1, not 0,
    // because the window of the finished call is still open.
    ASSERT_TRUE(mainForm->CallOutRequest("8002", true));
    EXPECT_EQ(mainForm->CurrentBombScreenForm, nullptr);
    EXPECT_EQ(ScreenPops().size(), 1);
}

// For agent 1002 the caption keeps the first three and last four digits, so 13800138000 becomes
// 138****8000. The page request carries the full number, so the mask may not be applied before the
// address is built.
TEST_F(ScreenPop, HiddenNumbersAreMaskedInTheCaptionButNotInThePageAddress) {
    SignIn("1002");
    mainForm->BaseCallinBombScreen = true;
    Incoming("c1", "13800138000");
    TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ(pop->windowTitle(), "来电：138****8000");
    ASSERT_TRUE(quortest::waitFor([&] { return !PageQueries().isEmpty(); }, 15000));
    EXPECT_TRUE(PageQueries().value(0).startsWith("phone=13800138000&"))
        << PageQueries().value(0).toStdString();
}

TEST_F(ScreenPop, AnIncomingCallIsAnsweredAndHungUpFromTheWindow) {
    SignIn();
    mainForm->BaseCallinBombScreen = true;
    Incoming("c1", "<b>x</b>");
    TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ(pop->windowTitle(), "来电：<b>x</b>");
    EXPECT_FALSE(pop->IsCallOut());
    EXPECT_TRUE(Visible(pop->AnswerBtn, pop));
    EXPECT_TRUE(Visible(pop->RejectBtn, pop));
    EXPECT_FALSE(Visible(pop->HangupBtn, pop));

    pop->AnswerBtn->click();
    EXPECT_EQ(Ops(), QStringList{"AcceptCall(0,c1,0,0)"});
    EXPECT_FALSE(answerForm->isVisible());
    // An answered call starts its clock at once, before the engine reports the connection below;
    // an outbound call waits for that report.
    EXPECT_TRUE(pop->IsTimerRunning());
    EXPECT_FALSE(Visible(pop->AnswerBtn, pop));
    EXPECT_TRUE(Visible(pop->HangupBtn, pop));
    Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    pop->HangupBtn->click();
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_FALSE(pop->IsTimerRunning());
}

TEST_F(ScreenPop, TheRejectButtonRefusesTheCall) {
    SignIn();
    mainForm->BaseCallinBombScreen = true;
    Incoming("c1", "13800138000");
    TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
    ASSERT_NE(pop, nullptr);
    pop->RejectBtn->click();
    EXPECT_EQ(Ops(), QStringList{"RejectCall(c1)"});
    EXPECT_FALSE(Visible(pop->AnswerBtn, pop));
    EXPECT_FALSE(Visible(pop->RejectBtn, pop));
    EXPECT_FALSE(mainForm->IsBusy());
}

TEST_F(ScreenPop, ClosingTheWindowLeavesTheCallAndReleasesThePage) {
    SignIn();
    mainForm->BaseCalloutBombScreen = true;
    // Pages may already be alive on the shared profile, so the counts are compared with this
    // baseline and not with zero.
    const int pagesBefore = Browser::LivePages();
    ConnectedOutbound("13800138000");
    QPointer<TBombScreenForm> first = mainForm->CurrentBombScreenForm;
    ASSERT_FALSE(first.isNull());
    QPointer<QWebEnginePage> page = qobject_cast<QWebEnginePage *>(first->Page());
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(Browser::LivePages(), pagesBefore + 1);
    // Moves the shared seconds off zero, so the 00:00 in the second window proves a reset.
    first->CallTimerTimer();
    ForgetHistory();

    first->close();
    // The page has to be gone when close() returns. The window is checked only after pending
    // deferred deletes are delivered by hand, as the test does not return to an event loop.
    EXPECT_TRUE(page.isNull());
    EXPECT_EQ(Browser::LivePages(), pagesBefore);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(mainForm->CurrentBombScreenForm, nullptr);
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_TRUE(mainForm->FCallTalking);
    EXPECT_EQ(Ops(), QStringList());

    // Later events of the call find no window; the next call opens a new one, its clock from 00:00.
    mainForm->HangupCall();
    EXPECT_FALSE(mainForm->IsBusy());
    ConnectedOutbound("13911112222");
    TBombScreenForm *second = mainForm->CurrentBombScreenForm;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(TBombScreenForm::CallSeconds, 0);
    EXPECT_EQ(second->TimerLabel->text(), "00:00");
    second->CallTimerTimer();
    EXPECT_EQ(second->TimerLabel->text(), "00:01");
}

TEST_F(ScreenPop, TwoCallsInARowLeaveTwoWindowsOpen) {
    SignIn();
    mainForm->BaseCallinBombScreen = true;
    Incoming("c1", "8002");
    TBombScreenForm *first = mainForm->CurrentBombScreenForm;
    Raise(VaxEvent::OnIncomingCallEnded, {QString("c1")});
    Incoming("c2", "8003");
    TBombScreenForm *second = mainForm->CurrentBombScreenForm;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(ScreenPops().size(), 2);
    EXPECT_TRUE(first->isVisible());
    // Only the current one follows the new call.
    mainForm->AcceptCall(0);
    EXPECT_TRUE(second->IsTimerRunning());
    EXPECT_FALSE(first->IsTimerRunning());
}

TEST_F(ScreenPop, ATakenOverCallShowsTheNewCallersPageAndNumber) {
    for (const QString agent : {"1001", "1002"}) {
        SCOPED_TRACE(agent.toStdString());
        SignIn(agent);
        mainForm->BaseCallinBombScreen = true;
        Incoming("c1", "8002");
        mainForm->AcceptCall(0);
        TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
        // Waiting here fixes the order of the requests, so value(1) below is surely the new
        // caller's page.
        ASSERT_TRUE(quortest::waitFor([&] { return PageQueries().size() == 1; }, 15000));
        Incoming("c2", "13800138000");
        // Nothing changes until the agent answers the new call.
        EXPECT_EQ(pop->windowTitle(), "来电：8002");
        // Answering during a talk sets FOnTransfer and keeps the same window object; its caption
        // and page change instead.
        answerForm->AnswerBtn->click();
        EXPECT_TRUE(mainForm->FOnTransfer);
        EXPECT_EQ(mainForm->CurrentBombScreenForm, pop);
        ASSERT_TRUE(quortest::waitFor([&] { return PageQueries().size() == 2; }, 15000));
        EXPECT_TRUE(PageQueries().value(1).startsWith("phone=13800138000&"));
        EXPECT_EQ(pop->windowTitle(), agent == "1002" ? "来电：138****8000" : "来电：13800138000");
        // The second agent needs an empty request log and a fresh sign-in, so the fixture is
        // restarted by hand. The framework's own TearDown() closes the last SetUp().
        TearDown();
        SetUp();
    }
}

// The window of a dial the engine refused stays for the agent to read; a later call without a pop of its
// own (a task-panel dial, then a customer handed over into it) must not run its clock or load into it.
TEST_F(ScreenPop, TheWindowOfARefusedDialFollowsNoLaterCall) {
    SignIn();
    mainForm->BaseCalloutBombScreen = true;
    // The queued false makes the engine refuse this dial. The window is opened all the same and
    // asks for its page, so it is found through ScreenPops().
    fake()->pushResult("DialCall", false);
    ASSERT_FALSE(mainForm->CallOutRequest("13911112222", false));
    ASSERT_EQ(ScreenPops().size(), 1);
    TBombScreenForm *old = ScreenPops().first();
    ASSERT_TRUE(quortest::waitFor([&] { return PageQueries().size() == 1; }, 15000));

    ASSERT_TRUE(mainForm->CallOutRequest("8002", true));
    Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    EXPECT_FALSE(old->IsTimerRunning());
    Incoming("c2", "13800138000");
    answerForm->AnswerBtn->click();
    ASSERT_TRUE(mainForm->FOnTransfer);
    EXPECT_EQ(old->windowTitle(), QString("去电：013911112222"));
    EXPECT_EQ(ScreenPops().size(), 1);
}

TEST_F(ScreenPop, APageThatCannotBeLoadedChangesNothingElse) {
    // Replaces the constructor's address with one that is expected to refuse the connection, so
    // loadFinished carries false.
    ini["bombScreenUrl"] = "http://127.0.0.1:1/unreachable?phone={phone}";
    SignIn();
    mainForm->BaseCallinBombScreen = true;
    Incoming("c1", "13800138000");
    TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
    ASSERT_NE(pop, nullptr);
    // A spy records only signals emitted after it is attached, so it comes before the wait that
    // runs the event loop.
    QSignalSpy loaded(qobject_cast<QWebEnginePage *>(pop->Page()), &QWebEnginePage::loadFinished);
    ASSERT_TRUE(quortest::waitFor([&] { return !loaded.isEmpty(); }, 15000));
    EXPECT_FALSE(loaded.at(0).at(0).toBool());
    EXPECT_TRUE(pop->isVisible());
    EXPECT_EQ(pop->windowTitle(), "来电：13800138000");
    EXPECT_TRUE(Visible(pop->AnswerBtn, pop));
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_TRUE(answerForm->isVisible());
    EXPECT_TRUE(boxes.empty());
}

TEST(ScreenPopClock, MinutesAndSecondsWithLeadingZeros) {
    // Minutes are not folded into hours and two digits are only a minimum: 599 is 9 × 60 + 59 and
    // gives 09:59, 6000 is 100 full minutes and gives 100:00.
    const QList<QPair<int, QString>> cases = {{0, "00:00"},    {1, "00:01"},    {59, "00:59"},
                                              {60, "01:00"},   {599, "09:59"},  {600, "10:00"},
                                              {5999, "99:59"}, {6000, "100:00"}};
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(TBombScreenForm::ClockText(seconds), text) << seconds;
}

TEST_F(ScreenPop, TheSparePopServesTheNextCallFromACleanClock) {
    SignIn();
    mainForm->BaseCallinBombScreen = true;
    mainForm->BaseCalloutBombScreen = true;
    ASSERT_TRUE(mainForm->CallOutRequest("13911112222", false));
    QPointer<TBombScreenForm> first = mainForm->CurrentBombScreenForm;
    Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    // Leaves the shared seconds above zero, so the check for 0 further down shows that taking the
    // spare resets them.
    first->CallTimerTimer();
    // The spare is made hidden while the first call is still up and waits in FSpareBombScreen; the
    // next call takes it and leaves that pointer null.
    mainForm->PrepareSpareBombScreen();
    QPointer<TBombScreenForm> spare = mainForm->FSpareBombScreen;
    ASSERT_FALSE(spare.isNull());
    EXPECT_FALSE(spare->isVisible());
    // Preparing twice keeps the one spare.
    mainForm->PrepareSpareBombScreen();
    EXPECT_EQ(mainForm->FSpareBombScreen, spare);
    mainForm->HangupCall();

    Incoming("c2", "8002");
    EXPECT_EQ(mainForm->CurrentBombScreenForm, spare);
    EXPECT_TRUE(mainForm->FSpareBombScreen.isNull());
    EXPECT_TRUE(spare->isVisible());
    EXPECT_EQ(spare->windowTitle(), "来电：8002");
    EXPECT_TRUE(Visible(spare->AnswerBtn, spare));
    EXPECT_EQ(TBombScreenForm::CallSeconds, 0);
    EXPECT_EQ(spare->TimerLabel->text(), "00:00");
    // Two browsers load at once: the pages may reach the server in either order.
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            // Each PageQueries() call returns a new list, so one copy is kept: begin() and end()
            // must come from the same list.
            const QStringList queries = PageQueries();
            return std::any_of(queries.begin(), queries.end(),
                               [](const QString &query) { return query.startsWith("phone=8002&"); });
        },
        15000))
        << PageQueries().join(" | ").toStdString();
    // The first window, still open, is untouched by the new call.
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), "去电：013911112222");
}

} // namespace

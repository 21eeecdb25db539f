// Hold and resume of line 0, and transfer: the attended way to internal numbers, the countdown and blind
// transfer to outside numbers, and the message of every engine refusal.
#include "tests/unit/calls/CallsFixture.h"

#include <QTest>
#include <functional>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

class HoldTransfer : public CallsFixture {
protected:
    // A connected customer, held, with the transfer window open.
    void OpenTransfer(const QString &customer = "13800138000") {
        SignIn();
        ConnectedOutbound(customer);
        mainForm->TransferCallBtn->click();
        ASSERT_TRUE(transferForm->isVisible());
        ForgetHistory();
        // From here on the engine reports the customer's line as held.
        fake()->setResult("IsLineHold", true);
    }
    // Dials target from the window and lets it answer on line 1.
    void Consult(const QString &target) {
        transferForm->TransferText->setText(target);
        transferForm->TransferCallBtn->click();
        Raise(VaxEvent::OnConnectedCall, {1, QString("127.0.0.1"), 4002});
        ForgetHistory();
    }
    QString State() const { return transferForm->TransferStatusValue->text(); }
};

// Both engine calls are scripted to fail, yet the buttons swap and no message box appears: they
// follow the agent's click, not the engine's answer. Transfer is disabled during the hold and
// returns with the resume. The same refusal of HoldLine is reported when it happens on the way
// into a transfer, as AFailedHoldKeepsTheTransferWindowClosed checks.
TEST_F(HoldTransfer, HoldAndResumeButtonsFollowTheirClicksWhateverTheEngineSays) {
    SignIn();
    ConnectedOutbound();
    fake()->setResult("HoldLine", false);
    fake()->setResult("UnHoldLine", false);
    ForgetHistory();
    mainForm->HoldCallBtn->click();
    EXPECT_FALSE(Shown(mainForm->HoldCallBtn));
    EXPECT_TRUE(Shown(mainForm->UnholdCallBtn));
    EXPECT_FALSE(mainForm->TransferCallBtn->isEnabled());
    mainForm->UnholdCallBtn->click();
    EXPECT_TRUE(Shown(mainForm->HoldCallBtn));
    EXPECT_FALSE(Shown(mainForm->UnholdCallBtn));
    EXPECT_TRUE(mainForm->TransferCallBtn->isEnabled());
    EXPECT_EQ(Ops(), QStringList({"HoldLine(0)", "UnHoldLine(0)"}));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(HoldTransfer, ResumingALineThatIsNotHeldAsksNothing) {
    SignIn();
    ConnectedOutbound();
    // Disabled by hand so that the next call has something to repair: UnholdLine on a line that is
    // not held succeeds without asking the engine, but still enables the hold button again.
    mainForm->HoldCallBtn->setEnabled(false);
    ForgetHistory();
    EXPECT_TRUE(mainForm->UnholdLine());
    EXPECT_TRUE(mainForm->HoldCallBtn->isEnabled());
    EXPECT_EQ(Ops(), QStringList());
    ASSERT_TRUE(mainForm->HoldLine());
    ForgetHistory();
    // A pushed result is used up by one call, unlike setResult, which stays. The first UnholdLine
    // therefore fails and the second succeeds. Both reach the engine, which shows that a failed
    // resume leaves the line counted as held; otherwise the second would return true without an
    // operation.
    fake()->pushResult("UnHoldLine", false);
    EXPECT_FALSE(mainForm->UnholdLine());
    EXPECT_TRUE(mainForm->UnholdLine());
    EXPECT_EQ(Ops(), QStringList({"UnHoldLine(0)", "UnHoldLine(0)"}));
}

TEST_F(HoldTransfer, AFailedHoldKeepsTheTransferWindowClosed) {
    SignIn();
    ConnectedOutbound();
    fake()->setResult("HoldLine", false);
    // Opening the window starts by holding the customer. When the engine refuses that, the agent
    // gets one message, the window stays closed and the hold button stays usable, so the call goes
    // on as before.
    mainForm->TransferCallBtn->click();
    EXPECT_EQ(boxTexts(), QStringList{"转接失败，通话线路异常，请重试"});
    EXPECT_FALSE(transferForm->isVisible());
    EXPECT_TRUE(mainForm->HoldCallBtn->isEnabled());
}

TEST_F(HoldTransfer, AttendedTransferToAnInternalNumber) {
    OpenTransfer();
    EXPECT_EQ(transferForm->CustomerPhoneValue->text(), "13800138000");
    EXPECT_EQ(State(), "未转接");
    EXPECT_FALSE(transferForm->ReferCallBtn->isEnabled());
    EXPECT_FALSE(transferForm->CannelTransferBtn->isEnabled());
    EXPECT_TRUE(transferForm->TransferCallBtn->isEnabled());
    EXPECT_FALSE(mainForm->HoldCallBtn->isEnabled());
    EXPECT_EQ(fake()->count("HoldLine"), 0); // cleared by OpenTransfer; the hold came before

    // Enter in an empty field does nothing; Enter with a target dials it on line 1.
    QTest::keyClick(transferForm->TransferText, Qt::Key_Return);
    EXPECT_EQ(Ops(), QStringList());
    // Typed as key events rather than with setText, so that the field's own filtering takes part:
    // the "a" and the "*" are dropped and 80a*02 becomes 8002.
    QTest::keyClicks(transferForm->TransferText, "80a*02");
    EXPECT_EQ(transferForm->TransferText->text(), "8002");
    QTest::keyClick(transferForm->TransferText, Qt::Key_Return);
    EXPECT_EQ(Ops(), QStringList{"DialCall(1,,,8002,0,0)"});
    EXPECT_EQ(State(), "通话转接中...");
    EXPECT_EQ(transferForm->TransferPhoneValue->text(), "8002");
    EXPECT_TRUE(transferForm->CannelTransferBtn->isEnabled());
    EXPECT_FALSE(transferForm->TransferCallBtn->isEnabled());

    // While the target is dialled, Enter does nothing and the window cannot be closed.
    QTest::keyClick(transferForm->TransferText, Qt::Key_Return);
    EXPECT_FALSE(transferForm->close());
    EXPECT_TRUE(transferForm->isVisible());
    // One DialCall in total proves that the second Enter did not dial the target again while the
    // first attempt was still under way.
    EXPECT_EQ(fake()->count("DialCall"), 1);

    Raise(VaxEvent::OnConnectedCall, {1, QString("127.0.0.1"), 4002});
    EXPECT_EQ(State(), "转接确认中...");
    EXPECT_TRUE(transferForm->ReferCallBtn->isEnabled());
    EXPECT_TRUE(transferForm->CannelTransferBtn->isEnabled());
    // The customer's call is unaffected by line 1 connecting.
    EXPECT_EQ(Statuses(), QStringList());

    // Clears the DialCall, so the next list holds just the steps of completing.
    ForgetHistory();
    transferForm->ReferCallBtn->click();
    EXPECT_EQ(Ops(), QStringList({"UnHoldLine(0)", "TransferCallConsult(0,1)"}));
    EXPECT_FALSE(transferForm->isVisible());
    EXPECT_FALSE(mainForm->HoldCallBtn->isEnabled());
    EXPECT_FALSE(mainForm->TransferCallBtn->isEnabled());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(HoldTransfer, ABusyLineOneIsDroppedBeforeTheTargetIsDialled) {
    OpenTransfer();
    fake()->setResult("IsLineBusy", true);
    transferForm->TransferText->setText("8002");
    transferForm->TransferCallBtn->click();
    EXPECT_EQ(Ops(), QStringList({"DisconnectCall(1)", "DialCall(1,,,8002,0,0)"}));
}

TEST_F(HoldTransfer, TheCustomerNumberIsMaskedWhenNumbersAreHidden) {
    // Signs in by itself because OpenTransfer always uses the default agent, while this test needs
    // agent 1002, for whom numbers are hidden. Masking keeps the first three and last four digits:
    // 13800138000 becomes 138****8000.
    SignIn("1002");
    ConnectedOutbound("13800138000");
    mainForm->TransferCallBtn->click();
    EXPECT_EQ(transferForm->CustomerPhoneValue->text(), "138****8000");
    EXPECT_EQ(transferForm->CustomerPhoneValue->textFormat(), Qt::PlainText);
}

TEST_F(HoldTransfer, BlindTransferToAnOutsideNumberAfterTheCountdown) {
    OpenTransfer();
    Consult("13911112222");
    transferForm->ReferCallBtn->click();
    EXPECT_EQ(Ops(), QStringList{"DisconnectCall(1)"});
    EXPECT_TRUE(transferForm->TransferTimer->isActive());
    EXPECT_TRUE(transferForm->isVisible());
    EXPECT_FALSE(transferForm->ReferCallBtn->isEnabled());
    EXPECT_FALSE(transferForm->CannelTransferBtn->isEnabled());

    QStringList shown;
    for (int tick = 0; tick < 5; ++tick) {
        // The tick handler is called directly, so the test does not depend on the timer's real
        // interval. The state is read after each tick, which makes the first text shown 5 and the
        // fifth 1.
        transferForm->TransferTimerTimer();
        shown << State();
    }
    EXPECT_EQ(shown, QStringList({"外线电话转接中...5", "外线电话转接中...4", "外线电话转接中...3",
                                  "外线电话转接中...2", "外线电话转接中...1"}));
    // The customer stays held until the sixth tick sends the transfer.
    EXPECT_EQ(Ops(), QStringList{"DisconnectCall(1)"});
    transferForm->TransferTimerTimer();
    EXPECT_EQ(Ops(), QStringList({"DisconnectCall(1)", "UnHoldLine(0)", "TransferCallBlind(0,13911112222)"}));
    EXPECT_FALSE(transferForm->TransferTimer->isActive());
    EXPECT_FALSE(transferForm->isVisible());
    EXPECT_FALSE(mainForm->TransferCallBtn->isEnabled());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(HoldTransfer, TheNumberInTheFieldWhenCompletingDecidesTheWay) {
    OpenTransfer();
    Consult("13911112222");
    // The text is replaced after the consultation with 13911112222 has been answered. Both
    // replacement numbers in this test have eight digits, so length alone does not decide:
    // 10012345, with its leading 10, joins the lines, while 12345678 takes the outside way
    // although 8002 was the number consulted.
    transferForm->TransferText->setText("10012345");
    transferForm->ReferCallBtn->click();
    EXPECT_EQ(Ops(), QStringList({"UnHoldLine(0)", "TransferCallConsult(0,1)"}));

    // Rebuilds the application in the middle of the test for a fresh start. The framework has
    // already run SetUp once and will run TearDown once more at the end, so the two must be called
    // as a pair and in this order.
    TearDown();
    SetUp();
    OpenTransfer();
    Consult("8002");
    transferForm->TransferText->setText("12345678");
    transferForm->ReferCallBtn->click();
    EXPECT_EQ(Ops(), QStringList{"DisconnectCall(1)"});
    EXPECT_TRUE(transferForm->TransferTimer->isActive());
}

// Every engine refusal shows its message and leaves the window open for another try.
TEST_F(HoldTransfer, EveryRefusalShowsItsMessage) {
    struct Case {
        const char *name;
        QString target;
        std::function<void(FakeSipEngine &)> refuse;
        std::function<void()> act;
        QStringList messages;
    };
    auto dial = [this] { transferForm->TransferCallBtn->click(); };
    // Consults whatever target the loop has put in the field, so one helper serves the internal
    // and the outside cases. The consultation's ForgetHistory also empties the boxes, leaving just
    // the messages that completing produces.
    auto refer = [this] {
        Consult(transferForm->TransferText->text());
        transferForm->ReferCallBtn->click();
    };
    // Six ticks are five shown counts and the one that sends the transfer; with fewer, the
    // refusals of the last step would not be reached.
    auto countdown = [this, refer] {
        refer();
        for (int tick = 0; tick < 6; ++tick)
            transferForm->TransferTimerTimer();
    };
    // The messages are compared as a whole list, so their number and order count. An engine that
    // raises must look the same as one that refuses. A refused resume shows one message, [3], on
    // the internal way, but two on the outside way: [5] for the resume itself, then [6] for the
    // transfer that failed with it.
    const QList<Case> cases = {
        {"dialling the target",
         "8002",
         [](FakeSipEngine &f) { f.setResult("DialCall", false); },
         dial,
         {"转接内线失败[4]，请重试"}},
        {"dialling the target raises",
         "8002",
         [](FakeSipEngine &f) { f.setThrows("DialCall"); },
         dial,
         {"转接内线失败[4]，请重试"}},
        {"dropping the consultation",
         "8002",
         [](FakeSipEngine &f) { f.setResult("DisconnectCall", false); },
         [this] {
             Consult("8002");
             transferForm->CannelTransferBtn->click();
         },
         {"取消转接失败，线路异常[1]，请重试"}},
        {"resuming before joining",
         "8002",
         [](FakeSipEngine &f) { f.setResult("UnHoldLine", false); },
         refer,
         {"转接失败，线路异常[3]，请重试"}},
        {"joining the lines",
         "8002",
         [](FakeSipEngine &f) { f.setResult("TransferCallConsult", false); },
         refer,
         {"转接失败，线路异常[3]，请重试"}},
        {"dropping the consultation before an outside transfer",
         "13911112222",
         [](FakeSipEngine &f) { f.setResult("DisconnectCall", false); },
         refer,
         {"转接失败，线路异常[3]，请重试"}},
        {"resuming before an outside transfer",
         "13911112222",
         [](FakeSipEngine &f) { f.setResult("UnHoldLine", false); },
         countdown,
         {"转接失败，线路异常[5]，请重试", "转接失败，线路异常[6]，请重试"}},
        {"the outside transfer",
         "13911112222",
         [](FakeSipEngine &f) { f.setResult("TransferCallBlind", false); },
         countdown,
         {"转接失败，线路异常[6]，请重试"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenTransfer();
        transferForm->TransferText->setText(c.target);
        // Scripted after OpenTransfer, whose own call has to go through, and before the act. The
        // refusal survives the ForgetHistory inside Consult, which clears the recorded calls but
        // not the scripted answers.
        c.refuse(*fake());
        c.act();
        EXPECT_EQ(boxTexts(), c.messages);
        EXPECT_TRUE(transferForm->isVisible());
        EXPECT_TRUE(mainForm->IsBusy());
        TearDown();
        SetUp();
    }
}

TEST_F(HoldTransfer, ClosingWithoutAConsultationResumesTheCustomer) {
    OpenTransfer();
    Consult("8002");
    // The target hangs up: the window may be closed again, and closing it takes the customer off hold.
    Raise(VaxEvent::OnHungupCall, {1});
    ForgetHistory();
    EXPECT_TRUE(transferForm->close());
    EXPECT_FALSE(transferForm->isVisible());
    EXPECT_EQ(Ops(), QStringList{"UnHoldLine(0)"});
    EXPECT_TRUE(mainForm->HoldCallBtn->isEnabled());
    EXPECT_TRUE(mainForm->IsBusy());
}

TEST_F(HoldTransfer, ACancelledConsultationResetsTheStateAtOnce) {
    // The engine does not report the end of a call it was told to end: the window cannot wait for it.
    OpenTransfer();
    Consult("8002");
    transferForm->CannelTransferBtn->click();
    EXPECT_EQ(Ops(), QStringList{"DisconnectCall(1)"});
    EXPECT_TRUE(transferForm->TransferCallBtn->isEnabled());
    EXPECT_FALSE(transferForm->ReferCallBtn->isEnabled());
    EXPECT_EQ(State(), "未转接");
    EXPECT_TRUE(mainForm->IsBusy());
    // The window closes again and the customer comes off hold.
    EXPECT_TRUE(transferForm->close());
    // Looks for the resume in the whole log instead of comparing an exact list, because the
    // DisconnectCall(1) of the cancelled consultation has not been forgotten.
    EXPECT_TRUE(fake()->log().contains("UnHoldLine(0)"));
}

TEST_F(HoldTransfer, TheOutsideCountdownDiesWithItsCall) {
    struct Case {
        const char *name;
        std::function<void()> end;
    };
    const QList<Case> cases = {
        {"the customer hangs up", [this] { Raise(VaxEvent::OnHungupCall, {0}); }},
        {"the agent hangs up", [this] { mainForm->HangupCall(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenTransfer();
        Consult("13911112222");
        transferForm->ReferCallBtn->click();
        ASSERT_TRUE(transferForm->TransferTimer->isActive());
        // A fast countdown: were it left running, it would reach the next call within the wait below.
        transferForm->TransferTimer->setInterval(10);
        c.end();
        EXPECT_FALSE(transferForm->TransferTimer->isActive());
        EXPECT_FALSE(transferForm->isVisible());
        // The next customer is never transferred, however long the call lasts.
        finishWrapUp();
        // OpenTransfer's scripted answer is still in force and would report the new customer's
        // line as held too.
        fake()->setResult("IsLineHold", false);
        ConnectedOutbound("13700000000");
        // At 10 ms a tick, the six ticks a transfer needs take about 60 ms, so 300 ms leaves ample
        // time for a surviving timer to show itself.
        QTest::qWait(300);
        EXPECT_EQ(fake()->count("TransferCallBlind"), 0);
        EXPECT_TRUE(mainForm->FCallTalking);
        TearDown();
        SetUp();
    }
}

// No leg of a transfer stays up unseen: the consultation ends with its customer, whoever hangs up; a leg
// already joined or dropped is left alone.
TEST_F(HoldTransfer, TheConsultationEndsWithItsCustomer) {
    struct Case {
        const char *name;
        bool answered;
        std::function<void()> before;
        std::function<void()> end;
        QStringList ops;
    };
    const auto customerHangsUp = [this] { Raise(VaxEvent::OnHungupCall, {0}); };
    const auto agentHangsUp = [this] { mainForm->HangupBtn->click(); };
    const auto nothing = [] {};
    const QStringList both = {"DisconnectCall(1)", "DisconnectCall(0)"};
    const QList<Case> cases = {
        {"the customer hangs up during the consultation", true, nothing, customerHangsUp, both},
        {"the agent hangs up during the consultation", true, nothing, agentHangsUp, both},
        {"the customer hangs up while the colleague is dialled", false, nothing, customerHangsUp, both},
        {"the agent hangs up while the colleague is dialled", false, nothing, agentHangsUp, both},
        {"the engine ends the agent's call after joining",
         true,
         [this] { transferForm->ReferCallBtn->click(); },
         customerHangsUp,
         {"DisconnectCall(0)"}},
        {"the customer hangs up after the consultation was dropped",
         true,
         [this] { transferForm->CannelTransferBtn->click(); },
         customerHangsUp,
         {"DisconnectCall(0)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenTransfer();
        transferForm->TransferText->setText("8002");
        transferForm->TransferCallBtn->click();
        if (c.answered)
            Raise(VaxEvent::OnConnectedCall, {1, QString("127.0.0.1"), 4002});
        c.before();
        ForgetHistory();
        c.end();
        EXPECT_EQ(Ops(), c.ops);
        EXPECT_FALSE(transferForm->isVisible());
        EXPECT_FALSE(mainForm->IsBusy());
        EXPECT_TRUE(Shown(mainForm->CallOutBtn));
        EXPECT_EQ(Statuses(), QStringList{"70"});
        TearDown();
        SetUp();
    }
}

TEST_F(HoldTransfer, AFailedOutsideTransferLeavesTheWindowUsable) {
    struct Case {
        const char *name;
        const char *refused;
        bool heldAfter;
    };
    for (const Case &c : {Case{"resuming refused", "UnHoldLine", true},
                          Case{"transfer refused", "TransferCallBlind", false}}) {
        SCOPED_TRACE(c.name);
        OpenTransfer();
        Consult("13911112222");
        fake()->setResult(c.refused, false);
        transferForm->ReferCallBtn->click();
        // The scripted hold state does not follow the engine calls, so it is set by hand to what
        // the case ends with: still held when the resume is refused, no longer held when the
        // resume worked and the blind transfer was refused.
        fake()->setResult("IsLineHold", c.heldAfter);
        for (int tick = 0; tick < 6; ++tick)
            transferForm->TransferTimerTimer();
        // Must be an ASSERT: last() on the next line needs a list that is not empty.
        ASSERT_FALSE(boxTexts().isEmpty());
        // Only the last message is compared, since a refused resume shows [5] before it.
        EXPECT_EQ(boxTexts().last(), "转接失败，线路异常[6]，请重试");
        // Ready for another try, and the softphone shows whether the customer is still held.
        EXPECT_EQ(State(), "未转接");
        EXPECT_TRUE(transferForm->TransferCallBtn->isEnabled());
        EXPECT_EQ(Shown(mainForm->UnholdCallBtn), c.heldAfter);
        EXPECT_EQ(Shown(mainForm->HoldCallBtn), !c.heldAfter);
        // Closing works and asks for the customer back.
        fake()->setResult("UnHoldLine", true);
        fake()->clearCalls();
        EXPECT_TRUE(transferForm->close());
        EXPECT_FALSE(transferForm->isVisible());
        // Closing asks for a resume just when the line is still held. After a refused blind
        // transfer the customer is already back, and no UnHoldLine may go out.
        EXPECT_EQ(fake()->log().contains("UnHoldLine(0)"), c.heldAfter);
        EXPECT_TRUE(mainForm->IsBusy());
        TearDown();
        SetUp();
    }
}

} // namespace

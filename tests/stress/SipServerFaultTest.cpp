// The SIP server failing under a signed-in agent: Kamailio stopped and started again on the same port.
// A dial while it is down fails the way the softphone specifies; once it is back the extension registers
// again within its refresh interval and calls reach the agent.
#include "tests/stress/sip/RegisteredAgent.h"

#include "softphone/Sounds.h"

#include <QElapsedTimer>
#include <iostream>

using quortest::waitFor;

namespace {

class SipServerFault : public quortest::RegisteredAgent {};

TEST_F(SipServerFault, ADialWhileTheProxyIsDownFailsAndTheAgentIsReachableAgainAfterItsRestart) {
    SignInRegistered();
    if (HasFatalFailure())
        return;
    const int clientPort = Registrations().last();

    proxy->stop();
    ASSERT_FALSE(proxy->running());
    const QStringList statusesBefore = Statuses();
    quortest::SoundLog::Clear();
    const int eventsBefore = int(events.size());
    QElapsedTimer dialling;
    dialling.start();
    mainForm->PhoneField->setText("13800138000");
    mainForm->CallOutBtn->click();
    // The INVITE went out: the softphone dials.
    EXPECT_TRUE(mainForm->HangupBtn->isVisible());
    EXPECT_EQ(mainForm->StatusBar->text(), "13800138000 北京 联通 拨号中...");

    // Nobody answers it: the engine gives the dial up and the softphone returns to idle with the
    // two-second wrap-up of a failed dial.
    ASSERT_TRUE(waitFor([&] { return Count(VaxEvent::OnDialCallFailed, eventsBefore) > 0; }, 45000))
        << State();
    const qint64 failedAfter = dialling.elapsed();
    const QVariantList failure = [&] {
        for (int i = eventsBefore; i < events.size(); ++i)
            if (events[i].id == VaxEvent::OnDialCallFailed)
                return events[i].params;
        return QVariantList();
    }();
    EXPECT_EQ(failure.value(0).toInt(), 0);
    EXPECT_GE(failure.value(1).toInt(), 400);
    EXPECT_TRUE(Idle()) << State();
    EXPECT_TRUE(mainForm->CallOutBtn->isEnabled());
    // The status line keeps why the call did not connect: the SIP server never answered.
    EXPECT_EQ(mainForm->StatusBar->text(), "未接通：网络不通");
    EXPECT_FALSE(mainForm->HoldCallBtn->isEnabled());
    EXPECT_FALSE(mainForm->TransferCallBtn->isEnabled());
    EXPECT_TRUE(quortest::SoundLog::History().contains("hangup.wav"))
        << quortest::SoundLog::History().join(",").toStdString();
    EXPECT_EQ(mainForm->FCurrentArrangeSeconds, 2);
    // Nothing but the status line tells the agent: no box, no balloon.
    EXPECT_TRUE(boxes.empty()) << boxTexts().join("|").toStdString();
    EXPECT_TRUE(balloons.isEmpty());
    // Dialling, then (no "70" for two seconds) the chosen status again once the wrap-up is over.
    finishWrapUp();
    EXPECT_EQ(Statuses().mid(statusesBefore.size()), QStringList({"90", "10"}));

    // A longer outage on request (QUOR_SIP_DOWNTIME_S seconds in all): then a refresh fails meanwhile.
    const qint64 downtimeMs = qEnvironmentVariableIntValue("QUOR_SIP_DOWNTIME_S") * 1000LL;
    if (downtimeMs > dialling.elapsed())
        quortest::spin(int(downtimeMs - dialling.elapsed()));
    const qint64 downFor = dialling.elapsed();

    // The proxy comes back on the same port knowing no extension; the client's next refresh registers
    // it again, from the same address.
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
    ASSERT_TRUE(waitFor([this] { return !Registrations().isEmpty(); }, (kRegistrationSeconds + 2) * 1000))
        << proxy->diagnostics().toStdString();
    const qint64 registeredAfter = back.elapsed();
    EXPECT_EQ(Registrations().first(), clientPort);
    const int failedRefreshes = Count(VaxEvent::OnFailToReRegister);
    // A registration lost meanwhile is told once, and its return once; a short outage that no refresh
    // noticed shows nothing.
    EXPECT_EQ(balloons.size(), failedRefreshes > 0 ? 2 : 0);

    TakeCallThroughProxy("customer-after-restart");

    std::cout << "SIP server fault: dial with the proxy down failed after " << failedAfter << " ms with "
              << failure.value(1).toInt() << " " << failure.value(2).toString().toStdString()
              << "; proxy down for " << downFor << " ms, refreshes failed meanwhile " << failedRefreshes
              << "; registered again " << registeredAfter
              << " ms after the proxy's restart (refresh interval " << kRegistrationSeconds
              << " s); a call through the proxy worked afterwards\n";
}

// The proxy dies under a registered agent and comes back later: the mark beside the extension turns red
// about one refresh interval (the short one the proxy granted, not the 1800 s asked) after the proxy went,
// one balloon tells the agent, the phone keeps trying without her, and once the proxy is back the mark
// turns green, one balloon says so and customers get through again.
TEST_F(SipServerFault, TheMarkAndOneBalloonEachTellOfALostRegistrationAndItsReturn) {
    SignInRegistered();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitFor(
        [this] { return mainForm->FRegistration == TMainForm::RegistrationState::Registered; }, 5000));
    EXPECT_EQ(mainForm->RegistrationMark->toolTip(), "已注册");
    // The client refreshes within the granted time.
    ASSERT_TRUE(waitFor([this] { return Registrations().size() >= 2; }, kRegistrationSeconds * 1000))
        << proxy->diagnostics().toStdString();

    proxy->stop();
    QElapsedTimer down;
    down.start();
    ASSERT_TRUE(waitFor([this] { return mainForm->FRegistration == TMainForm::RegistrationState::Failed; },
                        (kRegistrationSeconds + 6) * 1000));
    const qint64 noticedAfter = down.elapsed();
    EXPECT_EQ(mainForm->RegistrationMark->toolTip(), "SIP服务器无应答");
    EXPECT_TRUE(mainForm->RegistrationMark->isVisible());
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_EQ(balloons[0].second, "分机注册已断开，正在重试…");
    // The agent's status on the server is left as she chose it.
    EXPECT_EQ(Statuses().last(), "10");

    // The phone goes on trying, quietly: no more balloons, and the mark stays red.
    quortest::spin(8000);
    EXPECT_EQ(balloons.size(), 1);
    EXPECT_EQ(mainForm->FRegistration, TMainForm::RegistrationState::Failed);

    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
    // Within the back-off's step at this point, without the agent doing anything.
    ASSERT_TRUE(waitFor(
        [this] { return mainForm->FRegistration == TMainForm::RegistrationState::Registered; }, 20000))
        << proxy->diagnostics().toStdString();
    const qint64 recoveredAfter = back.elapsed();
    EXPECT_EQ(mainForm->RegistrationMark->toolTip(), "已注册");
    ASSERT_EQ(balloons.size(), 2);
    EXPECT_EQ(balloons[1].second, "分机已重新注册");
    TakeCallThroughProxy("customer-after-return");

    std::cout << "registration lost: shown " << noticedAfter << " ms after the proxy stopped (granted "
              << kRegistrationSeconds << " s); registered again " << recoveredAfter
              << " ms after it started again\n";
}

} // namespace

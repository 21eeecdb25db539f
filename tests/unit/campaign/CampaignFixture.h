// The campaign tests' fixture: a signed-in agent on the fake engine, a few small tasks on the server, and
// helpers that play the softphone's engine events and read what the server was told.
#pragma once

#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "sip/VaxSIPEvents.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QApplication>
#include <QStringList>
#include <ostream>

// Readable texts in failure messages.
inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace quortest {

class CampaignFixture : public quortest::AppFixture {
protected:
    CampaignFixture() {
        auto &tasks = serverOptions.data.tasks;
        // Numbers of the three carriers the number check knows (18912345678 is dialled with a leading "0").
        tasks.push_back(
            {"31", "运营商", {{"3101", "13800138000"}, {"3102", "18912345678"}, {"3103", "13600000001"}}});
        tasks.push_back({"32", "单号", {{"3201", "13600000001"}}});
        tasks.push_back(
            {"33", "空号", {{"3301", ""}, {"3302", "13600000002,,13600000003"}, {"3303", "13600000004"}}});
        tasks.push_back({"34", "两号", {{"3401", "13600000001"}, {"3402", "13600000002"}}});
        answerQuestion = [this](const Dialogs::Box &) { return closeAnswer; };
    }

    void SetUp() override {
        AppFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(login("1001"));
        finishWrapUp();
        ASSERT_NE(fake(), nullptr);
        // Screen pops of the softphone's own calls are windows of their own, not what is tested here.
        mainForm->BaseCalloutBombScreen = false;
        mainForm->BaseCallinBombScreen = false;
        fake()->clearCalls();
        server->clearRequests();
        boxes.clear();
        balloons.clear();
    }

    void TearDown() override {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *form = qobject_cast<TBombScreenForm *>(w))
                form->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppFixture::TearDown();
    }

    TAutoCallPanel *panel() const { return autoCallPanel.get(); }

    void Open(const QString &taskId = "17") {
        panel()->ShowPanel(taskId, BaseUrl, "1001", ctrlForm->GetUser()->GetPassword());
    }

    // Opens a task and presses the start button.
    void OpenAndStart(const QString &taskId = "17") {
        Open(taskId);
        panel()->StartButton->click();
    }

    // Lets the panel run what the softphone's notices left for after them.
    static void Settle() { quortest::spin(5); }

    // The numbers the engine was asked to dial, in order.
    QStringList Dialled() const {
        QStringList numbers;
        for (const FakeSipEngine::Call &call : fake()->callsOf("DialCall"))
            numbers << call.args.value(3);
        return numbers;
    }

    // The numbers the server was asked to check, in order.
    QStringList Checked() const {
        QStringList phones;
        for (const auto &request : server->requests("/client/api/validate_phone.json"))
            phones << QString::fromStdString(request.field("phone"));
        return phones;
    }

    // The results the server received for a task, as "detailId/status/fini".
    QStringList Reports(const std::string &taskId = "17") const {
        QStringList out;
        for (const auto &r : server->detailReports(taskId))
            out << QString::fromStdString(r.detailId + "/" + r.status + "/" + r.fini);
        return out;
    }

    int Disconnects() const { return fake()->count("DisconnectCall"); }

    int Requests(const std::string &endpoint) const {
        return int(server->requests("/client/api/" + endpoint).size());
    }

    // Engine events of the call on line 0, as the softphone receives them.
    void Ring(int code = 180) { fake()->raise(VaxEvent::OnDialingCall, {0, code, QString("Ringing")}); }
    void Connect() { fake()->raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000}); }
    void FarEndHangsUp() {
        fake()->raise(VaxEvent::OnHungupCall, {0});
        Settle();
    }
    void DialFails(int code = 486) {
        fake()->raise(VaxEvent::OnDialCallFailed, {0, code, QString("Busy Here"), QString()});
        Settle();
    }
    void Incoming(const QString &callId, const QString &callerId) {
        fake()->raise(VaxEvent::OnIncomingCallStarted,
                      {callId, QString("name"), callerId, QString("8001"), QString("sip:" + callerId + "@x"),
                       QString("sip:8001@x")});
    }

    // Ticks of the panel's clock, as many as given.
    void Tick(int times = 1) {
        for (int i = 0; i < times; ++i)
            panel()->CallTimerTimer();
    }

    bool Shown(QWidget *w) const { return w->isVisibleTo(panel()); }

    // The counters as shown: answered, not answered, dialled, task total, talk time.
    QStringList Counters() const {
        return {panel()->CallSuccessValue->text(), panel()->CallFailValue->text(),
                panel()->TotalCallValue->text(), panel()->AllTaskCountValue->text(),
                panel()->AllCallTimeValue->text()};
    }

    bool closeAnswer = true;
};

} // namespace quortest

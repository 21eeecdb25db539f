// The calls tests' fixture: a signed-in agent on the fake engine, with helpers to drive and observe calls.
#pragma once

#include "core/FCtrl.h"
#include "sip/VaxSIPEvents.h"
#include "softphone/FAnswer.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"
#include "softphone/Sounds.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QApplication>
#include <QStringList>
#include <QTimer>

#include <ostream>

// Texts in failure messages as text rather than as arrays of UTF-16 units.
inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace quortest {

class CallsFixture : public quortest::AppFixture {
protected:
    void TearDown() override {
        // Screen pops are windows of their own; close what a test left open while the softphone exists.
        for (TBombScreenForm *form : ScreenPops())
            form->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppFixture::TearDown();
    }

    // Signs the agent in and runs the first wrap-up to its end; what happened so far is forgotten.
    void SignIn(const QString &loginId = "1001") {
        ASSERT_TRUE(login(loginId));
        finishWrapUp();
        ASSERT_NE(fake(), nullptr);
        ForgetHistory();
    }

    void ForgetHistory() {
        fake()->clearCalls();
        server->clearRequests();
        quortest::SoundLog::Clear();
        boxes.clear();
    }

    // Statuses the agent sent since the last ForgetHistory, in order.
    QStringList Statuses() const {
        // The wrap-up's status goes without waiting: those handed over are in once the sender is idle.
        quortest::waitFor([this] { return mainForm->StatusesSettled(); }, 10000);
        QStringList codes;
        for (const auto &request : server->requests("/client/api/change_status.json"))
            codes << QString::fromStdString(request.field("status"));
        return codes;
    }

    // Numbers the number check was asked about since the last ForgetHistory.
    QStringList Checked() const {
        QStringList phones;
        for (const auto &request : server->requests("/client/api/validate_phone.json"))
            phones << QString::fromStdString(request.field("phone"));
        return phones;
    }

    // The engine operations since the last ForgetHistory, leaving out queries that change nothing.
    QStringList Ops() const {
        QStringList ops;
        for (const FakeSipEngine::Call &call : fake()->calls())
            if (call.op != "IsLineBusy" && call.op != "IsLineHold" && !call.op.endsWith("Gain"))
                ops << call.toString();
        return ops;
    }

    void Raise(int event, const QVariantList &params) { fake()->raise(event, params); }

    // An outbound call to phone, dialled and then connected on line 0.
    void ConnectedOutbound(const QString &phone = "13800138000") {
        ASSERT_TRUE(mainForm->CallOutRequest(phone, false));
        Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
        ASSERT_TRUE(mainForm->FCallTalking);
    }

    // An incoming call from callerId ringing (or answered at once when auto answer is on).
    void Incoming(const QString &callId, const QString &callerId) {
        Raise(VaxEvent::OnIncomingCallStarted, {callId, QString("name"), callerId, QString("8001"),
                                                QString("sip:" + callerId + "@x"), QString("sip:8001@x")});
    }

    // Every screen-pop window that exists.
    static QList<TBombScreenForm *> ScreenPops() {
        QList<TBombScreenForm *> forms;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *form = qobject_cast<TBombScreenForm *>(w))
                forms << form;
        return forms;
    }

    bool Shown(QWidget *w) const { return w->isVisibleTo(mainForm.get()); }
};

} // namespace quortest

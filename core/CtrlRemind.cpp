// The hub's reminder polling: waterline, fetch, acknowledgement and the connection watch.
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/UHttpUtil.h"
#include "reminders/FRemind.h"
#include "softphone/FMain.h"

#include <QTimer>

namespace {

constexpr int kRemindIntervalMs = 5000;
// Unanswered waterline requests in a row after which the agent is signed out.
constexpr int kMaxErrorRequests = 10;

// Holds FRemindBusy for one polling step, whatever way the step ends.
class BusyGuard {
public:
    explicit BusyGuard(bool &busy) : m_busy(busy) { m_busy = true; }
    ~BusyGuard() { m_busy = false; }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

private:
    bool &m_busy;
};

} // namespace

void TCtrlForm::InitRemind() {
    RemindTimer = new QTimer(this);
    RemindTimer->setObjectName(QStringLiteral("RemindTimer"));
    RemindTimer->setInterval(kRemindIntervalMs);
    connect(RemindTimer, &QTimer::timeout, this, &TCtrlForm::RemindTimerTimer);
}

void TCtrlForm::RemindTimerTimer() {
    if (LoginForm && LoginForm->isVisible())
        return;
    // Requests wait in a nested event loop, so this tick may run inside an earlier step: one step at a time.
    if (FRemindBusy || !FUser)
        return;
    BusyGuard busy(FRemindBusy);
    const int period = FRemindPollingPeriod;

    // A held waterline means an earlier fetch failed. The waterline is asked for all the same, so that the
    // connection watch keeps counting and the fetch is retried with the server's current mark.
    const QString wl = QueryWaterLine();
    if (wl.isEmpty() || period != FRemindPollingPeriod)
        return;
    FRemindWaterLine = wl;
    QueryRemindMessage();
}

QString TCtrlForm::QueryWaterLine() {
    const JsonValue answer = HttpUtil::Request(BaseUrl + "/client/api/query_waterline.json",
                                               FUser->GetLoginId(), FUser->GetPassword(),
                                               {"userId=" + FUser->GetUserId()}, HttpUtil::kPollingTimeoutMs);
    if (answer)
        FErrorRequestCount = 0;
    else
        FErrorRequestCount += 1;
    ServerAnswered(bool(answer));
    // Signing out stops the phone, and with it any call: a customer the agent is talking to is not dropped
    // because the web server is away. The sign-out waits until the phone is idle (the count stays, so the
    // first unanswered request after the call signs out), and an answer meanwhile calls it off.
    if (FErrorRequestCount >= kMaxErrorRequests && MainForm && MainForm->IsBusy())
        return {};
    if (FErrorRequestCount >= kMaxErrorRequests) {
        ReLogin();
        FErrorRequestCount = 0;
        Dialogs::ShowMessage(
            QStringLiteral("您可能已经失去与服务器的连接，请检查您的网络是否正常，然后重新登录"));
        return {};
    }
    if (JSONUtil::getIntOrDefault(answer, QStringLiteral("code"), -1) != 0)
        return {};
    const QString wl = JSONUtil::getStringOrDefault(answer, QStringLiteral("wl"), QStringLiteral("0"));
    return wl == QLatin1String("0") ? QString() : wl;
}

// Tells the agent at once when the server stops answering (not only at the sign-out), and when it is back.
void TCtrlForm::ServerAnswered(bool answered) {
    if (answered == !FServerSilent)
        return;
    FServerSilent = !answered;
    if (MainForm) {
        MainForm->ShowServerUnreachable(FServerSilent);
        MainForm->StatusServerAnswered(answered);
    }
    ShowTrayBoolHint(QStringLiteral("提示"), FServerSilent
                                                 ? QStringLiteral("服务器无响应，正在重试…通话不受影响")
                                                 : QStringLiteral("与服务器的连接已恢复"));
}

void TCtrlForm::QueryRemindMessage() {
    const int period = FRemindPollingPeriod;
    const JsonValue answer = HttpUtil::Request(
        BaseUrl + "/client/api/query_remind_message.json", FUser->GetLoginId(), FUser->GetPassword(),
        {"userId=" + FUser->GetUserId(), "wl=" + FRemindWaterLine}, HttpUtil::kPollingTimeoutMs);
    // Signed out meanwhile: the reminders belong to a period that has ended; the next login asks again.
    if (period != FRemindPollingPeriod)
        return;
    if (!answer || !answer->is_object() || !answer->contains("code") ||
        JSONUtil::getInt(answer, QStringLiteral("code")) != 0)
        return;
    // An answer without a list (or with something else in its place) brings no reminders.
    const auto found = answer->find("list");
    const JsonValue list = found != answer->end() && found->is_array()
                               ? JsonValue(answer, &*found)
                               : std::make_shared<const nlohmann::json>(nlohmann::json::array());
    if (RemindForm)
        RemindForm->ShowRemindMessage(list);
    ReceiveWaterLine();
}

void TCtrlForm::ReceiveWaterLine() {
    HttpUtil::Request(BaseUrl + "/client/api/recive_waterline.json", FUser->GetLoginId(),
                      FUser->GetPassword(), {"userId=" + FUser->GetUserId(), "wl=" + FRemindWaterLine},
                      HttpUtil::kPollingTimeoutMs);
    FRemindWaterLine.clear();
}

void TCtrlForm::readRemindMessage(const QString &rtype, const QString &msgId) {
    const QString loginId = FUser ? FUser->GetLoginId() : QString();
    const QString pass = FUser ? FUser->GetPassword() : QString();
    HttpUtil::Request(FRequestLocation + "/client/api/read_message.json", loginId, pass,
                      {"messageIds=" + msgId, "type=" + rtype});
}

bool TCtrlForm::IsRemindTimerActive() const {
    return RemindTimer && RemindTimer->isActive();
}

void TCtrlForm::StartRemindPolling() {
    ++FRemindPollingPeriod;
    FRemindWaterLine.clear();
    RemindTimer->start();
}

void TCtrlForm::StopRemindPolling() {
    ++FRemindPollingPeriod;
    // Signed out: the outage belongs to the period that ended.
    FServerSilent = false;
    if (MainForm)
        MainForm->ShowServerUnreachable(false);
    if (RemindTimer)
        RemindTimer->stop();
}

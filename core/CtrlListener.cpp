// The hub's local command listener: the command handler, start and stop, and the two posted messages.
#include "campaign/FAutoCallPanel.h"
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/LocalListener.h"
#include "core/UPhoneUtil.h"
#include "softphone/FMain.h"

#include <QCoreApplication>

namespace {

const QByteArray kHtml = "text/html";
const QByteArray kAccepted = R"(callback({"code":0}))";
const QByteArray kNoTaskId = R"(callback({"code":20000,"message":"parameter id not exists"}))";
const QByteArray kNoPhone = R"(callback({"code":10000,"message":"parameter phone not exists"}))";
const QByteArray kNotPhone = R"(callback({"code":10002,"message":"parameter phone is not a phone number"}))";
const QByteArray kBusy = R"(callback({"code":10001,"message":"client is busy."}))";
const QByteArray kNotFound = R"(callback({"code":9999,"message":"url not found"}))";

// The first parameter of that name, compared without regard to case; empty when absent.
QString paramValue(const QList<QPair<QString, QString>> &params, QLatin1String name) {
    for (const auto &param : params)
        if (param.first.compare(name, Qt::CaseInsensitive) == 0)
            return param.second;
    return {};
}

} // namespace

void TCtrlForm::InitListener() {
    HttpListener = std::make_unique<LocalListener>(
        [this](const QString &path, const QList<QPair<QString, QString>> &params) {
            return HttpListenerCommandGet(path, params);
        });
}

ListenerAnswer TCtrlForm::HttpListenerCommandGet(const QString &path,
                                                 const QList<QPair<QString, QString>> &params) {
    // "/calltask" first: it begins with "/call" too.
    if (path.startsWith(QLatin1String("/calltask"))) {
        const QString id = paramValue(params, QLatin1String("id"));
        {
            QMutexLocker lock(&FSlotLock);
            TaskIdText = id;
        }
        if (id.isEmpty())
            return {200, kHtml, kNoTaskId};
        // The record stays the same while the listener runs: each login stops it before replacing the record.
        const QString version = FUser ? FUser->GetVerson() : QString();
        bool isNumber = false;
        const int number = version.toInt(&isNumber);
        if (!isNumber || number < 4) {
            // The box belongs to the UI thread; this request waits for it unless the listener stops
            // meanwhile. One box at a time: while it is open, further requests are answered at once
            // rather than piling boxes up and holding connection threads.
            if (!FVersionBoxOpen.exchange(true)) {
                LocalListener::RunOnThreadOf(this, [] {
                    Dialogs::ShowMessage(QStringLiteral(
                        "服务端版本太低，请联系系统管理员将服务端版本升级至4.0+以使用轮播功能"));
                });
                FVersionBoxOpen = false;
            }
            return {200, kHtml,
                    R"(callback({"code":20001,"message":"The server version()" + version.toUtf8() +
                        R"() is too low"}))"};
        }
        QCoreApplication::postEvent(this, new PostedMessage(WM_CALL_TASK, 1));
        return {200, kHtml, kAccepted};
    }
    if (path.startsWith(QLatin1String("/call"))) {
        const QString phone = paramValue(params, QLatin1String("phone"));
        if (phone.isEmpty())
            return {200, kHtml, kNoPhone};
        // Only a phone number may travel on to the number check and the SIP engine.
        if (!IsDiallableNumber(phone))
            return {200, kHtml, kNotPhone};
        {
            QMutexLocker lock(&FSlotLock);
            HiddenPhoneText = phone;
        }
        if (MainForm && MainForm->IsBusy())
            return {200, kHtml, kBusy};
        QCoreApplication::postEvent(this, new PostedMessage(WM_CLICK_TO_CALL, 1));
        return {200, kHtml, kAccepted};
    }
    return {404, {}, kNotFound};
}

QStringList TCtrlForm::ListenerOrigins(int port) const {
    // The pages' addresses as this login fills them. A per-agent or per-call value stands in as harmless
    // text: it fills a query in any sensible template, and should a template put it into the address's
    // host, the origin made of it matches no real page, so such a page is refused rather than guessed at.
    const auto filled = [&](QString url) {
        url.replace("{host}", FDefaultHost);
        url.replace("{port}", FDefaultPort);
        url.replace("{project}", FDefaultProjectName);
        url.replace("{token}", QStringLiteral("0"));
        url.replace("{httpListenPort}", QString::number(port));
        url.replace("{phone}", QStringLiteral("0"));
        return url;
    };
    QStringList candidates = {FDefaultHttpType + "://" + FDefaultHost + ":" + FDefaultPort + "/",
                              filled(FWebSystemUrl), filled(FBombScreenUrl)};
    candidates += FListenerOrigins.split(',', Qt::SkipEmptyParts);
    QStringList origins;
    for (const QString &candidate : candidates) {
        const QString origin = LocalListener::OriginOf(candidate);
        if (!origin.isEmpty() && !origins.contains(origin))
            origins << origin;
    }
    return origins;
}

bool TCtrlForm::StartHttpListener(int port) {
    StopHttpListener();
    if (!HttpListener->Start(port, ListenerOrigins(port)))
        return false;
    FHttpListenPort = port;
    return true;
}

void TCtrlForm::StopHttpListener() {
    HttpListener->Stop();
    FHttpListenPort = 0;
}

QString TCtrlForm::GetTaskIdText() const {
    QMutexLocker lock(&FSlotLock);
    return TaskIdText;
}

QString TCtrlForm::GetHiddenPhoneText() const {
    QMutexLocker lock(&FSlotLock);
    return HiddenPhoneText;
}

void TCtrlForm::OnClickToCallMessage(int wParam) {
    // The softphone may have become busy since the listener accepted the number.
    if (wParam != 1 || !MainForm || MainForm->IsBusy())
        return;
    // The agent sees the softphone take the call before its number check starts; with the outbound screen
    // pop on, the pop's window shows the call instead.
    if (!MainForm->IsBombScreen()) {
        MainForm->show();
        MainForm->SetMainFormFront();
    }
    MainForm->CallOutRequest(GetHiddenPhoneText(), false);
}

void TCtrlForm::OnCallTaskMessage(int) {
    if (!AutoCallPanel)
        return;
    AutoCallPanel->ShowPanel(GetTaskIdText(), BaseUrl, FUser ? FUser->GetLoginId() : QString(),
                             FUser ? FUser->GetPassword() : QString());
}

bool TCtrlForm::event(QEvent *e) {
    const int type = int(e->type());
    if (type == WM_CALL_TASK || type == WM_CLICK_TO_CALL) {
        const auto *message = dynamic_cast<PostedMessage *>(e);
        const int wParam = message ? message->WParam : 0;
        if (type == WM_CALL_TASK)
            OnCallTaskMessage(wParam);
        else
            OnClickToCallMessage(wParam);
        return true;
    }
    return QWidget::event(e);
}

// The agent status: the exchange with the server, the status menu and the wrap-up countdown.
#include "core/FCtrl.h"
#include "core/UHttpUtil.h"
#include "softphone/FMain.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMenu>
#include <QTimer>

namespace {

// The status icons: 0 idle, 1 busy, 2 short rest, 3 wrap-up.
QPixmap statusIcon(int index) {
    return QPixmap(QStringLiteral(":/main/status%1.svg").arg(index));
}

QString arrangeText(int seconds) {
    return QStringLiteral(" 整理中... ") + QString::number(seconds);
}

// Codes under which a call is under way; menu choices then wait for the wrap-up after the call.
bool callUnderWay(const QString &realStatus) {
    return realStatus == QLatin1String("90") || realStatus == QLatin1String("110") ||
           realStatus == QLatin1String("100");
}

// A choice from the status menu: it cuts a running wrap-up short and waits for the end of a call.
void chooseStatus(TMainForm *form, const QString &code) {
    ++form->FArrangeSerial;
    form->StatusTimer->stop();
    form->FCurrentShowStatus = code;
    form->ShowStatus(code);
    if (!callUnderWay(form->FCurrentRealStatus))
        form->ChangeStatus(code);
}

} // namespace

void TMainForm::SetUpStatus() {
    StatusTimer = new QTimer(this);
    StatusTimer->setInterval(1000);
    connect(StatusTimer, &QTimer::timeout, this, [this] { StatusTimerTimer(); });

    StatusPopupMenu = new QMenu(this);
    StatusPopupMenu->setObjectName(QStringLiteral("StatusPopupMenu"));
    StatusPopupMenu->setStyleSheet(
        QStringLiteral("QMenu { background: #FFFFFF; border: 1px solid #D5DCE6; padding: 4px 0; }"
                       "QMenu::item { padding: 6px 26px 6px 10px; color: #1F2D3D; }"
                       "QMenu::item:selected { background: #E8F1FD; color: #1E6FD9; }"
                       "QMenu::icon { padding-left: 8px; }"));
    const struct {
        const char *name;
        const char *text;
        int icon;
        void (TMainForm::*handler)();
    } items[] = {{"PopupIdelBtn", "空闲", 0, &TMainForm::PopupIdelBtnClick},
                 {"PopupBusyBtn", "繁忙", 1, &TMainForm::PopupBusyBtnClick},
                 {"PopupRestBtn", "小休", 2, &TMainForm::PopupRestBtnClick}};
    for (const auto &item : items) {
        QAction *action =
            StatusPopupMenu->addAction(QIcon(statusIcon(item.icon)), QString::fromUtf8(item.text));
        action->setObjectName(QString::fromLatin1(item.name));
        const auto handler = item.handler;
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    }
    StatusMainButton->setPixmap(statusIcon(3));
    StatusMainButton->setProperty("iconIndex", 3);
}

void TMainForm::ForgetChosenStatus() {
    // The status an earlier agent chose (or a missed call set) is not the next agent's; a countdown still
    // running from before would send it.
    ++FArrangeSerial;
    StatusTimer->stop();
    FCurrentShowStatus.clear();
    FCurrentRealStatus.clear();
}

// The agent's statuses on their way to the server, one request at a time in the order they were given, so
// the server always ends on the newest. A status the server did not take waits, the newest of each agent
// only (an older one would undo it), and goes again once the server answers.
class TStatusSender : public QObject {
public:
    explicit TStatusSender(QObject *parent) : QObject(parent) {
        m_retry.setSingleShot(true);
        connect(&m_retry, &QTimer::timeout, this, [this] { Next(); });
    }

    // Hands code over; gives its ticket for Wait.
    qint64 Send(const QString &url, const QString &loginId, const QString &password, const QString &code) {
        m_queue.append({++m_lastTicket, url, loginId, password, code});
        if (m_silent)
            KeepNewest();
        Next();
        return m_lastTicket;
    }

    // Handles events until the server has answered ticket's status, for at most the time the agent waits
    // on a request; at once while the server is known to be away (the status then waits here instead).
    void Wait(qint64 ticket) {
        const QDeadlineTimer deadline(HttpUtil::kInteractiveTimeoutMs);
        while (ticket > m_answeredUpTo && !m_silent && !deadline.hasExpired()) {
            QEventLoop loop;
            m_waiters.append(&loop);
            QTimer::singleShot(qMax<qint64>(1, deadline.remainingTime()), &loop, &QEventLoop::quit);
            loop.exec();
            m_waiters.removeOne(&loop);
        }
    }

    // Heard elsewhere (the reminder polling): the server answers again, or has stopped answering.
    void ServerAnswered(bool answered) {
        if (!answered) {
            m_silent = true;
            KeepNewest();
            Wake();
        } else {
            // Also with nothing waiting: the next status (a sign-out before exit) must be waited for again.
            m_silent = false;
            Next();
        }
    }

    bool Settled() const { return m_queue.isEmpty(); }

private:
    struct Item {
        qint64 ticket;
        QString url, loginId, password, code;
    };
    // While the server is away a retry goes out this often, like the reminder polling.
    static constexpr int kRetryMs = 5000;

    void Next() {
        if (m_sending || m_queue.isEmpty())
            return;
        m_retry.stop();
        m_sending = true;
        const Item &item = m_queue.first();
        HttpUtil::RequestLater(item.url + "/client/api/change_status.json", item.loginId, item.password,
                               {"status=" + item.code}, this,
                               [this](const JsonValue &answer) { Done(bool(answer)); });
    }

    void Done(bool answered) {
        m_sending = false;
        if (answered) {
            m_silent = false;
            m_answeredUpTo = m_queue.takeFirst().ticket;
        } else {
            m_silent = true;
            KeepNewest();
            m_retry.start(kRetryMs);
        }
        Wake();
        if (answered)
            Next();
    }

    // Latest status wins: of each agent's statuses not yet sent only the newest stays; the one on its way
    // stays too, since it may still arrive.
    void KeepNewest() {
        for (qsizetype i = m_queue.size() - 1; i >= (m_sending ? 1 : 0); --i) {
            for (qsizetype later = i + 1; later < m_queue.size(); ++later) {
                if (m_queue[later].url == m_queue[i].url && m_queue[later].loginId == m_queue[i].loginId) {
                    m_queue.removeAt(i);
                    break;
                }
            }
        }
    }

    void Wake() {
        for (QEventLoop *loop : std::as_const(m_waiters))
            loop->quit();
    }

    QList<Item> m_queue; // the first is on its way while m_sending
    bool m_sending = false;
    bool m_silent = false;
    qint64 m_lastTicket = 0;
    qint64 m_answeredUpTo = 0;
    QTimer m_retry;
    QList<QEventLoop *> m_waiters;
};

void TMainForm::ChangeStatus(const QString &code) {
    if (!FStatusSender)
        FStatusSender = new TStatusSender(this);
    const qint64 ticket = FStatusSender->Send(BaseUrl, FSystemLoginId, FSystemPassword, code);
    // The answer is not read: the window's display does not depend on it. The wrap-up's own status does
    // not hold up the countdown or what follows the end of a call.
    if (code != QLatin1String("70"))
        FStatusSender->Wait(ticket);
}

void TMainForm::StatusServerAnswered(bool answered) {
    if (!FStatusSender)
        FStatusSender = new TStatusSender(this);
    FStatusSender->ServerAnswered(answered);
}

bool TMainForm::StatusesSettled() const {
    return !FStatusSender || FStatusSender->Settled();
}

void TMainForm::ShowStatus(const QString &code) {
    int icon = -1;
    QString text;
    if (code == QLatin1String("10")) {
        icon = 0;
        text = QStringLiteral(" 空闲");
    } else if (code == QLatin1String("30")) {
        icon = 1;
        text = QStringLiteral(" 繁忙");
    } else if (code == QLatin1String("40")) {
        icon = 2;
        text = QStringLiteral(" 小休");
    } else {
        return;
    }
    StatusMainButton->setPixmap(statusIcon(icon));
    StatusMainButton->setProperty("iconIndex", icon);
    StatusTextShowLabel->setText(text);
}

void TMainForm::StartArrange(int seconds) {
    const int value = qMax(seconds, 2);
    // The new wrap-up replaces a running one before the "70" request may wait: the old countdown must
    // not end meanwhile and send its status in the middle of the new wrap-up, and a call that begins
    // meanwhile keeps the status it sets.
    const int serial = ++FArrangeSerial;
    StatusTimer->stop();
    FCurrentArrangeSeconds = value;
    FCurrentRealStatus = FCurrentShowStatus;
    StatusMainButton->setPixmap(statusIcon(3));
    StatusMainButton->setProperty("iconIndex", 3);
    StatusTextShowLabel->setText(arrangeText(value));
    // Sent without waiting; a status chosen meanwhile stops the countdown.
    if (value > 2)
        ChangeStatus(QStringLiteral("70"));
    if (serial == FArrangeSerial && !StatusTimer->isActive())
        StatusTimer->start();
}

void TMainForm::StatusTimerTimer() {
    --FCurrentArrangeSeconds;
    StatusTextShowLabel->setText(arrangeText(FCurrentArrangeSeconds));
    if (FCurrentArrangeSeconds >= 1)
        return;
    StatusTimer->stop();
    if (FCurrentShowStatus.isEmpty())
        FCurrentShowStatus = QStringLiteral("10");
    ShowStatus(FCurrentShowStatus);
    if (!FBusy)
        ChangeStatus(FCurrentShowStatus);
}

void TMainForm::ShowStatusMenu() {
    // Just below the status icon: the window's outer left edge plus the icon's left, and its outer top
    // plus the caption plus the icon's bottom plus 2.
    const QRect outer = frameGeometry();
    const int caption = geometry().top() - outer.top();
    const QPoint iconTopLeft = StatusMainButton->mapTo(this, QPoint(0, 0));
    StatusPopupMenu->popup(QPoint(outer.left() + iconTopLeft.x(),
                                  outer.top() + caption + iconTopLeft.y() + StatusMainButton->height() + 2));
}

void TMainForm::PopupIdelBtnClick() {
    chooseStatus(this, QStringLiteral("10"));
}

void TMainForm::PopupBusyBtnClick() {
    chooseStatus(this, QStringLiteral("30"));
}

void TMainForm::PopupRestBtnClick() {
    chooseStatus(this, QStringLiteral("40"));
}

// The rules of this sign-in's call list: what each call shows, the order, the count of unseen missed calls.
#include "softphone/CallHistory.h"

#include "softphone/UPhoneUtil.h"

#include <algorithm>

// Keeps the calls as entries in the order they began, each found again by the id its start
// returned. A call is opened as outgoing or incoming, may be marked connected, and is closed once;
// a call refused while busy is added already closed. Whether the connected time is valid decides
// later if a call counts as missed, how its end is worded and how long it lasted. Changes to the
// list end in the Changed callback, which runs before the mutating method returns, so a listener
// sees a new entry before the caller has its id.
int CallHistory::StartOutgoing(const QString &number, bool task, const QDateTime &now) {
    Entry entry;
    entry.id = m_nextId++;
    entry.kind = Kind::Outgoing;
    entry.number = number;
    entry.task = task;
    entry.start = now;
    entry.seen = true;
    m_entries.append(entry);
    changed();
    return entry.id;
}

int CallHistory::StartIncoming(const QString &number, const QDateTime &now) {
    Entry entry;
    entry.id = m_nextId++;
    entry.kind = Kind::Incoming;
    entry.number = number;
    entry.start = now;
    // Nothing to notice while it rings; Ended clears this if the call turns out to be missed.
    entry.seen = true;
    m_entries.append(entry);
    changed();
    return entry.id;
}

int CallHistory::AddRefusedBusy(const QString &number, const QDateTime &now) {
    Entry entry;
    entry.id = m_nextId++;
    entry.kind = Kind::RefusedBusy;
    entry.number = number;
    entry.start = now;
    entry.end = now;
    entry.ended = true;
    entry.outcome = QStringLiteral("忙线未接");
    m_entries.append(entry);
    changed();
    return entry.id;
}

// The pointer goes into m_entries, so use it before anything is appended or cleared.
CallHistory::Entry *CallHistory::find(int id) {
    for (Entry &entry : m_entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

const CallHistory::Entry *CallHistory::Find(int id) const {
    for (const Entry &entry : m_entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

bool CallHistory::IsOpen(int id) const {
    const Entry *entry = Find(id);
    return entry && !entry->ended;
}

// Only the first connection of an open call sets the time; a repeat would otherwise restart its
// duration.
void CallHistory::Connected(int id, const QDateTime &now) {
    Entry *entry = find(id);
    if (!entry || entry->ended || entry->connected.isValid())
        return;
    entry->connected = now;
    changed();
}

void CallHistory::Ended(int id, const QDateTime &now, const QString &outcome, bool rejected) {
    Entry *entry = find(id);
    // Only the first end counts: a late report of a call already ended here changes nothing.
    if (!entry || entry->ended)
        return;
    entry->ended = true;
    entry->end = now;
    entry->outcome = outcome;
    // An incoming call that never connected becomes missed and unseen, unless the caller says it
    // was rejected.
    if (entry->kind == Kind::Incoming && !entry->connected.isValid() && !rejected) {
        entry->kind = Kind::Missed;
        entry->seen = false;
    }
    changed();
}

// Picks the outcome text from how far the call got and who hung up, then leaves the closing to
// Ended, which ignores a call already closed.
void CallHistory::Finished(int id, const QDateTime &now, bool byAgent) {
    const Entry *entry = Find(id);
    if (!entry)
        return;
    if (entry->connected.isValid())
        Ended(id, now, byAgent ? QStringLiteral("已接通，坐席挂断") : QStringLiteral("已接通，对方挂断"));
    else if (entry->kind == Kind::Outgoing)
        Ended(id, now, QStringLiteral("未接通，坐席取消"));
    else if (byAgent)
        // Answered, and hung up before the call was through: not missed.
        Ended(id, now, QStringLiteral("已接听，坐席挂断"), true);
    else
        Ended(id, now, QStringLiteral("未接听，对方挂断"));
}

QList<CallHistory::Entry> CallHistory::Entries() const {
    QList<Entry> newestFirst = m_entries;
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

int CallHistory::UnseenMissed() const {
    return int(std::count_if(m_entries.cbegin(), m_entries.cend(), [](const Entry &entry) {
        return !entry.seen && (entry.kind == Kind::Missed || entry.kind == Kind::RefusedBusy);
    }));
}

// Returns early when nothing is unseen, so listeners are not called for no change.
void CallHistory::MarkSeen() {
    if (UnseenMissed() == 0)
        return;
    for (Entry &entry : m_entries)
        entry.seen = true;
    changed();
}

// m_nextId keeps counting, so a late report for a cleared call finds no entry rather than a newer
// one.
void CallHistory::Clear() {
    m_entries.clear();
    changed();
}

void CallHistory::changed() {
    if (Changed)
        Changed();
}

QString CallHistory::Party(const Entry &entry, bool hidden) {
    if (entry.number.isEmpty())
        return QStringLiteral("未知号码");
    return hidden ? PhoneUtil::DecodePhoneNumber(entry.number) : entry.number;
}

QString CallHistory::KindText(const Entry &entry) {
    QString text;
    switch (entry.kind) {
    case Kind::Outgoing:
        text = QStringLiteral("呼出");
        break;
    case Kind::Incoming:
        text = QStringLiteral("呼入");
        break;
    case Kind::Missed:
        text = QStringLiteral("未接");
        break;
    case Kind::RefusedBusy:
        text = QStringLiteral("忙线拒接");
        break;
    }
    return entry.task ? text + QStringLiteral("（任务）") : text;
}

// Talk time, not ringing time: 0 until connected, running up to now while open, then fixed at the
// end. A clock set back gives 0, not a negative value.
int CallHistory::Seconds(const Entry &entry, const QDateTime &now) {
    if (!entry.connected.isValid())
        return 0;
    const QDateTime until = entry.ended ? entry.end : now;
    return int(std::max<qint64>(0, entry.connected.secsTo(until)));
}

// Hours appear only when there are some: 65 gives 01:05, and 3725 gives 1:02:05.
QString CallHistory::DurationText(int seconds) {
    const int h = seconds / 3600;
    const int m = seconds / 60 % 60;
    const int s = seconds % 60;
    const QString ms =
        QStringLiteral("%1:%2").arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return h > 0 ? QString::number(h) + ":" + ms : ms;
}

QString CallHistory::FailureReason(int statusCode) {
    QString reason;
    switch (statusCode) {
    case 486:
    case 600:
        reason = QStringLiteral("对方忙");
        break;
    case 408:
    case 480:
        reason = QStringLiteral("无人接听");
        break;
    case 603:
        reason = QStringLiteral("对方拒接");
        break;
    case 404:
    case 484:
        reason = QStringLiteral("号码不存在");
        break;
    case 487:
        reason = QStringLiteral("坐席取消");
        break;
    case 0:
        // No answer from the SIP server at all.
        reason = QStringLiteral("网络不通");
        break;
    default:
        // 600 and 603 were matched above, so they never reach the 500-and-up test: 503 reads as a
        // network refusal, while 488 shows its number.
        reason = statusCode == 403 || statusCode >= 500 ? QStringLiteral("网络拒绝")
                                                        : QStringLiteral("呼叫失败（%1）").arg(statusCode);
    }
    return QStringLiteral("未接通，") + reason;
}

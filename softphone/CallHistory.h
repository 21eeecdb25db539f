// This sign-in's calls, newest first, for the softphone's 通话记录 tab: kept in memory only (the program
// keeps no file of customers' numbers), dropped when the agent signs in again or the program ends.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>

class CallHistory {
public:
    enum class Kind { Outgoing, Incoming, Missed, RefusedBusy };
    struct Entry {
        int id = 0;
        Kind kind = Kind::Outgoing;
        // The whole number, for the call back; windows show Party().
        QString number;
        bool task = false;
        QDateTime start;
        QDateTime connected;
        QDateTime end;
        QString outcome;
        bool ended = false;
        bool seen = false;
    };

    // A new call; its id names it in the calls below.
    int StartOutgoing(const QString &number, bool task, const QDateTime &now);
    int StartIncoming(const QString &number, const QDateTime &now);
    // A call the agent never saw ring: refused at once because the agent was busy.
    int AddRefusedBusy(const QString &number, const QDateTime &now);
    void Connected(int id, const QDateTime &now);
    // The end of a call with its outcome; an incoming call that never connected becomes a missed one
    // unless the agent refused it (rejected).
    void Ended(int id, const QDateTime &now, const QString &outcome, bool rejected = false);
    // The end of a connected call as the agent hung up or the far end did.
    void Finished(int id, const QDateTime &now, bool byAgent);
    // Whether the call is in the list and has not ended.
    bool IsOpen(int id) const;

    // Newest first.
    QList<Entry> Entries() const;
    const Entry *Find(int id) const;
    // Missed and refused-while-busy calls the agent has not looked at yet.
    int UnseenMissed() const;
    void MarkSeen();
    // A new sign-in: nothing of the previous one is kept.
    void Clear();

    // Told of every change, so a shown list follows the calls.
    std::function<void()> Changed;

    // The party as windows show it: masked while the agent's numbers are hidden.
    static QString Party(const Entry &entry, bool hidden);
    static QString KindText(const Entry &entry);
    // Seconds talked; 0 for a call that never connected.
    static int Seconds(const Entry &entry, const QDateTime &now);
    static QString DurationText(int seconds);
    // Why an outbound call did not connect, from the SIP status of its failure.
    static QString FailureReason(int statusCode);

private:
    Entry *find(int id);
    void changed();

    QList<Entry> m_entries; // oldest first
    int m_nextId = 1;
};

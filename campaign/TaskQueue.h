// The number queue of a carousel task: the buffer of fetched detail records, the numbers of the record being
// worked, and the paging state of the batch requests; no widgets, so it is tested on its own.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

class TaskQueue {
public:
    // Records asked for per batch request.
    static constexpr int BatchLimit = 5;
    // A new batch is asked for only while this many records or fewer are buffered.
    static constexpr int RefillLevel = 2;

    // One detail record of the task, as the server sent it ("id" and "phones" read as text).
    struct DetailRecord {
        QString id;
        QString phones;
    };

    // What Take hands out.
    struct Next {
        enum Kind {
            None,        // nothing is left
            Number,      // a number to dial, of record detailId
            EmptyRecord, // record detailId holds no number at all: nothing to dial, but it must be reported
        };
        Kind kind = None;
        QString phone;
        QString detailId;
    };

    // Fetched records not yet taken, in server order.
    QList<DetailRecord> FDetailList;
    // Numbers of the record taken last, still to dial; each entry is the number, "=", the record id.
    QStringList FCurrentPhone;
    // Record id of the entry handed out last.
    QString FCallDetailId;
    // Task total of the last usable batch answer.
    int FTotal = 0;
    // The entry handed out last was the last one: nothing buffered, nothing queued, and the server has no
    // more.
    bool FLastCall = false;
    // A batch answer was short: the server has no further records.
    bool FLastPage = false;

    // The ids the client holds, each followed by ",": buffered records first, then the records of queued
    // numbers; empty ids left out.
    QString HeldIds() const;
    // Whether a batch request is due: the server may have more and the buffer runs low.
    bool NeedsBatch() const;
    // Takes a successful batch answer ("code" already checked). An answer without "total" or with a "list"
    // that is missing or not an array changes nothing and gives false. Records that are not objects, have no
    // "id", repeat a record held or being worked now, or one already reported in this task are left out: a
    // record taken but never reported (the panel closed, the report or the server failed) is dialled again
    // when the server hands it out again.
    bool ApplyBatch(const nlohmann::json &answer);
    // Hands out the next number; a record with several comma-separated numbers is queued first. Empty
    // numbers are never handed out.
    Next Take();
    // Returns a number handed out by Take to the head of the queue, as if it had not been taken.
    void PutBack(const Next &next);

    // Another task: everything of the previous one is dropped.
    void NewTask();
    // The panel was hidden: the buffer is dropped (it is fetched again); queued numbers stay.
    void DropBuffer();
    // The server took the report of record id: a server that sends it again cannot make it dialled twice.
    void MarkReported(const QString &id);

private:
    QSet<QString> FReportedIds;
};

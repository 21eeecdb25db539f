// The number queue of a carousel task.
#include "campaign/TaskQueue.h"

#include "core/UJSONUtil.h"
#include "softphone/UPhoneUtil.h"

namespace {

QString EntryId(const QString &entry) {
    const int eq = entry.indexOf('=');
    return eq < 0 ? QString() : entry.mid(eq + 1);
}

bool HasMember(const nlohmann::json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

} // namespace

QString TaskQueue::HeldIds() const {
    QString ids;
    for (const DetailRecord &record : FDetailList)
        if (!record.id.isEmpty())
            ids += record.id + ",";
    for (const QString &entry : FCurrentPhone) {
        const QString id = EntryId(entry);
        if (!id.isEmpty())
            ids += id + ",";
    }
    return ids;
}

bool TaskQueue::NeedsBatch() const {
    return !FLastPage && FDetailList.size() <= RefillLevel;
}

bool TaskQueue::ApplyBatch(const nlohmann::json &answer) {
    if (!answer.is_object() || !HasMember(answer, "total"))
        return false;
    const auto list = answer.find("list");
    if (list == answer.end() || !list->is_array())
        return false;
    FTotal = JSONUtil::getInt(&answer, "total");

    QSet<QString> known = FReportedIds;
    // The record handed out last is being dialled or reported; the server does not know it is held.
    if (!FCallDetailId.isEmpty())
        known.insert(FCallDetailId);
    for (const DetailRecord &record : FDetailList)
        known.insert(record.id);
    for (const QString &entry : FCurrentPhone)
        known.insert(EntryId(entry));
    for (const nlohmann::json &item : *list) {
        if (!item.is_object())
            continue;
        // A record without an id could be neither reported nor named as held: dialling it would call the
        // customer with no trace on the server.
        const QString id = JSONUtil::getString(&item, "id");
        if (id.isEmpty() || known.contains(id))
            continue;
        known.insert(id);
        FDetailList.append({id, JSONUtil::getString(&item, "phones")});
    }
    if (list->size() < std::size_t(BatchLimit))
        FLastPage = true;
    return true;
}

TaskQueue::Next TaskQueue::Take() {
    if (FCurrentPhone.isEmpty() && !FDetailList.isEmpty()) {
        const DetailRecord record = FDetailList.takeFirst();
        // A comma in first place does not split: such a text is one number, commas and all.
        const QStringList pieces = record.phones.indexOf(',') >= 1 ? PhoneUtil::Split(record.phones, ",")
                                                                   : QStringList{record.phones};
        for (const QString &piece : pieces)
            if (!piece.isEmpty())
                FCurrentPhone.append(piece + "=" + record.id);
        if (FCurrentPhone.isEmpty()) {
            FCallDetailId = record.id;
            FLastCall = FDetailList.isEmpty() && FLastPage;
            return {Next::EmptyRecord, QString(), record.id};
        }
    }
    if (FCurrentPhone.isEmpty())
        return {};
    const QString entry = FCurrentPhone.takeFirst();
    const int eq = entry.indexOf('=');
    const QString phone = eq < 0 ? entry : entry.left(eq);
    FCallDetailId = EntryId(entry);
    // Only a server that said it has no more makes this the last number; after a failed batch request it
    // may still have some, and the next request asks again.
    if (FDetailList.isEmpty() && FCurrentPhone.isEmpty() && FLastPage)
        FLastCall = true;
    return {Next::Number, phone, FCallDetailId};
}

void TaskQueue::PutBack(const Next &next) {
    if (next.kind != Next::Number)
        return;
    FCurrentPhone.prepend(next.phone + "=" + next.detailId);
    FLastCall = false;
}

void TaskQueue::NewTask() {
    FDetailList.clear();
    FCurrentPhone.clear();
    FCallDetailId.clear();
    FTotal = 0;
    FLastCall = false;
    FLastPage = false;
    FReportedIds.clear();
}

void TaskQueue::DropBuffer() {
    FDetailList.clear();
    FTotal = 0;
    FCallDetailId.clear();
}

void TaskQueue::MarkReported(const QString &id) {
    if (!id.isEmpty())
        FReportedIds.insert(id);
}

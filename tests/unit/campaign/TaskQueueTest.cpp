// The number queue of a carousel task, without a window: held ids, batch paging, bad batch answers and the
// hand-out of numbers.
#include "campaign/TaskQueue.h"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using Next = TaskQueue::Next;

// The total is passed apart from the list, so a test can claim more records than the batch
// carries.
json Batch(int total, json list) {
    return json{{"code", 0}, {"total", total}, {"list", std::move(list)}};
}

// Ids and phones are always strings here; tests that need a numeric or missing field push such a
// record onto the list themselves.
json Records(std::initializer_list<std::pair<const char *, const char *>> records) {
    // Starting from an explicit array keeps an empty list an array, where a default json would be
    // null.
    json list = json::array();
    for (const auto &[id, phones] : records)
        list.push_back({{"id", id}, {"phones", phones}, {"taskId", "17"}});
    return list;
}

// Takes until the queue reports None, so it empties the queue and also moves its current record id
// on. A record without a usable number shows as "(none)@id".
QStringList Drain(TaskQueue &queue) {
    QStringList out;
    for (Next next = queue.Take(); next.kind != Next::None; next = queue.Take())
        out << (next.kind == Next::Number ? next.phone : QStringLiteral("(none)")) + "@" + next.detailId;
    return out;
}

TEST(TaskQueueTest, HeldIdsNameBufferedRecordsThenQueuedNumbers) {
    TaskQueue queue;
    EXPECT_EQ(queue.HeldIds(), "");
    queue.FDetailList = {{"7", "1"}, {"9", "2"}};
    // A queued number is stored as "number=record id"; HeldIds takes only the id behind the "=".
    queue.FCurrentPhone = {"13600000001=12"};
    EXPECT_EQ(queue.HeldIds(), "7,9,12,");
    // Empty ids are left out; each queued number names its record.
    queue.FDetailList.append(TaskQueue::DetailRecord{"", "3"});
    // Record 12 now has two numbers queued, and its id is listed twice because HeldIds does not
    // merge repeats.
    queue.FCurrentPhone.append("13600000002=12");
    EXPECT_EQ(queue.HeldIds(), "7,9,12,12,");
}

TEST(TaskQueueTest, ShortBatchIsTheLastPage) {
    struct Case {
        int records;
        bool lastPage;
    };
    // A full page is five records. The total stays 12 in all three cases, so the verdict rests on
    // the batch size alone, not on the total.
    for (const Case c : {Case{5, false}, Case{4, true}, Case{0, true}}) {
        TaskQueue queue;
        json list = json::array();
        for (int i = 0; i < c.records; ++i)
            list.push_back({{"id", std::to_string(100 + i)}, {"phones", "1360000000" + std::to_string(i)}});
        ASSERT_TRUE(queue.ApplyBatch(Batch(12, list)));
        EXPECT_EQ(queue.FLastPage, c.lastPage) << c.records << " records";
        EXPECT_EQ(queue.FDetailList.size(), c.records);
        EXPECT_EQ(queue.FTotal, 12);
    }
}

TEST(TaskQueueTest, BatchIsAskedForOnlyWhileTwoOrFewerAreBuffered) {
    TaskQueue queue;
    EXPECT_TRUE(queue.NeedsBatch());
    // Each record holds a single number, so every Take uses up one whole record: 5 buffered become
    // 3 after two calls and 2 after the third.
    ASSERT_TRUE(
        queue.ApplyBatch(Batch(8, Records({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}}))));
    queue.Take();
    queue.Take();
    EXPECT_FALSE(queue.NeedsBatch()) << "3 buffered";
    queue.Take();
    EXPECT_TRUE(queue.NeedsBatch()) << "2 buffered";
    queue.FLastPage = true;
    EXPECT_FALSE(queue.NeedsBatch()) << "the server has no more";
}

TEST(TaskQueueTest, UnusableAnswersChangeNothing) {
    // nlohmann::json turns a braced list of string-led pairs into an object, which is how "list
    // not an array" gets an object where an array is due.
    const std::vector<std::pair<const char *, json>> answers = {
        {"no list", json{{"code", 0}, {"total", 9}}},
        {"no total", json{{"code", 0}, {"list", Records({{"8", "x"}})}}},
        {"null total", json{{"code", 0}, {"total", nullptr}, {"list", Records({{"8", "x"}})}}},
        {"list not an array", json{{"code", 0}, {"total", 9}, {"list", {{"id", "8"}, {"phones", "x"}}}}},
        {"list a string", json{{"code", 0}, {"total", 9}, {"list", "8,9"}}},
        {"not an object", json::array({1, 2})},
    };
    for (const auto &[name, answer] : answers) {
        TaskQueue queue;
        // The queue starts with values that differ from those in the answers, so an answer applied
        // halfway before being refused would show.
        queue.FTotal = 3;
        queue.FDetailList = {{"1", "a"}};
        EXPECT_FALSE(queue.ApplyBatch(answer)) << name;
        EXPECT_EQ(queue.FTotal, 3) << name;
        EXPECT_EQ(queue.FDetailList.size(), 1) << name;
        EXPECT_FALSE(queue.FLastPage) << name;
    }
}

TEST(TaskQueueTest, RecordsWithoutIdAndRepeatedRecordsAreLeftOut) {
    TaskQueue queue;
    queue.FCurrentPhone = {"13600000001=4"};
    // Of the eight entries sent, 1, 6 and 7 stay. The second 1 repeats a buffered record, 4 still
    // has a number queued, and the others have no usable id. Record 7 lacks only its phones and is
    // kept with an empty text. Eight sent is a full page, although three are kept.
    json list = Records({{"1", "a"}, {"1", "a-again"}, {"", "no-id"}, {"4", "queued"}});
    list.push_back({{"phones", "missing-id"}});
    list.push_back("not a record");
    list.push_back({{"id", 6}, {"phones", 13600000006LL}});
    list.push_back({{"id", "7"}});
    ASSERT_TRUE(queue.ApplyBatch(Batch(8, list)));
    ASSERT_EQ(queue.FDetailList.size(), 3);
    EXPECT_EQ(queue.FDetailList[0].phones, "a");
    EXPECT_EQ(queue.FDetailList[1].id, "6") << "numbers are read as text";
    EXPECT_EQ(queue.FDetailList[1].phones, "13600000006");
    EXPECT_EQ(queue.FDetailList[2].phones, "");
    EXPECT_FALSE(queue.FLastPage) << "the page is judged by what the server sent";

    // A record taken before is not taken again when a server sends it once more.
    queue.FCurrentPhone.clear();
    // With the queued number cleared, this Take removes record 1 and leaves 6 and 7. The next
    // batch then adds only 9, behind them.
    queue.Take();
    ASSERT_TRUE(queue.ApplyBatch(Batch(8, Records({{"1", "a"}, {"9", "b"}}))));
    ASSERT_EQ(queue.FDetailList.size(), 3);
    EXPECT_EQ(queue.FDetailList[2].id, "9");
}

TEST(TaskQueueTest, NumbersOfOneRecordComeOneAfterAnotherWithItsId) {
    TaskQueue queue;
    // Record 1 is split at its comma, record 2 comes out whole with its leading comma, record 3
    // loses its empty pieces, and record 4 still yields one entry without a number, so its id is
    // not skipped.
    ASSERT_TRUE(queue.ApplyBatch(Batch(5, Records({{"1", "13600000001,13600000002"},
                                                   {"2", ",13600000003"},
                                                   {"3", "13600000004,,13600000005,"},
                                                   {"4", ""}}))));
    EXPECT_EQ(Drain(queue), (QStringList{"13600000001@1", "13600000002@1", ",13600000003@2", "13600000004@3",
                                         "13600000005@3", "(none)@4"}));
    // The closing Take that finds nothing leaves the id of the last record in place.
    EXPECT_EQ(queue.FCallDetailId, "4");
}

TEST(TaskQueueTest, LastCallNeedsTheServerToHaveNoMore) {
    TaskQueue queue;
    // Two records make a short page, so FLastPage is set at once; FLastCall must still wait until
    // neither a buffered record nor a queued number remains.
    ASSERT_TRUE(
        queue.ApplyBatch(Batch(2, Records({{"1", "13600000001"}, {"2", "13600000002,13600000003"}}))));
    ASSERT_TRUE(queue.FLastPage);
    EXPECT_EQ(queue.Take().phone, "13600000001");
    EXPECT_EQ(queue.Take().phone, "13600000002");
    EXPECT_FALSE(queue.FLastCall) << "a number of the record is still queued";
    EXPECT_EQ(queue.Take().phone, "13600000003");
    EXPECT_TRUE(queue.FLastCall);

    // After a failed batch request the server may still have records: the number is not the last.
    TaskQueue unsure;
    // Filling the buffer directly bypasses ApplyBatch, so FLastPage keeps its initial false.
    unsure.FDetailList = {{"5", "13600000005"}};
    EXPECT_EQ(unsure.Take().phone, "13600000005");
    EXPECT_FALSE(unsure.FLastCall);
    EXPECT_EQ(unsure.Take().kind, Next::None);
}

TEST(TaskQueueTest, PutBackReturnsTheNumberToTheHead) {
    TaskQueue queue;
    ASSERT_TRUE(queue.ApplyBatch(Batch(1, Records({{"1", "13600000001"}}))));
    const Next next = queue.Take();
    ASSERT_TRUE(queue.FLastCall);
    // The number counts as held again and is handed out exactly once more, so the last-call mark
    // must be withdrawn until then.
    queue.PutBack(next);
    EXPECT_FALSE(queue.FLastCall);
    EXPECT_EQ(queue.HeldIds(), "1,");
    EXPECT_EQ(Drain(queue), QStringList{"13600000001@1"});
}

TEST(TaskQueueTest, HideKeepsQueuedNumbersAndNewTaskDropsThem) {
    TaskQueue queue;
    ASSERT_TRUE(
        queue.ApplyBatch(Batch(6, Records({{"1", "13600000001,13600000002"}, {"2", "13600000003"}}))));
    queue.Take();
    // After one Take, 13600000002 of record 1 is queued and record 2 is buffered. Dropping the
    // buffer loses record 2 but keeps the queued number, hence "1,".
    queue.DropBuffer();
    EXPECT_EQ(queue.FTotal, 0);
    EXPECT_EQ(queue.FCallDetailId, "");
    EXPECT_EQ(queue.HeldIds(), "1,");
    EXPECT_TRUE(queue.FLastPage);
    // Besides the queued numbers, this forgets the last-page mark and the ids already taken;
    // otherwise record 1 would be refused below as a repeat.
    queue.NewTask();
    EXPECT_EQ(queue.HeldIds(), "");
    EXPECT_FALSE(queue.FLastPage);
    // Records taken in the previous task may come again in the new one.
    ASSERT_TRUE(queue.ApplyBatch(Batch(1, Records({{"1", "13600000009"}}))));
    EXPECT_EQ(queue.FDetailList.size(), 1);
}

} // namespace

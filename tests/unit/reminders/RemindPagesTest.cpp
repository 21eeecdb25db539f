// The reminder window's rules without a window: paging, key defaults and conversions, texts and id lists.
#include "reminders/RemindPages.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Checks the pure functions behind the reminder window, which take JSON or plain values and return
// text or paging data, so neither a window nor a server is needed. PageFor turns a wanted page and
// a count into the page shown, the button states and the label. ReadMessage and IgnoreAllIds must
// accept JSON of any shape, because the server's answer reaches them unchecked.
struct PagingCase {
    int page;
    int count;
    int shown;
    bool prev;
    bool next;
    const char *label;
};

TEST(RemindPages, PagingClampsThePositionAndEnablesOnlyButtonsThatLeadSomewhere) {
    const PagingCase cases[] = {
        {1, 1, 1, false, false, "1 / 1"}, // a single message: nowhere to go
        {1, 3, 1, false, true, "1 / 3"},  {2, 3, 2, true, true, "2 / 3"},
        {3, 3, 3, true, false, "3 / 3"},  // the last page
        {4, 3, 3, true, false, "3 / 3"},  // past the end: the new last one (after a removal)
        {0, 3, 1, false, true, "1 / 3"},  // 0 means the first
        {-2, 3, 1, false, true, "1 / 3"}, // below the first as well
        {2, 0, 1, false, false, "1 / 0"}, // nothing held
    };
    for (const PagingCase &c : cases) {
        const RemindPages::Paging p = RemindPages::PageFor(c.page, c.count);
        SCOPED_TRACE(testing::Message() << "page " << c.page << " of " << c.count);
        // The page is clamped first and the buttons follow from the result: 4 of 3 becomes 3, so
        // "previous" is on and "next" is off. With a count of 0 the page stays 1, not 0.
        EXPECT_EQ(p.page, c.shown);
        EXPECT_EQ(p.prevEnabled, c.prev);
        EXPECT_EQ(p.nextEnabled, c.next);
        EXPECT_EQ(p.label, QString::fromUtf8(c.label));
    }
}

TEST(RemindPages, MissingKeysTakeTheirDefaults) {
    // Values that are not objects are read like an object without keys instead of throwing, so one
    // odd entry cannot break a batch.
    for (const json &message : {json::object(), json(nullptr), json("text"), json(42), json::array({1, 2})}) {
        SCOPED_TRACE(message.dump());
        const RemindPages::Message m = RemindPages::ReadMessage(message);
        EXPECT_EQ(m.id, "0");
        EXPECT_EQ(m.title, "提醒消息");
        EXPECT_EQ(m.content, "无内容显示。");
        EXPECT_EQ(m.phone, "");
        EXPECT_EQ(m.linkUrl, "");
        EXPECT_EQ(m.pushTime, "刚刚");
    }
}

TEST(RemindPages, PresentKeysAreReadAsTextWhateverTheirJsonType) {
    const RemindPages::Message m = RemindPages::ReadMessage({{"srmId", 31},
                                                             {"srmTitle", "回访"},
                                                             {"srmContent", true},
                                                             {"srmPhone", 13800138000LL},
                                                             {"srmLinkUrl", nullptr},
                                                             {"srmPushTime_", json::array({"x"})}});
    EXPECT_EQ(m.id, "31");
    EXPECT_EQ(m.title, "回访");
    EXPECT_EQ(m.content, "true");
    EXPECT_EQ(m.phone, "13800138000");
    EXPECT_EQ(m.linkUrl, ""); // null is present but empty: no link
    EXPECT_EQ(m.pushTime, "[\"x\"]");
}

TEST(RemindPages, PhonePlaceholderIsReplacedEverywhereAndMarkupStaysText) {
    EXPECT_EQ(RemindPages::ContentText("回拨 {phone}，再拨 {phone}", "138****8000"),
              "回拨 138****8000，再拨 138****8000");
    EXPECT_EQ(RemindPages::ContentText("回拨 {phone}。", ""), "回拨 。");
    EXPECT_EQ(RemindPages::ContentText("<b>{phone}</b>", "1"), "<b>1</b>");
    // The match is exact: another letter case or a missing brace leaves the text as it is.
    EXPECT_EQ(RemindPages::ContentText("{Phone} {phone", "1"), "{Phone} {phone");
    EXPECT_EQ(RemindPages::PushTimeText("刚刚"), "提醒时间：刚刚");
}

TEST(RemindPages, IgnoreAllListsEveryIdWithATrailingComma) {
    // An entry without srmId adds the default id "0" and is not skipped, so the list has one id
    // for each entry.
    EXPECT_EQ(RemindPages::IgnoreAllIds(json::array({{{"srmId", "31"}}, {{"srmId", 32}}, json::object()})),
              "31,32,0,");
    EXPECT_EQ(RemindPages::IgnoreAllIds(json::array({"not a message"})), "0,");
    EXPECT_EQ(RemindPages::IgnoreAllIds(json::array()), "");
    // A single message outside an array is not taken as a list of one; the result is empty
    // although it has an id.
    EXPECT_EQ(RemindPages::IgnoreAllIds(json::object({{"srmId", "31"}})), "");
}

} // namespace

// The reminder window's rules without the window: paging, the message keys with their defaults, the
// displayed text and the id list of "ignore all".
#pragma once

#include <QString>
#include <nlohmann/json.hpp>

namespace RemindPages {

// What the paging bar shows for a requested position among count messages.
struct Paging {
    int page = 1;             // the position actually shown, from 1
    bool prevEnabled = false; // PrvePageButton
    bool nextEnabled = false; // NextPageButton
    QString label;            // "page / count"
};

// Clamps page to the last message and anything below 1 to 1, then enables the buttons that lead somewhere.
Paging PageFor(int page, int count);

// One message's keys as the window reads them, each with its default when missing.
struct Message {
    QString id;       // "srmId", default "0"
    QString title;    // "srmTitle", default "提醒消息"
    QString content;  // "srmContent", default "无内容显示。"
    QString phone;    // "srmPhone", default empty
    QString linkUrl;  // "srmLinkUrl", default empty
    QString pushTime; // "srmPushTime_", default "刚刚"
};

// Reads a message object; anything that is not an object reads as a message with every key missing.
Message ReadMessage(const nlohmann::json &message);

// The text shown for content: every "{phone}" replaced by shownPhone (the masked number when numbers are
// hidden, empty when the message has none).
QString ContentText(const QString &content, const QString &shownPhone);

// "提醒时间：" followed by the push time.
QString PushTimeText(const QString &pushTime);

// The ids of every message of list (an array), in order, each followed by ",": "31,32,0,".
QString IgnoreAllIds(const nlohmann::json &list);

} // namespace RemindPages

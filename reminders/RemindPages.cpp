// Paging, message keys and id lists of the reminder window, as plain functions.
#include "reminders/RemindPages.h"

#include "core/UJSONUtil.h"

namespace RemindPages {

Paging PageFor(int page, int count) {
    Paging p;
    // The upper bound goes first so that an empty list still ends on page 1: count 0 turns page 1
    // into 0, and the next check lifts it back. The caller sees page 1 above count 0 and reads no
    // message. After the last of three messages is taken, page 3 of 2 becomes 2.
    if (page > count)
        page = count;
    if (page < 1)
        page = 1;
    p.page = page;
    if (count < 2) {
        p.prevEnabled = false;
        p.nextEnabled = false;
    } else if (page <= 1) {
        p.prevEnabled = false;
        p.nextEnabled = true;
    } else if (page < count) {
        p.prevEnabled = true;
        p.nextEnabled = true;
    } else {
        p.prevEnabled = true;
        p.nextEnabled = false;
    }
    p.label = QString::number(page) + " / " + QString::number(count);
    return p;
}

Message ReadMessage(const nlohmann::json &message) {
    Message m;
    m.id = JSONUtil::getStringOrDefault(&message, QStringLiteral("srmId"), QStringLiteral("0"));
    m.title = JSONUtil::getStringOrDefault(&message, QStringLiteral("srmTitle"), QStringLiteral("提醒消息"));
    m.content =
        JSONUtil::getStringOrDefault(&message, QStringLiteral("srmContent"), QStringLiteral("无内容显示。"));
    // Phone and link get no placeholder text, because the window hides the call and link buttons
    // when these are empty.
    m.phone = JSONUtil::getString(&message, QStringLiteral("srmPhone"));
    m.linkUrl = JSONUtil::getString(&message, QStringLiteral("srmLinkUrl"));
    m.pushTime =
        JSONUtil::getStringOrDefault(&message, QStringLiteral("srmPushTime_"), QStringLiteral("刚刚"));
    return m;
}

QString ContentText(const QString &content, const QString &shownPhone) {
    QString text = content;
    // Every occurrence is replaced; an empty number simply removes the placeholder.
    text.replace(QStringLiteral("{phone}"), shownPhone);
    return text;
}

QString PushTimeText(const QString &pushTime) {
    return QStringLiteral("提醒时间：") + pushTime;
}

QString IgnoreAllIds(const nlohmann::json &list) {
    QString ids;
    if (!list.is_array())
        return ids;
    // Each id is followed by a comma, the last one too: ids 5 and 7 give "5,7,". A message without
    // an id adds "0,".
    for (const nlohmann::json &message : list)
        ids += ReadMessage(message).id + ",";
    return ids;
}

} // namespace RemindPages

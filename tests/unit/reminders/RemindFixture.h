// The reminder tests' fixture: a signed-in agent whose polling ticks are driven by the test, and the
// reminder exchanges the server saw.
#pragma once

#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "reminders/FRemind.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"

#include <QStringList>
#include <nlohmann/json.hpp>
#include <ostream>

// Readable test messages for texts and text lists.
inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace quortest {

class RemindFixture : public quortest::AppFixture {
protected:
    RemindFixture() { serverOptions.data.reminders.clear(); }

    // Signs the agent in and stops the polling timer, so that only the test's own ticks poll; what happened
    // during the login is forgotten.
    void SignIn(const QString &loginId = "1001") {
        ASSERT_TRUE(login(loginId));
        finishWrapUp();
        ctrlForm->StopRemindPolling();
        server->clearRequests();
        boxes.clear();
    }

    void Tick() { ctrlForm->RemindTimerTimer(); }

    // The reminder exchanges since the last clear, in order: "query_waterline", "query_remind_message 15",
    // "recive_waterline 15", "read_message 31,32, 2".
    QStringList Exchanges() const {
        QStringList out;
        for (const auto &r : server->requests()) {
            const QString path = QString::fromStdString(r.path);
            const QString name = path.section('/', -1).section('.', 0, 0);
            const auto field = [&r](const char *n) { return QString::fromStdString(r.field(n)); };
            if (name == "query_waterline")
                out << name;
            else if (name == "query_remind_message" || name == "recive_waterline")
                out << name + " " + field("wl");
            else if (name == "read_message")
                out << name + " " + field("messageIds") + " " + field("type");
        }
        return out;
    }

    // The first waterline answers are the given mark; later ones come from the server's own reminders.
    void ScriptWaterLine(const std::string &wl, int count = 1) {
        server->scriptAnswer("/client/api/query_waterline.json", {{"code", 0}, {"wl", wl}}, count);
    }

    static JsonValue Batch(const nlohmann::json &list) {
        return std::make_shared<const nlohmann::json>(list);
    }
};

} // namespace quortest

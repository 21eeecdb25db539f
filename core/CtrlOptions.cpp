// The hub's store of the agent's options: loaded and created at login, saved from the settings dialog.
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "softphone/FMain.h"

#include <QDateTime>
#include <QPair>
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace {

// The nine options and their defaults; the order decides the ids of created rows.
QList<QPair<QString, QString>> defaultOptions() {
    return {{"base.ring.sound", "100"},
            {"base.talk.sound", "100"},
            {"base.macor.sound", "100"},
            {"base.callout.bomb.screen", "1"},
            {"base.callin.bomb.screen", "1"},
            {"base.auto.answer", "0"},
            {"base.ring.timeout", "20"},
            {"base.ring.spc.unicom.timeout", "5"},
            {"base.ring.spc.telecom.timeout", "5"}};
}

// The agent's sound devices (empty: the system's defaults), the ring on the headset too and the call
// shortcuts as system-wide hotkeys (off). They get a row only once the agent first saves them, so a first
// login still creates the nine rows above.
QList<QPair<QString, QString>> deviceOptions() {
    return {{"base.headset.device", ""},
            {"base.microphone.device", ""},
            {"base.ring.device", ""},
            {"base.ring.headset", "0"},
            {"base.global.keys", "0"}};
}

bool isDeviceOption(const QString &key) {
    for (const auto &[deviceKey, value] : deviceOptions())
        if (deviceKey == key)
            return true;
    return false;
}

// Local wall-clock seconds with no time-zone conversion, truncated to 32 bits: the base of new row ids.
qint32 clockIdBase() {
    const QDateTime now = QDateTime::currentDateTime();
    return qint32(QDateTime(now.date(), now.time(), Qt::UTC).toSecsSinceEpoch());
}

} // namespace

QStringList TCtrlForm::DefaultOptionSetList() {
    QStringList lines;
    for (const auto &[key, value] : defaultOptions())
        lines << key + "=" + value;
    return lines;
}

void TCtrlForm::IntializeOptionSet(const QString &loginId) {
    // No device choice of the previous agent stays in force for this one.
    for (const auto &[key, value] : deviceOptions())
        MainForm->SetOptionSet(key, value);
    const QList<QPair<QString, QString>> defaults = defaultOptions();
    QList<QPair<QString, QString>> missing = defaults;
    // A query that fails (also one whose stepping fails: a file locked by another program) gives no
    // stored value: the defaults apply for this login, and nothing is created, so no stored choice is
    // shadowed by a second row.
    std::optional<QList<QPair<QString, QString>>> stored;
    if (FDB) {
        try {
            const std::unique_ptr<DBQuery> query =
                FDB->Query(QStringLiteral("select [key], [value] from user_options where loginId = ?"),
                           DBBindings{loginId});
            QList<QPair<QString, QString>> rows;
            while (query->Next())
                rows.append({query->FieldAsString(0), query->FieldAsString(1)});
            if (!query->Failed())
                stored = rows;
        } catch (const DBError &) {
        }
    }
    if (!stored) {
        for (const auto &[key, value] : defaults)
            MainForm->SetOptionSet(key, value);
        return;
    }

    for (const auto &[key, value] : std::as_const(*stored)) {
        missing.removeIf([&key = key](const QPair<QString, QString> &entry) { return entry.first == key; });
        // A stored value the option cannot take (a volume that is no number) gives way to its default
        // alone; the other options keep theirs.
        if (!MainForm->SetOptionSet(key, value))
            for (const auto &[defaultKey, defaultValue] : defaults)
                if (defaultKey == key)
                    MainForm->SetOptionSet(key, defaultValue);
    }

    // Ids come from the clock, so another user's rows (or a clock set back) may already hold one; the next
    // free id is taken then, so that every option is stored and applied. A row that cannot be written
    // (read-only or full disk) is still applied for this run.
    qint64 id = qint64(clockIdBase()) + 1;
    for (const auto &[key, value] : std::as_const(missing)) {
        try {
            for (;;) {
                const std::unique_ptr<DBQuery> taken =
                    FDB->Query(QStringLiteral("select 1 from user_options where id = ?"), DBBindings{id});
                if (!taken->Next())
                    break;
                ++id;
            }
            FDB->ExecSql(
                QStringLiteral("insert into user_options(id, loginId, [key], [value]) values(?, ?, ?, ?)"),
                DBBindings{id, loginId, key, value});
            ++id;
        } catch (const DBError &) {
        }
        MainForm->SetOptionSet(key, value);
    }
}

QStringList TCtrlForm::QueryOptionSetList() {
    QStringList lines;
    if (!FDB || !FUser)
        return lines;
    try {
        const std::unique_ptr<DBQuery> query =
            FDB->Query(QStringLiteral("select [key], [value] from user_options where loginId = ?"),
                       DBBindings{FUser->GetLoginId()});
        while (query->Next())
            lines << query->FieldAsString(0) + "=" + query->FieldAsString(1);
        // A read that broke off half way gives nothing rather than some of the options.
        if (query->Failed())
            lines.clear();
    } catch (const DBError &) {
        lines.clear();
    }
    return lines;
}

void TCtrlForm::SaveOptionSet(const QString &key, const QString &value) {
    MainForm->SetOptionSet(key, value);
    try {
        if (!FDB || !FUser)
            throw DBError(QStringLiteral("no database or no signed-in user"));
        FDB->ExecSql(QStringLiteral("update user_options set [value] = ? where [key] = ? and loginId = ?"),
                     DBBindings{value, key, FUser->GetLoginId()});
        if (isDeviceOption(key)) {
            const std::unique_ptr<DBQuery> present =
                FDB->Query(QStringLiteral("select 1 from user_options where [key] = ? and loginId = ?"),
                           DBBindings{key, FUser->GetLoginId()});
            if (!present->Next()) {
                // Past every id in use (a later login's clock-made ids step over it).
                const qint64 id =
                    std::max<qint64>(FDB->QueryLong(QStringLiteral("select max(id) from user_options")),
                                     clockIdBase()) +
                    1;
                FDB->ExecSql(QStringLiteral(
                                 "insert into user_options(id, loginId, [key], [value]) values(?, ?, ?, ?)"),
                             DBBindings{id, FUser->GetLoginId(), key, value});
            }
        }
    } catch (const std::exception &) {
        Dialogs::ShowMessage(QStringLiteral("保存系统设置失败！"));
    }
}

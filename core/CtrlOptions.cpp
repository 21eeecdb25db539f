// The hub's store of the agent's options: loaded and created at login, saved from the settings dialog.
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "softphone/FMain.h"

#include <QDateTime>
#include <QPair>
#include <exception>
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

// Local wall-clock seconds with no time-zone conversion, truncated to 32 bits: the base of new row ids.
qint32 clockIdBase() {
    const QDateTime now = QDateTime::currentDateTime();
    return qint32(QDateTime(now.date(), now.time(), Qt::UTC).toSecsSinceEpoch());
}

} // namespace

void TCtrlForm::IntializeOptionSet(const QString &loginId) {
    QList<QPair<QString, QString>> missing = defaultOptions();
    if (!FDB)
        return;
    // A query that fails (also one whose stepping fails: a file locked by another program) counts as no
    // result: nothing is applied or created, so no stored choice is shadowed by a second row.
    QList<QPair<QString, QString>> stored;
    try {
        const std::unique_ptr<DBQuery> query = FDB->Query(
            QStringLiteral("select [key], [value] from user_options where loginId = ?"), DBBindings{loginId});
        while (query->Next())
            stored.append({query->FieldAsString(0), query->FieldAsString(1)});
        if (query->Failed())
            return;
    } catch (const DBError &) {
        return;
    }

    for (const auto &[key, value] : std::as_const(stored)) {
        missing.removeIf([&key = key](const QPair<QString, QString> &entry) { return entry.first == key; });
        MainForm->SetOptionSet(key, value);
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
    } catch (const std::exception &) {
        Dialogs::ShowMessage(QStringLiteral("保存系统设置失败！"));
    }
}

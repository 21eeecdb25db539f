// The reminder window: the agent's reminder messages, one page at a time, with read, ignore and call back.
#pragma once

#include "core/UJSONUtil.h"
#include "ui_FRemind.h"

#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>
#include <optional>

class CornerPlacement;

class TRemindForm : public QWidget, public Ui::TRemindForm {
    Q_OBJECT

public:
    explicit TRemindForm(QWidget *parent = nullptr);
    ~TRemindForm() override;
    // Replaces the held messages with msg (a JSON array of message objects, may be absent) and shows the
    // window.
    void ShowRemindMessage(const JsonValue &msg);
    // Displays the message at position page (from 1), clamped to the held messages.
    void ShowCurrentMessage(int page);

    void PrvePageButtonClick();
    void NextPageButtonClick();
    void ReadButtonClick();
    void IgnoreButtonClick();
    void CallButtonClick();
    void IgnoreAllButtonClick();
    // Opens the message's link in the system browser (web links only).
    void InfoButtonClick();

    // What the window holds, for its users and tests.
    int PageSize() const { return FPageSize; }
    int PageNo() const { return FPageNo; }
    // Number of messages held; 0 when no list is held.
    int HeldCount() const;
    bool HoldsList() const { return FMessageList.has_value(); }
    QString CrtPhone() const { return FCrtPhone; }
    QString CrtLinkUrl() const { return FCrtLinkUrl; }
    QString CrtMsgId() const { return FCrtMsgId; }
    // The full title of the message shown (the band may show it shortened).
    QString CurrentTitle() const { return FCrtTitle; }

    // Longest text put into the window; a message longer than this shows its beginning.
    static constexpr int MaxContentChars = 20000;

protected:
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    // Takes the message shown out of the list, then shows its successor or hides the window when none is
    // left; gives the message's id. Done before the report, so that whatever runs while the report waits
    // sees the list without it.
    std::optional<QString> TakeCurrentMessage();
    void ReportCurrent(const QString &rtype);
    void SetTitle(const QString &title);
    // Keeps the window's frame in the bottom-right corner of the work area from each fresh show.
    CornerPlacement *FCorner = nullptr;

    int FPageSize = 0;
    int FPageNo = 0;
    std::optional<nlohmann::json> FMessageList;
    QString FCrtPhone;
    QString FCrtLinkUrl;
    QString FCrtMsgId;
    QString FCrtTitle;
};

extern TRemindForm *RemindForm;

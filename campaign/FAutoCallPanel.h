// The carousel task panel: dials a task's numbers one after another, shows each customer page, reports
// results.
#pragma once

#include <QWidget>

class TAutoCallPanel : public QWidget {
    Q_OBJECT

public:
    explicit TAutoCallPanel(QWidget *parent = nullptr);
    ~TAutoCallPanel() override;

    void ShowPanel(const QString &id, const QString &BaseUrl, const QString &SystemLoginId,
                   const QString &SystemPassword);
    // Notices from the softphone about the call on its main line.
    void OnRingStart(int statusCode);
    void OnTalkStart();
    void OnEndCall(bool isTalked);
    void SetCallStatusCaption(const QString &caption);
    void SetPhoneIsp(const QString &isp);
    // Options.
    void SetRingTimeout(int timeout);
    void SetTelecomSpcTime(int time);
    void SetUnicomSpcTime(int time);
};

extern TAutoCallPanel *AutoCallPanel;

// The settings dialog: the agent's nine options, read from and saved to the options store.
#pragma once

#include "ui_FOptionSet.h"

#include <QStringList>
#include <QWidget>
#include <functional>

class QLineEdit;

class TOptionSetForm : public QWidget, public Ui::TOptionSetForm {
    Q_OBJECT

public:
    explicit TOptionSetForm(QWidget *parent = nullptr);
    ~TOptionSetForm() override;

    void CallOutCheckBoxLabelClick();
    void CallInCheckBoxLabelClick();
    void AutoAnswerCheckboxLabelClick();
    void BaseSetSaveBtnClick();
    void BaseSetCloseBtnClick();

    // Names of the first output and the first input sound device (empty text when there is none).
    // Replaceable so tests need no sound card.
    static std::function<QStringList()> SoundDeviceNames;

protected:
    void showEvent(QShowEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void FormCreate();
    void FormShow();
    void ShowOptionSet(const QString &key, const QString &value);
    // Reads a seconds field held to low..high, correcting the field; false (after the error box) when the
    // field holds no whole number.
    bool ReadSeconds(QLineEdit *edit, int low, int high, int *seconds);

    bool IsInitData = false;
};

extern TOptionSetForm *OptionSetForm;

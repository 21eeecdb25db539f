// The settings dialog: the agent's nine options, read from and saved to the options store.
#pragma once

#include <QWidget>

class TOptionSetForm : public QWidget {
    Q_OBJECT

public:
    explicit TOptionSetForm(QWidget *parent = nullptr);
    ~TOptionSetForm() override;
};

extern TOptionSetForm *OptionSetForm;

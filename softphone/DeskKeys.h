// The call shortcuts as the buttons of every call window show them, and the buttons' names for screen
// readers (MainDesk.cpp).
#pragma once

#include <QHash>
#include <QString>

class QWidget;

// Puts tips (object name -> tooltip) on window's buttons, and gives every button of it without one an
// accessible name: its text, else the first word of its tooltip.
void DescribeButtons(QWidget *window, const QHash<QString, QString> &tips);
// The call buttons' tooltips with their shortcuts, by the buttons' object names.
const QHash<QString, QString> &CallKeyTips();

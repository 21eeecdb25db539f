// Every message box and question of the program goes through here, so tests can see and answer them.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace Dialogs {

enum class Kind { Message, Question };

struct Box {
    Kind kind;
    QString title;
    QString text;
};

// Longest text a box shows; a longer one (from a server or a page) is cut and ends in "…".
constexpr qsizetype kMaxTextLength = 500;
QString Cut(const QString &text);

// Application title used by plain message boxes.
QString AppTitle();

// Plain message box with one OK button (title "呼叫中心" unless given).
void ShowMessage(const QString &text, const QString &title = AppTitle(), QWidget *parent = nullptr);

// Question with a question icon and OK / Cancel; true for OK.
bool Confirm(const QString &text, const QString &title, QWidget *parent = nullptr);

// Test hook: while set, no box is shown; the handler sees each box and answers questions (true = OK).
using Handler = std::function<bool(const Box &)>;
void SetHandler(Handler handler);

} // namespace Dialogs

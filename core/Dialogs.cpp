#include "core/Dialogs.h"

#include <QMessageBox>

namespace Dialogs {

namespace {
Handler &handler() {
    static Handler h;
    return h;
}
} // namespace

QString AppTitle() {
    return QStringLiteral("呼叫中心");
}

void SetHandler(Handler h) {
    handler() = std::move(h);
}

QString Cut(const QString &text) {
    // Texts can come from a server or a page: a box shows the start of an endless one, not all of it.
    if (text.size() <= kMaxTextLength)
        return text;
    return text.left(kMaxTextLength) + QStringLiteral("…");
}

void ShowMessage(const QString &whole, const QString &title, QWidget *parent) {
    const QString text = Cut(whole);
    if (handler()) {
        handler()(Box{Kind::Message, title, text});
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool Confirm(const QString &whole, const QString &title, QWidget *parent) {
    const QString text = Cut(whole);
    if (handler())
        return handler()(Box{Kind::Question, title, text});
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Ok;
}

} // namespace Dialogs

// The bottom-right notice that carries tray balloons on desktops without a system tray.
#include "core/BalloonWindow.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// Each notice deletes itself on close, and QPointer then turns null, so no code has to reset this
// before the next notice is created.
QPointer<BalloonWindow> s_current;
constexpr int kWidth = 320;
constexpr int kMargin = 12;
} // namespace

BalloonWindow::BalloonWindow()
    : QFrame(nullptr,
             Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    setObjectName(QStringLiteral("BalloonWindow"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(kWidth);
    setStyleSheet(QStringLiteral(
        "#BalloonWindow { background: #ffffff; border: 1px solid #c9d3df; border-left: 4px solid #1e78d7; }"
        "QLabel#BalloonTitle { color: #1f2d3d; font-size: 14px; font-weight: bold; }"
        "QLabel#BalloonHint { color: #4a5868; font-size: 13px; }"));

    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("BalloonTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_hint = new QLabel(this);
    m_hint->setObjectName(QStringLiteral("BalloonHint"));
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setWordWrap(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 12, 12);
    layout->setSpacing(4);
    layout->addWidget(m_title);
    layout->addWidget(m_hint);

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &QWidget::close);
}

// Reuses the window while one exists. The texts go in before placing because the corner position
// depends on the resulting size, and start() restarts a running countdown, so a replaced text gets
// the full 8 seconds.
void BalloonWindow::ShowHint(const QString &title, const QString &hint) {
    if (!s_current)
        s_current = new BalloonWindow();
    s_current->SetTexts(title, hint);
    s_current->PlaceAtCorner();
    s_current->show();
    s_current->raise();
    s_current->m_timer->start(kShowMs);
}

BalloonWindow *BalloonWindow::Current() {
    return s_current.data();
}

void BalloonWindow::CloseCurrent() {
    if (s_current)
        s_current->close();
}

QString BalloonWindow::Title() const {
    return m_title->text();
}

QString BalloonWindow::Hint() const {
    return m_hint->text();
}

void BalloonWindow::mousePressEvent(QMouseEvent *) {
    close();
}

void BalloonWindow::SetTexts(const QString &title, const QString &hint) {
    m_title->setText(title);
    // A hidden label takes no room in the layout, so a notice without a title shrinks to its hint;
    // adjustSize() below must therefore come last.
    m_title->setVisible(!title.isEmpty());
    m_hint->setText(hint);
    adjustSize();
}

void BalloonWindow::PlaceAtCorner() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // QRect::right() and bottom() name the last pixel inside the area, hence the + 1. With an area
    // 1920 wide starting at 0, x = 1919 - 320 - 12 + 1 = 1588; the window covers 1588 to 1907 and
    // leaves 12 pixels free.
    move(area.right() - width() - kMargin + 1, area.bottom() - height() - kMargin + 1);
}

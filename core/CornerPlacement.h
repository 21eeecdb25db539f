// Puts a top-level window, frame and all, into the bottom-right corner of its screen's work area.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#if __has_include(<xcb/xproto.h>)
#include <xcb/xproto.h>
#define QUOR_CORNER_XCB 1
#endif

// A window manager adds its frame only after a window is first shown, and Qt on X11 learns of a frame only
// at a geometry notice that comes after it: a window placed at its show alone stands out of the corner by
// the frame. So the window is placed again whenever its frame turns out different from the one it was
// placed with, until it hides; and while no frame is known, each sign that the window manager framed it
// (it takes the window into a frame, or sets a property) is answered with a move to the same place, which
// brings the geometry notice that tells Qt the frame. A window the agent moves keeps its frame and so stays
// where the agent put it.
class CornerPlacement : public QObject, public QAbstractNativeEventFilter {
public:
    explicit CornerPlacement(QWidget *window) : QObject(window), m_window(window) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~CornerPlacement() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    // Places the window now (call it when the window is shown) and again while its frame changes.
    void Place() {
        m_active = true;
        if (QWindow *handle = m_window->windowHandle(); handle && handle != m_handle) {
            m_handle = handle;
            handle->installEventFilter(this);
        }
        place();
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override {
#ifdef QUOR_CORNER_XCB
        if (!m_active || !m_handle || eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        const quint32 id = quint32(m_handle->winId());
        switch (event->response_type & 0x7f) {
        case XCB_REPARENT_NOTIFY:
            if (reinterpret_cast<const xcb_reparent_notify_event_t *>(event)->window == id)
                QTimer::singleShot(0, this, [this] { askForFrame(); });
            break;
        case XCB_PROPERTY_NOTIFY:
            if (reinterpret_cast<const xcb_property_notify_event_t *>(event)->window == id)
                QTimer::singleShot(0, this, [this] { askForFrame(); });
            break;
        case XCB_CONFIGURE_NOTIFY:
            // Qt takes the notice in after this filter: the frame is looked at once it has.
            if (reinterpret_cast<const xcb_configure_notify_event_t *>(event)->window == id)
                QTimer::singleShot(0, this, [this] { placeIfFrameChanged(); });
            break;
        default:
            break;
        }
#else
        Q_UNUSED(eventType);
        Q_UNUSED(message);
#endif
        return false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *e) override {
        if (watched == m_handle) {
            if (e->type() == QEvent::Hide)
                m_active = false;
            else if (e->type() == QEvent::Expose || e->type() == QEvent::Move)
                placeIfFrameChanged();
        }
        return QObject::eventFilter(watched, e);
    }

private:
    void place() {
        if (!m_handle)
            return;
        QScreen *screen = m_handle->screen() ? m_handle->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QRect area = screen->availableGeometry();
        m_margins = m_handle->frameMargins();
        const QSize frame = m_handle->geometry().size().grownBy(m_margins);
        m_handle->setFramePosition(
            QPoint(area.x() + area.width() - frame.width(), area.y() + area.height() - frame.height()));
    }

    void placeIfFrameChanged() {
        if (m_active && m_handle && m_handle->isVisible() && m_handle->frameMargins() != m_margins)
            place();
    }

    // The window manager may have framed the window while Qt knows no frame yet: a geometry notice tells it.
    void askForFrame() {
        if (m_active && m_handle && m_handle->isVisible() && m_margins.isNull())
            m_handle->setFramePosition(m_handle->framePosition());
    }

    QWidget *m_window;
    QPointer<QWindow> m_handle;
    QMargins m_margins;
    bool m_active = false;
};

// A small transient notice at the bottom-right of the screen: the tray balloon where there is no tray.
#pragma once

#include <QFrame>

class QLabel;
class QTimer;

class BalloonWindow : public QFrame {
    Q_OBJECT

public:
    // Shows title and hint for a few seconds, replacing a notice still on screen. Texts are plain text.
    static void ShowHint(const QString &title, const QString &hint);
    // The notice on screen, or nullptr.
    static BalloonWindow *Current();
    static void CloseCurrent();

    QString Title() const;
    QString Hint() const;

    static constexpr int kShowMs = 8000;

protected:
    void mousePressEvent(QMouseEvent *e) override;

private:
    BalloonWindow();
    void SetTexts(const QString &title, const QString &hint);
    void PlaceAtCorner();

    QLabel *m_title = nullptr;
    QLabel *m_hint = nullptr;
    QTimer *m_timer = nullptr;
};

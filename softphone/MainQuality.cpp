// The call's quality mark at the end of the call line: the agent on a poor home link learns it while the
// customer is talking, not from the customer's complaint. Asked of the engine with the call clock's tick.
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FMain.h"

#include <QLabel>
#include <QPushButton>

namespace {

// liblinphone's estimate: 4-5 good, 3-4 fair, below 3 poor. A call leaves "poor" only clearly above the
// line, so that an estimate wavering around it does not make the warning blink.
constexpr double kGoodScore = 4.0;
constexpr double kPoorScore = 3.0;
constexpr double kRecoveredScore = 3.5;

QString Figures(const SipCallQuality &quality) {
    const QString roundTrip = quality.RoundTripMs < 0
                                  ? QStringLiteral("未知")
                                  : QStringLiteral("%1 ms").arg(qRound(quality.RoundTripMs));
    return QStringLiteral("通话质量 %1 / 5\n丢包 %2%  抖动 %3 ms  往返 %4")
        .arg(quality.Score, 0, 'f', 1)
        .arg(quality.LossPercent, 0, 'f', 1)
        .arg(qRound(quality.JitterMs))
        .arg(roundTrip);
}

} // namespace

void TMainForm::ShowCallQuality() {
    SipCallQuality quality;
    const bool held = UnholdCallBtn->isVisibleTo(this);
    // On hold the customer sends nothing (or music), and the estimate says nothing of the talk.
    const bool known = FDeskCallUp && FCallTalking && !held &&
                       (SipOp([&](TVaxSIPUserAgent *ua) { return ua->GetLineQuality(0, quality); }) ||
                        SipOp([&](TVaxSIPUserAgent *ua) { return ua->GetLineQuality(1, quality); })) &&
                       quality.Score >= 0;
    if (!known) {
        FCallQuality = CallQuality::Unknown;
        if (QualityMark)
            QualityMark->hide();
        return;
    }
    if (quality.Score < kPoorScore || (FCallQuality == CallQuality::Poor && quality.Score < kRecoveredScore))
        FCallQuality = CallQuality::Poor;
    else
        FCallQuality = quality.Score >= kGoodScore ? CallQuality::Good : CallQuality::Fair;

    if (!QualityMark) {
        QualityMark = new QLabel(BannerPanel);
        QualityMark->setObjectName(QStringLiteral("QualityMark"));
        QualityMark->setTextFormat(Qt::PlainText);
        QualityMark->setAlignment(Qt::AlignCenter);
    }
    QString text, name, style;
    switch (FCallQuality) {
    case CallQuality::Poor:
        text = name = QStringLiteral("通话质量差");
        style = QStringLiteral("QLabel { background: #E74C3C; color: white; border-radius: 8px;"
                               " padding: 1px 6px; font-size: 12px; }");
        break;
    case CallQuality::Fair:
        text = QStringLiteral("●");
        name = QStringLiteral("通话质量一般");
        style = QStringLiteral("QLabel { color: #F5B041; background: transparent; font-size: 12px; }");
        break;
    default:
        text = QStringLiteral("●");
        name = QStringLiteral("通话质量好");
        style = QStringLiteral("QLabel { color: #2ECC71; background: transparent; font-size: 12px; }");
        break;
    }
    QualityMark->setText(text);
    QualityMark->setAccessibleName(name);
    QualityMark->setStyleSheet(style);
    QualityMark->setToolTip(name + QLatin1Char('\n') + Figures(quality));
    QualityMark->adjustSize();
    QualityMark->move(width() - QualityMark->width() - 4, 110 + (20 - QualityMark->height()) / 2);
    QualityMark->show();
    QualityMark->raise();
}

// The settings dialog: shows the stored options, saves them through the hub (which applies them at once).
#include "settings/FOptionSet.h"

#include "core/Dialogs.h"
#include "core/FCtrl.h"

#include <QAudioDevice>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <QScopeGuard>

// Shows the agent's options in a fixed-size window and writes them back through CtrlForm. Each
// fresh show runs FormShow, which lays the stored values over the defaults and hands every
// "key=value" line to ShowOptionSet, so edits left unsaved are replaced at the next show. Saving
// goes the other way: sliders and check boxes are written first, then each seconds field once
// ReadSeconds has accepted it. Without CtrlForm the window still opens, but it neither loads nor
// saves option values. The device page is set up and loaded from here, after the base page's own
// steps.
TOptionSetForm *OptionSetForm = nullptr;

// The pictures live in a static library: their registration must be pulled in by name, outside any namespace.
static void initResources() {
    // The static's initialiser runs on the first call only, so building a second form does not
    // register the pictures again.
    static const bool done = [] {
        Q_INIT_RESOURCE(settings);
        return true;
    }();
    Q_UNUSED(done);
}

namespace {

// Sound devices report names of any length; the dialog shows at most 32 characters.
constexpr int kDeviceNameLength = 32;

// Rules match by object name or by the "role" property, so renaming a widget or dropping its role
// silently loses its styling. The ":/settings/" pictures resolve only once initResources has run.
const char *const kStyle = R"(
TOptionSetForm { background: palette(highlighted-text); }
#NavPanel { background: palette(highlight); border: none; }
#BaseSetPanel { background: palette(highlighted-text); border: none; }
#SpeedButton1 { border: none; border-image: url(:/settings/nav_base.svg); color: #ffffff;
                font-family: "微软雅黑"; font-size: 13px; text-align: center; }
QLabel[role="heading"] { font-family: "微软雅黑"; font-size: 16px; color: #808080; }
QLabel[role="option"], QLabel[role="unit"] { font-family: "微软雅黑"; font-size: 13px; color: #808080; }
#BaseSetMessageLabel { font-family: "微软雅黑"; font-size: 15px; color: #1a9a3c; }
QLineEdit { font-family: "微软雅黑"; font-size: 11px; border: 1px solid #c5cfdb; border-radius: 2px;
            background: #ffffff; }
QLineEdit:focus { border-color: #1e78d7; }
QComboBox { font-family: "微软雅黑"; font-size: 12px; border: 1px solid #c5cfdb; border-radius: 2px;
            padding: 0 6px; background: #ffffff; color: #333333; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 22px; border: none; }
QComboBox::down-arrow { image: url(:/settings/chevron_down.svg); width: 10px; height: 6px; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #aeb9c6; border-radius: 3px; background: #ffffff; }
QCheckBox::indicator:hover { border-color: #1e78d7; }
QCheckBox::indicator:checked { border-color: #1e78d7; background: #1e78d7; image: url(:/settings/check_white.svg); }
QSlider::groove:horizontal { height: 4px; background: #d5dee8; border-radius: 2px; }
QSlider::sub-page:horizontal { background: #1e78d7; border-radius: 2px; }
QSlider::handle:horizontal { width: 14px; height: 14px; margin: -5px 0; border-radius: 7px;
                             background: #ffffff; border: 2px solid #1e78d7; }
#BaseSetSaveBtn, #BaseSetCloseBtn { font-family: "微软雅黑"; font-size: 13px; border: none; }
#BaseSetSaveBtn { color: #ffffff; border-image: url(:/settings/save_normal.svg); }
#BaseSetSaveBtn:hover { border-image: url(:/settings/save_hover.svg); }
#BaseSetSaveBtn:pressed { border-image: url(:/settings/save_pressed.svg); }
#BaseSetSaveBtn:disabled { border-image: url(:/settings/save_disabled.svg); }
#BaseSetCloseBtn { color: #4a5868; border-image: url(:/settings/close_normal.svg); }
#BaseSetCloseBtn:hover { border-image: url(:/settings/close_hover.svg); }
#BaseSetCloseBtn:pressed { border-image: url(:/settings/close_pressed.svg); }
)";

// Always gives two entries, output first and input second, with empty text where there is no
// device. FormShow reads them by position, so the order matters. "First" means first in the
// system's list, which need not be the default device.
QStringList systemSoundDeviceNames() {
    const auto outputs = QMediaDevices::audioOutputs();
    const auto inputs = QMediaDevices::audioInputs();
    return {outputs.isEmpty() ? QString() : outputs.first().description(),
            inputs.isEmpty() ? QString() : inputs.first().description()};
}

} // namespace

// Shared by all forms and read when a form is first shown, so a replacement must be in place
// before that show.
std::function<QStringList()> TOptionSetForm::SoundDeviceNames = systemSoundDeviceNames;

// Resources are registered before the style sheet names them, and setupUi creates the widgets that
// everything after it uses.
TOptionSetForm::TOptionSetForm(QWidget *parent) : QWidget(parent) {
    // Only the first form claims the global pointer; a later one leaves it alone and works through
    // its own members.
    if (!OptionSetForm)
        OptionSetForm = this;
    initResources();
    setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(650, 443);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QString::fromUtf8(kStyle));

    // The pattern also accepts an empty field and any number of digits, so ReadSeconds still has
    // to deal with blank and overflowing text when saving.
    const auto *digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    for (QLineEdit *edit : {AutoRingTimeoutText, TelecomScpTimeText, UnicomSpcTimeText})
        edit->setValidator(digits);
    // These captions are plain labels apart from their check boxes, so clicks on them reach the
    // boxes only through eventFilter.
    for (QLabel *label :
         {CallOutCheckBoxLabel, CallInCheckBoxLabel, AutoAnswerCheckboxLabel, GlobalKeysCheckBoxLabel}) {
        label->setCursor(Qt::PointingHandCursor);
        label->installEventFilter(this);
    }
    // Puts a label 10 pixels right of the slider, centred on its height, and stores it through the
    // given member pointer. The starting text is set by hand because valueChanged fires only on a
    // change. The connection uses the label as its context, so it ends when the label is
    // destroyed.
    const auto showValue = [this](QSlider *slider, QLabel **label) {
        *label = new QLabel(QString::number(slider->value()), slider->parentWidget());
        (*label)->setObjectName(slider->objectName() + QStringLiteral("Value"));
        (*label)->setProperty("role", QStringLiteral("unit"));
        (*label)->setGeometry(slider->geometry().right() + 10, slider->geometry().center().y() - 10, 30, 21);
        connect(slider, &QSlider::valueChanged, *label,
                [label = *label](int value) { label->setText(QString::number(value)); });
    };
    showValue(HeadPhoneRingSound, &HeadPhoneRingSoundValue);
    showValue(HeadPhoneTalkSound, &HeadPhoneTalkSoundValue);
    showValue(MicroPhoneSound, &MicroPhoneSoundValue);
    // Keys can be grabbed for the whole desktop only on X11.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        // The disabled state is also what the caption click and the save test, so the option is
        // neither toggled nor written on other platforms.
        GlobalKeysCheckBox->setEnabled(false);
        GlobalKeysCheckBoxLabel->setEnabled(false);
        GlobalKeysCheckBoxLabel->setToolTip(QStringLiteral("仅在 X11 桌面可用"));
    }
    connect(BaseSetSaveBtn, &QPushButton::clicked, this, &TOptionSetForm::BaseSetSaveBtnClick);
    connect(BaseSetCloseBtn, &QPushButton::clicked, this, &TOptionSetForm::BaseSetCloseBtnClick);
    SetUpDevicePage();
    FormCreate();
}

// A form that never claimed the pointer must not clear it for the one that did.
TOptionSetForm::~TOptionSetForm() {
    if (OptionSetForm == this)
        OptionSetForm = nullptr;
}

// Makes the next FormShow fill the sound device lists.
void TOptionSetForm::FormCreate() {
    IsInitData = false;
}

void TOptionSetForm::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // Restoring from the task bar is no new showing.
    if (!e->spontaneous()) {
        FormShow();
        LoadDevicePage();
    }
}

void TOptionSetForm::FormShow() {
    BaseSetMessageLabel->clear();
    // The device names are added once per form; without this flag each new show would append them
    // again.
    if (!IsInitData) {
        IsInitData = true;
        const QStringList names = SoundDeviceNames ? SoundDeviceNames() : QStringList();
        // value() gives empty text for a missing position, so a replacement returning a short
        // list, or no function at all, just leaves the box unfilled.
        const QString output = names.value(0).left(kDeviceNameLength);
        const QString input = names.value(1).left(kDeviceNameLength);
        if (!output.isEmpty()) {
            HeadPhoneCombo->addItem(output);
            HeadPhoneCombo->setCurrentIndex(0);
        }
        if (!input.isEmpty()) {
            MicroPhoneCombo->addItem(input);
            MicroPhoneCombo->setCurrentIndex(0);
        }
    }
    if (!CtrlForm)
        return;
    // Off unless this agent saved it on.
    GlobalKeysCheckBox->setChecked(false);
    // What applies is shown: the defaults wherever the store gives no value (it cannot be read, or holds
    // one the option cannot take), the stored values elsewhere.
    const QStringList options = TCtrlForm::DefaultOptionSetList() + CtrlForm->QueryOptionSetList();
    // Defaults come first and stored lines after them, so a later line for the same key wins. The
    // split is at the first "=": "base.ring.timeout=30" gives that key and "30", and any further
    // "=" stays in the value. Lines without "=" are skipped.
    for (const QString &line : options) {
        const int eq = line.indexOf('=');
        if (eq >= 0)
            ShowOptionSet(line.left(eq), line.mid(eq + 1));
    }
}

// Finds the widget for the key, trying sliders, then check boxes, then seconds fields. An unknown
// key changes nothing, and a number that cannot be read leaves what an earlier line has put there.
void TOptionSetForm::ShowOptionSet(const QString &key, const QString &value) {
    QSlider *slider = key == QLatin1String("base.ring.sound")    ? HeadPhoneRingSound
                      : key == QLatin1String("base.talk.sound")  ? HeadPhoneTalkSound
                      : key == QLatin1String("base.macor.sound") ? MicroPhoneSound
                                                                 : nullptr;
    if (slider) {
        // A stored level beyond the slider (the default 100) shows at the end of its range.
        bool ok = false;
        // For example, "100" shows as 25 and "-3" as 0, while "abc" does not move the slider.
        const int level = value.toInt(&ok);
        if (ok)
            slider->setValue(qBound(0, level, 25));
        return;
    }
    QCheckBox *box = key == QLatin1String("base.callout.bomb.screen")  ? CallOutCheckBox
                     : key == QLatin1String("base.callin.bomb.screen") ? CallInCheckBox
                     : key == QLatin1String("base.auto.answer")        ? AutoAnswerCheckbox
                     : key == QLatin1String("base.global.keys")        ? GlobalKeysCheckBox
                                                                       : nullptr;
    if (box) {
        // Only the exact text "1" ticks the box; every other value clears it.
        box->setChecked(value == QLatin1String("1"));
        return;
    }
    // Here the flag means "parsed as a whole number". The text is shown as stored and is not held
    // to a range, so "300" appears as 300 until a save brings it down to 200.
    bool seconds = false;
    value.toInt(&seconds, 10);
    if (!seconds)
        return;
    if (key == QLatin1String("base.ring.timeout"))
        AutoRingTimeoutText->setText(value);
    else if (key == QLatin1String("base.ring.spc.telecom.timeout"))
        TelecomScpTimeText->setText(value);
    else if (key == QLatin1String("base.ring.spc.unicom.timeout"))
        UnicomSpcTimeText->setText(value);
}

// The type is checked before the cast, since only mouse events may be read as QMouseEvent. A
// handled release returns true and goes no further; everything else takes the normal path.
bool TOptionSetForm::eventFilter(QObject *watched, QEvent *e) {
    if (e->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
        if (watched == CallOutCheckBoxLabel)
            CallOutCheckBoxLabelClick();
        else if (watched == CallInCheckBoxLabel)
            CallInCheckBoxLabelClick();
        else if (watched == AutoAnswerCheckboxLabel)
            AutoAnswerCheckboxLabelClick();
        else if (watched == GlobalKeysCheckBoxLabel)
            GlobalKeysCheckBoxLabelClick();
        else
            return QWidget::eventFilter(watched, e);
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

void TOptionSetForm::CallOutCheckBoxLabelClick() {
    CallOutCheckBox->toggle();
}

void TOptionSetForm::CallInCheckBoxLabelClick() {
    CallInCheckBox->toggle();
}

void TOptionSetForm::AutoAnswerCheckboxLabelClick() {
    AutoAnswerCheckbox->toggle();
}

void TOptionSetForm::GlobalKeysCheckBoxLabelClick() {
    // toggle() works from code even on a disabled box, so the state has to be checked here.
    if (GlobalKeysCheckBox->isEnabled())
        GlobalKeysCheckBox->toggle();
}

// With limits 5 and 200, "3" becomes 5 and "999" becomes 200, both in the field and in the result.
// Empty text, or a number too large for an int, is refused with the message box instead of
// clamped, and *seconds keeps its old value.
bool TOptionSetForm::ReadSeconds(QLineEdit *edit, int low, int high, int *seconds) {
    bool ok = false;
    int value = edit->text().toInt(&ok, 10);
    if (!ok) {
        Dialogs::ShowMessage(QStringLiteral("'%1' is not a valid integer value").arg(edit->text()),
                             Dialogs::AppTitle(), this);
        return false;
    }
    if (value < low) {
        value = low;
        edit->setText(QString::number(low));
    } else if (value > high) {
        value = high;
        edit->setText(QString::number(high));
    }
    *seconds = value;
    return true;
}

// Each option is written as soon as it is reached, so a refused seconds field ends the save with
// the earlier options already stored and the later ones untouched.
void TOptionSetForm::BaseSetSaveBtnClick() {
    BaseSetSaveBtn->setEnabled(false);
    // Several paths return early; the guard enables the button again on each of them. Until then a
    // second click cannot start another save.
    const auto enableAgain = qScopeGuard([this] { BaseSetSaveBtn->setEnabled(true); });
    if (!CtrlForm)
        return;
    const auto onOff = [](const QCheckBox *box) {
        return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    };
    CtrlForm->SaveOptionSet(QStringLiteral("base.ring.sound"), QString::number(HeadPhoneRingSound->value()));
    CtrlForm->SaveOptionSet(QStringLiteral("base.talk.sound"), QString::number(HeadPhoneTalkSound->value()));
    CtrlForm->SaveOptionSet(QStringLiteral("base.macor.sound"), QString::number(MicroPhoneSound->value()));
    CtrlForm->SaveOptionSet(QStringLiteral("base.callout.bomb.screen"), onOff(CallOutCheckBox));
    CtrlForm->SaveOptionSet(QStringLiteral("base.callin.bomb.screen"), onOff(CallInCheckBox));
    CtrlForm->SaveOptionSet(QStringLiteral("base.auto.answer"), onOff(AutoAnswerCheckbox));
    // Only where keys can be grabbed does the choice mean anything.
    if (GlobalKeysCheckBox->isEnabled())
        CtrlForm->SaveOptionSet(QStringLiteral("base.global.keys"), onOff(GlobalKeysCheckBox));

    int seconds = 0;
    // The ring timeout has a lower limit of 5, whereas the two fields after it accept 0.
    if (!ReadSeconds(AutoRingTimeoutText, 5, 200, &seconds))
        return;
    CtrlForm->SaveOptionSet(QStringLiteral("base.ring.timeout"), QString::number(seconds));
    if (!ReadSeconds(TelecomScpTimeText, 0, 200, &seconds))
        return;
    CtrlForm->SaveOptionSet(QStringLiteral("base.ring.spc.telecom.timeout"), QString::number(seconds));
    if (!ReadSeconds(UnicomSpcTimeText, 0, 200, &seconds))
        return;
    CtrlForm->SaveOptionSet(QStringLiteral("base.ring.spc.unicom.timeout"), QString::number(seconds));
    // Reached only when all three seconds fields were accepted; FormShow clears the text at the
    // next fresh show.
    BaseSetMessageLabel->setText(QStringLiteral("设置保存成功！"));
}

void TOptionSetForm::BaseSetCloseBtnClick() {
    // The form is kept for reuse, so its one-time setup and the filled device lists survive
    // closing.
    hide();
}

// The engine binding: thread check and forwarding of each operation to the backend.
#include "sip/VaxVoIPSIP.h"

#include <QCoreApplication>
#include <QThread>

namespace {

// A function-local static is built on first use, so SetBackendFactory() works even when called
// while other globals are still being constructed. The reference lets it assign the very object
// the constructor reads.
TVaxVoIPSIP::BackendFactory &backendFactory() {
    static TVaxVoIPSIP::BackendFactory factory;
    return factory;
}

// Read when a binding has to create the liblinphone backend; a later change is not passed on to a
// backend that already exists.
QString &dataFolder() {
    static QString folder = QStringLiteral("./sipdata");
    return folder;
}

// Passes when there is no application object yet, so a binding may be built before
// QCoreApplication. Where Q_ASSERT_X is compiled out, nothing checks the thread.
void assertUiThread() {
    Q_ASSERT_X(!QCoreApplication::instance() ||
                   QThread::currentThread() == QCoreApplication::instance()->thread(),
               "TVaxVoIPSIP", "engine operations belong to the UI thread");
}

} // namespace

// Does not throw when no backend results: m_engine stays null and the first operation raises
// instead.
TVaxVoIPSIP::TVaxVoIPSIP(std::unique_ptr<SipEngine> backend) : m_engine(std::move(backend)) {
    assertUiThread();
    if (!m_engine)
        m_engine = backendFactory() ? backendFactory()() : CreateLinphoneSipEngine(dataFolder());
    // The sink holds a bare this, which is why the class cannot be copied. InvokeEvent() is
    // virtual: an event delivered before a derived constructor starts would reach the empty base
    // version, not the override.
    if (m_engine)
        m_engine->setEventSink(
            [this](int dispId, const QVariantList &params) { InvokeEvent(dispId, params); });
}

// The sink is emptied first because m_engine is destroyed only after this body: events raised
// during the backend's own teardown must not call into a half-destroyed binding.
TVaxVoIPSIP::~TVaxVoIPSIP() {
    if (m_engine)
        m_engine->setEventSink({});
}

// Takes no lock and checks no thread, so it must not overlap with the construction of a binding.
void TVaxVoIPSIP::SetBackendFactory(BackendFactory factory) {
    backendFactory() = std::move(factory);
}

void TVaxVoIPSIP::SetDataFolder(const QString &folder) {
    dataFolder() = folder;
}

QString TVaxVoIPSIP::DataFolder() {
    return dataFolder();
}

void TVaxVoIPSIP::InvokeEvent(int, const QVariantList &) {}

// Each operation below passes through here, so the thread and null checks come before the backend
// is touched. Creation is not tried again: a binding without a backend throws at every operation.
SipEngine &TVaxVoIPSIP::engine() const {
    assertUiThread();
    if (!m_engine)
        throw ESipEngineError("the SIP engine could not be created");
    return *m_engine;
}

// Six QString arguments stand in a row, DisplayName to ServerAddr; two swapped by mistake would
// still compile.
bool TVaxVoIPSIP::Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                             const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                             const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                             const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice) {
    return engine().Initialize(ListenIP, ListenPort, DisplayName, UserName, AuthLogin, AuthPwd, DomainRealm,
                               ServerAddr, ServerPort, ProxyAddr, ProxyPort, UseSoundDevice);
}

// Can throw although it returns nothing. The destructor does not call it.
void TVaxVoIPSIP::UnInitialize() {
    engine().UnInitialize();
}
bool TVaxVoIPSIP::RegisterToProxy(int Expire) {
    return engine().RegisterToProxy(Expire);
}
bool TVaxVoIPSIP::EnableKeepAlive(int Seconds) {
    return engine().EnableKeepAlive(Seconds);
}
// False is the backend's answer; a missing backend raises instead.
bool TVaxVoIPSIP::IsLineBusy(int LineNo) {
    return engine().IsLineBusy(LineNo);
}

bool TVaxVoIPSIP::DialCall(int LineNo, const QString &CallerName, const QString &CallerId,
                           const QString &DialNo, int InputDeviceId, int OutputDeviceId) {
    return engine().DialCall(LineNo, CallerName, CallerId, DialNo, InputDeviceId, OutputDeviceId);
}

bool TVaxVoIPSIP::AcceptCall(int LineNo, const QString &CallId, int InputDeviceId, int OutputDeviceId) {
    return engine().AcceptCall(LineNo, CallId, InputDeviceId, OutputDeviceId);
}

// Takes the Call-ID, the first parameter of OnIncomingCallStarted, since that event carries no
// line number.
bool TVaxVoIPSIP::RejectCall(const QString &CallId) {
    return engine().RejectCall(CallId);
}
bool TVaxVoIPSIP::DisconnectCall(int LineNo) {
    return engine().DisconnectCall(LineNo);
}
bool TVaxVoIPSIP::HoldLine(int LineNo) {
    return engine().HoldLine(LineNo);
}
bool TVaxVoIPSIP::UnHoldLine(int LineNo) {
    return engine().UnHoldLine(LineNo);
}
bool TVaxVoIPSIP::IsLineHold(int LineNo) {
    return engine().IsLineHold(LineNo);
}

bool TVaxVoIPSIP::TransferCallBlind(int LineNo, const QString &ToUserName) {
    return engine().TransferCallBlind(LineNo, ToUserName);
}

bool TVaxVoIPSIP::TransferCallConsult(int LineNoA, int LineNoB) {
    return engine().TransferCallConsult(LineNoA, LineNoB);
}

// The liblinphone backend queues keys, so one it fails to send is reported later, as an
// OnVaxErrorMsg event.
bool TVaxVoIPSIP::DigitDTMF(int LineNo, const QString &Digit) {
    return engine().DigitDTMF(LineNo, Digit);
}

bool TVaxVoIPSIP::ForceDigitDTMF(int LineNo, int TypeId, bool Enable) {
    return engine().ForceDigitDTMF(LineNo, TypeId, Enable);
}

// DisplayName follows the login here but precedes it in Initialize().
bool TVaxVoIPSIP::RegisterToProxyREC(bool bRegiter, int Expire, const QString &UserName,
                                     const QString &LoginId, const QString &LoginPwd,
                                     const QString &DisplayName, const QString &DomainRealm,
                                     const QString &ProxySIP) {
    return engine().RegisterToProxyREC(bRegiter, Expire, UserName, LoginId, LoginPwd, DisplayName,
                                       DomainRealm, ProxySIP);
}

bool TVaxVoIPSIP::OpenLineREC(int LineNo, const QString &RTPRxIP, int AudioPortRTP) {
    return engine().OpenLineREC(LineNo, RTPRxIP, AudioPortRTP);
}

bool TVaxVoIPSIP::DialCallToREC(int LineNo, const QString &DialNo) {
    return engine().DialCallToREC(LineNo, DialNo);
}
bool TVaxVoIPSIP::DialRingEnable(const QString &WaveFile) {
    return engine().DialRingEnable(WaveFile);
}
bool TVaxVoIPSIP::BusyRingEnable(const QString &WaveFile) {
    return engine().BusyRingEnable(WaveFile);
}
bool TVaxVoIPSIP::SetVolumeMic(int Volume) {
    return engine().SetVolumeMic(Volume);
}
bool TVaxVoIPSIP::SetPlaybackGain(double Gain) {
    return engine().SetPlaybackGain(Gain);
}
bool TVaxVoIPSIP::SetCaptureGain(double Gain) {
    return engine().SetCaptureGain(Gain);
}
bool TVaxVoIPSIP::SetMicrophoneMuted(bool Muted) {
    return engine().SetMicrophoneMuted(Muted);
}
bool TVaxVoIPSIP::SetHoldMusic(const QString &WaveFile) {
    return engine().SetHoldMusic(WaveFile);
}
void TVaxVoIPSIP::SetTrustedPeersOnly(bool TrustedOnly) {
    engine().SetTrustedPeersOnly(TrustedOnly);
}
bool TVaxVoIPSIP::SetSecurity(const QString &Transport, const QString &CaFile,
                              const QString &MediaEncryption) {
    return engine().SetSecurity(Transport, CaFile, MediaEncryption);
}
bool TVaxVoIPSIP::IsLineEncrypted(int LineNo) {
    return engine().IsLineEncrypted(LineNo);
}
// The backend gets the caller's own object, which is not reset here: what it does not write keeps
// its old value.
bool TVaxVoIPSIP::GetLineQuality(int LineNo, SipCallQuality &Quality) {
    return engine().GetLineQuality(LineNo, Quality);
}

// Output comes first, unlike the device ids of DialCall() and AcceptCall().
bool TVaxVoIPSIP::SetSoundDevices(const QString &Output, const QString &Input) {
    return engine().SetSoundDevices(Output, Input);
}
int TVaxVoIPSIP::GetVideoDevTotal() {
    return engine().GetVideoDevTotal();
}
bool TVaxVoIPSIP::OpenVideoDev(int DeviceId, int Quality) {
    return engine().OpenVideoDev(DeviceId, Quality);
}
bool TVaxVoIPSIP::CloseVideoDev() {
    return engine().CloseVideoDev();
}

// LineNo and PriorityQos are passed on without a range check.
bool TVaxVoIPSIP::ActivateQosRTP(int LineNo, int PriorityQos) {
    return engine().ActivateQosRTP(LineNo, PriorityQos);
}

bool TVaxVoIPSIP::DeactivateQosRTP(int LineNo) {
    return engine().DeactivateQosRTP(LineNo);
}

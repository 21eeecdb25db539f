// The liblinphone backend: lines 0 and 1 over liblinphone calls, callbacks turned into queued numbered
// events. What its files share: its timings, the calls it tracks, and the engine's private half
// (LinphoneSipEngine::Impl), whose members are defined by concern in the files beside this one.
#pragma once

#include "sip/LinphoneSipEngine.h"
#include "sip/linphone/Screen.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <linphone++/linphone.hh>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace linphonebackend {

// Quiet unless enabled, e.g. QT_LOGGING_RULES="quor.sip.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcSip)

constexpr int kLineCount = 2;
// liblinphone works only inside iterate(). Messages on the SIP socket wake it at once (a socket
// notifier), and so does every operation (the REGISTER or the INVITE leaves without waiting for a
// tick); the clock drives its timers: every 20 ms while anything is going on. liblinphone does not say
// when its next timer falls due, so an idle phone (signed in, no call) wakes when the timers it is known
// to keep then fall due: the next keep-alive, and the registration's refresh, from which on the clock is
// fast until the registrar has answered. Transactions run only while something happens, when the clock
// is fast. Anything else liblinphone may keep (its housekeeping, the clean-up of finished transactions)
// waits at most kIdleTickMs, which also bounds how late a refresh leaves whose period is not known yet
// (the first after registering, when the registrar granted less than was asked): a second is a tenth
// of the shortest registration a registrar usually grants.
constexpr int kTickMs = 20;
constexpr int kIdleTickMs = 1000;
// How long after the last message or operation the fast clock keeps running.
constexpr int kHotMs = 2000;
// liblinphone restarts its keep-alive timer from the iterate that sent the keep-alive: the idle clock
// wakes this long after the keep-alive falls due, so that it is due by then.
constexpr int kKeepAliveLagMs = 50;
// How far apart liblinphone's millisecond clock and the engine's may read at the same moment.
constexpr int kClockSkewMs = 2;
// The clock turns fast this long before a registration's refresh is expected.
constexpr int kRefreshLeadMs = 1000;
// How many times in a row a SIP socket still readable after a tick is served at once rather than at
// the clock's next tick (a burst of messages), before the clock takes over.
constexpr int kDrainTicks = 4;
// How long a stopped core may take to go off (its un-REGISTER unanswered) before it is stopped hard.
constexpr int kStopLimitMs = 10000;
constexpr int kDefaultKeepAliveMs = 3000;
// A registration that failed (first attempt, refresh, or one the server dropped) is tried again after
// these delays, doubling from the first to the last, for as long as registering is wanted.
constexpr int kRegisterRetryFirstMs = 2000;
constexpr int kRegisterRetryLastMs = 60000;
// A registration the server refused outright (wrong password, unknown extension) stays refused until
// someone changes the server: it is tried again at the slow end of the schedule only.
constexpr int kRegisterRefusedRetryMs = 60000;
// liblinphone sends a refresh unnoticed and says nothing until it is answered or its transaction gives
// up 32 s later, long after the registrar dropped the phone. So the engine expects each refresh to have
// succeeded within the refresh period (learnt from the last two, or 90 % of what was asked) plus a tenth
// and this margin; a refresh that has not is an unanswered one (a SIP transaction without an answer
// counts as a 408) and the registration is lost.
constexpr int kRefreshAnswerMs = 4000;
// A change of the machine's network comes as a burst of kernel messages: it is looked at once the burst
// is over.
constexpr int kNetworkSettleMs = 300;
// The jitter buffer the customer's voice starts with, in ms.
constexpr int kJitterMs = 20;
// The probe of the SIP server (Health.cpp): every kProbeIntervalMs (spread), retransmitted from the
// first delay doubling to the last, given up after kProbeGiveUpMs: an outage shows within ~25 s.
constexpr int kProbeIntervalMs = 15000;
constexpr int kProbeRetransmitFirstMs = 500;
constexpr int kProbeRetransmitLastMs = 2000;
constexpr int kProbeGiveUpMs = 5000;
// A connected call not on hold that hears neither RTP nor RTCP this long has lost its far end.
constexpr int kMediaSilenceMs = 30000;
// ms spread at random over +-20 %.
int spreadMs(int ms);
// How long after a call started or ended the sound devices are listed again: the alert, the 180 and the
// INVITE's first answers go first.
constexpr int kDeviceListDelayMs = 150;
// Gap between two DTMF tones: liblinphone's tone (100 ms) and its end packets fit in it.
constexpr int kDtmfSpacingMs = 250;
// How long a transfer may wait for its call to finish a hold or resume before it is given up.
constexpr int kTransferWaitMs = 5000;

inline std::string utf8(const QString &text) {
    return text.toStdString();
}
inline QString qs(const std::string &text) {
    return QString::fromStdString(text);
}

// The local address the system would send to peer from: the one interface that faces the SIP server.
QString addressTowards(const sockaddr_storage &peer);

} // namespace linphonebackend

// One call liblinphone told us about, with what the events need to know of it.
struct TrackedCall {
    std::shared_ptr<linphone::Call> call;
    QString callId; // the Call-ID as first seen (a followed redirect changes the call's own)
    int line = -1;  // the line it is on, -1 for an incoming call not answered (yet)
    bool incoming = false;
    bool connected = false;
    bool answered = false; // the far end took the call, whether or not its media could then be used
    bool localEnd = false; // we ended it (DisconnectCall, RejectCall, UnInitialize)
    bool rejected = false; // by RejectCall: its end is still reported, as the end of a ringing call
    bool ended = false;
    // The far end's media as last counted (Health.cpp), since when it has not changed, and whether the
    // call was ended for that silence.
    quint64 mediaHeard = 0;
    QElapsedTimer silentSince;
    bool mediaLost = false;
    // The customer's voice as last measured while connected, and the worst of it: the call's line in the
    // log when it ends (Quality.cpp).
    SipCallQuality quality;
    double worstLossPercent = 0;
    double worstJitterMs = 0;
    double lowestScore = -1;
    double scoreSum = 0;
    int reports = 0;
};

// A transfer asked while its call was between two states (a hold or resume under way): the dialog cannot
// carry a REFER until that re-INVITE is answered, so the transfer waits for the call to settle.
struct PendingTransfer {
    const char *operation; // the engine operation that asked for it, named when it fails
    std::shared_ptr<TrackedCall> call;
    std::shared_ptr<TrackedCall> replaces;     // attended: the call it is joined to
    std::shared_ptr<linphone::Address> target; // blind: where the far end is sent
    QDeadlineTimer deadline;
};

// A core on its way down after UnInitialize.
struct StoppingCore {
    std::shared_ptr<linphone::Core> core;
    std::shared_ptr<linphone::Account> unregistering; // whose un-REGISTER result is still to be reported
    QDeadlineTimer deadline;
    bool report = false;
    // What its SIP socket takes until the core is off: answers only.
    std::shared_ptr<linphonebackend::ScreenRules> screen = {};
    int port = 0;
};

class LinphoneSipEngine::Impl : public QObject, public linphone::CoreListener {
public:
    Impl(LinphoneSipEngine *owner, const QString &dataFolder);
    ~Impl() override;

    LinphoneSipEngine *q;
    QString m_dataFolder;
    std::shared_ptr<linphone::Core> m_core;
    std::shared_ptr<linphone::Account> m_account;
    // The listener registration holds a shared pointer; this one does not own the object.
    std::shared_ptr<Impl> m_self{this, [](Impl *) {}};
    std::vector<StoppingCore> m_stopping;
    QTimer m_tick;
    // Runs a tick as soon as the event loop is back: what an operation asked of liblinphone leaves now.
    QTimer m_kick;
    int m_drainTicks = 0;
    // The engine's own time (ms) for the deadlines of liblinphone's timers the idle clock wakes for; -1
    // for none.
    QElapsedTimer m_clock;
    int m_keepAlivePeriodMs = 0;
    qint64 m_keepAliveDue = -1;
    qint64 m_refreshDue = -1;
    // Wakes the tick when a SIP message arrives; none when the socket could not be found (then the clock
    // alone drives liblinphone, at its fast rate).
    std::unique_ptr<QSocketNotifier> m_sipNotifier;
    int m_sipPort = 0;
    QElapsedTimer m_lastActivity;
    // An event waiting for delivery, with the call it belongs to (none for the engine's own events).
    struct QueuedEvent {
        int id;
        QVariantList params;
        std::shared_ptr<TrackedCall> call;
    };
    std::deque<QueuedEvent> m_queue;
    bool m_flushPosted = false;
    // Call audio: sound devices or files, and the gains the program asked for (linear, 1 = unchanged).
    bool m_useSoundDevice = true;
    bool m_devicesChanged = false;
    bool m_devicesStale = false;
    QElapsedTimer m_staleSince;
    QString m_silenceFile;
    // The sound system's default devices, by name, as the program last heard of them.
    QString m_wantedOutput;
    QString m_wantedInput;
    double m_playbackGain = 1.0;
    double m_captureGain = 1.0;
    float m_micBoostDb = 0.0f;
    // What a held customer hears (absolute path); empty for silence.
    QString m_holdMusic;
    std::vector<std::shared_ptr<TrackedCall>> m_calls;
    std::array<std::shared_ptr<TrackedCall>, linphonebackend::kLineCount> m_lines;
    // Calls we did not ask for (a REFER the far end sent): ended after iterate().
    std::vector<std::shared_ptr<linphone::Call>> m_strayCalls;
    // The dial being placed right now.
    std::shared_ptr<TrackedCall> m_pendingDial;
    std::deque<std::pair<std::shared_ptr<TrackedCall>, char>> m_dtmfQueue;
    std::vector<PendingTransfer> m_pendingTransfers;
    QElapsedTimer m_lastDtmf;
    QString m_serverAddr;
    int m_serverPort = 5060;
    QString m_domain;
    // Whom the SIP socket hears: the registrar and the outbound proxy only, unless turned off.
    bool m_trustedOnly = true;
    std::vector<sockaddr_storage> m_trustedPeers;
    ino_t m_guardedSocket = 0;
    // What the SIP socket takes (see Screen.h): the Contact's token and the dialogs of the calls.
    std::shared_ptr<linphonebackend::ScreenRules> m_screen;
    bool m_registered = false;
    bool m_registerRequested = false;
    bool m_refreshReported = false;
    QTimer m_registerRetry;
    int m_registerRetryMs = linphonebackend::kRegisterRetryFirstMs;
    QTimer m_refreshWatch;
    QElapsedTimer m_lastRegistered;
    qint64 m_refreshPeriodMs = 0;
    int m_askedExpires = 0;
    bool m_forcedRefresh = false;
    static int s_keepAliveMs;
    static int s_refusedRetryMs;
    // The machine's network, as it concerns the SIP server: the kernel's route and address messages, the
    // address the engine listens on (chosen for the server, unless the program named one), and whether
    // the server is out of reach or the network was interrupted since it was last looked at.
    int m_netlinkFd = -1;
    std::unique_ptr<QSocketNotifier> m_netlinkNotifier;
    QTimer m_networkSettle;
    QString m_boundAddress;
    bool m_followNetwork = false;
    // The calls' media is to follow the phone to its new address once the registrar has it.
    bool m_callsToMove = false;
    QElapsedTimer m_callsMovedAt;
    bool m_networkDown = false;
    bool m_networkInterrupted = false;

    // Events (CallEvents.cpp) -------------------------------------------------------------------------------
    void post(int id, const QVariantList &params = {}, std::shared_ptr<TrackedCall> call = {});
    void flush();
    void failed(const char *funcName, const QString &message, int code = -1);
    void sendQueuedDtmf();

    // Transfers (Transfers.cpp) -----------------------------------------------------------------------------
    static bool settled(const std::shared_ptr<TrackedCall> &tracked);
    static bool over(const std::shared_ptr<TrackedCall> &tracked);
    bool transfer(PendingTransfer request);
    static bool refer(const PendingTransfer &request);
    void transferFailed(const PendingTransfer &request, const QString &message);
    void sendPendingTransfers();
    void onTransferStateChanged(const std::shared_ptr<linphone::Core> &,
                                const std::shared_ptr<linphone::Call> &transferred,
                                linphone::Call::State state) override;

    // The clock, the SIP socket and the machine's network (Clock.cpp) ---------------------------------------
    void tick();
    void wake();
    bool idle() const;
    qint64 idleSleepMs() const;
    void followKeepAlive();
    void keepAliveArmed(bool on);
    void pace();
    void dropSipNotifier();
    void watchSipSocket();
    void guardSipSocket(int fd);
    void setTrustedOnly(bool trusted);
    std::string renewToken();
    void noteDialog(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state);
    void watchNetwork();
    void stopWatchingNetwork();
    void readNetworkMessages();
    void networkChanged();
    void listenOn(const QString &address);
    void moveCalls();

    // Lines and calls (CallEvents.cpp) ----------------------------------------------------------------------
    std::shared_ptr<TrackedCall> track(const std::shared_ptr<linphone::Call> &call);
    std::shared_ptr<TrackedCall> onLine(int line) const;
    void freeLine(const std::shared_ptr<TrackedCall> &tracked);
    void endStrayCalls();
    std::shared_ptr<linphone::Address> targetAddress(const QString &number) const;
    // Redirect answers to the engine's INVITEs end the dial and are followed nowhere.
    static bool screenRedirects();
    void onCallStateChanged(const std::shared_ptr<linphone::Core> &core,
                            const std::shared_ptr<linphone::Call> &call, linphone::Call::State state,
                            const std::string &message) override;
    void incomingCall(const std::shared_ptr<linphone::Call> &call);
    void callEnded(const std::shared_ptr<TrackedCall> &tracked);
    void onDtmfReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &call,
                        int dtmf) override;

    // Registration (Registration.cpp) -----------------------------------------------------------------------
    void onAccountRegistrationStateChanged(const std::shared_ptr<linphone::Core> &,
                                           const std::shared_ptr<linphone::Account> &account,
                                           linphone::RegistrationState state,
                                           const std::string &message) override;
    void scheduleRegisterRetry(int code = 0);
    void expectRefresh();
    void refreshUnanswered();
    void registerNow();
    void retryRegister();
    void unregistered(const std::shared_ptr<linphone::Account> &account, linphone::RegistrationState state);
    void reRegistering();

    // The probe of the SIP server and the watch on a call's media (Health.cpp) -----------------------------
    QTimer m_probeTimer;
    int m_probeFd = -1;
    std::unique_ptr<QSocketNotifier> m_probeNotifier;
    QElapsedTimer m_probeSent; // when the probe out now first left; invalid for none
    int m_probeRetransmitMs = linphonebackend::kProbeRetransmitFirstMs;
    QByteArray m_probeRequest;
    std::string m_probeBranch;
    std::string m_probeCallId;
    bool m_serverAnswers = false;  // the server answered a probe of this core
    bool m_serverSilent = false;   // and then left one unanswered, not answered since
    bool m_probeReachedUs = false; // the server routed a probe to the phone since it last registered
    QElapsedTimer m_mediaChecked;
    static int s_probeIntervalMs;
    static int s_mediaSilenceMs;
    void startProbing();
    void stopProbing();
    void closeProbe();
    void probeTimer();
    void sendProbe();
    void readProbe();
    void probeAnswered(int code);
    void probeUnanswered();
    void watchMedia();

    // Start and stop (Start.cpp) ----------------------------------------------------------------------------
    QString dataPath(const QString &name) const;
    bool start(const QString &listenIP, int listenPort, const QString &displayName, const QString &userName,
               const QString &authLogin, const QString &authPwd, const QString &domainRealm,
               const QString &serverAddr, int serverPort, const QString &proxyAddr, int proxyPort,
               bool useSoundDevice);
    void shutdown(bool report);
    void driveStoppingCores();
    void release(StoppingCore &stopping);
    StoppingCore stoppingCore(int limitMs, bool report);
    void detachCore();
    void stopCore();
    void finishStopping();

    // Sound devices (SoundDevices.cpp) ----------------------------------------------------------------------
    static bool usable(const std::shared_ptr<const linphone::AudioDevice> &device,
                       linphone::AudioDevice::Capabilities capability);
    bool hasCaptureDevice() const;
    std::shared_ptr<linphone::AudioDevice> namedDevice(const QString &name,
                                                       linphone::AudioDevice::Capabilities capability) const;
    void chooseSoundDevices();
    void refreshSoundDevices();
    void switchTalkingCalls();
    std::shared_ptr<linphone::AudioDevice>
    sameDevice(const std::shared_ptr<const linphone::AudioDevice> &device) const;
    void onAudioDevicesListUpdated(const std::shared_ptr<linphone::Core> &core) override;
    void markDevicesStale();
    static float gainDb(double linear);
    void applyGains();

    // Mute and hold music (Microphone.cpp) -----------------------------------------------------------------
    void applyPlayFile(bool holding);

    // Call quality (Quality.cpp) ---------------------------------------------------------------------------
    static SipCallQuality measure(const std::shared_ptr<linphone::Call> &call);
    void onCallStatsUpdated(const std::shared_ptr<linphone::Core> &,
                            const std::shared_ptr<linphone::Call> &call,
                            const std::shared_ptr<const linphone::CallStats> &stats) override;
    static void logQuality(const TrackedCall &tracked);

    // Transport and encryption (Transport.cpp) --------------------------------------------------------------
    enum class SipTransport { Udp, Tcp, Tls };
    SipTransport m_transport = SipTransport::Udp;
    QString m_caFile;
    linphone::MediaEncryption m_mediaEncryption = linphone::MediaEncryption::None;
    // The connection to the proxy that the notifier watches (tcp, tls), by its socket's identity.
    ino_t m_streamSocket = 0;
    // The certificate failure the agent was last told of.
    QString m_certificateProblem;
    // Over tcp and tls the phone has no SIP socket of its own, only its connection to the proxy.
    bool streamTransport() const { return m_transport != SipTransport::Udp; }
    QString transportParameter() const;
    QString checkSecurity() const;
    void applySecurityConfig(const std::shared_ptr<linphone::Config> &config) const;
    void applySecurity(const std::shared_ptr<linphone::Transports> &transports);
    int serverConnection();
    QVariantList certificateFailure();
    bool encrypted(const std::shared_ptr<TrackedCall> &tracked) const;
    QVariantList unencryptedFailure(const std::shared_ptr<TrackedCall> &tracked);
};

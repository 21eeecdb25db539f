// Start and stop: the core made from its configuration, its account and transports, and its way down.
#include "sip/linphone/EnginePrivate.h"

#include "core/PluginFile.h"
#include "sip/VaxSIPEvents.h"
#include "sip/linphone/EngineRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <linphone/core.h>

#include <algorithm>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace linphonebackend {

Q_LOGGING_CATEGORY(lcSip, "quor.sip", QtCriticalMsg)

} // namespace linphonebackend

using namespace linphonebackend;

namespace {

// mediastreamer loads every library in its plugin folder. The engine's is an empty folder of this process
// alone (mode 0700, made fresh in the temporary folder and removed at exit, or at the next start after a
// killed run), so nothing planted beside the engine's data in the working folder is ever loaded, nor
// anything from the system's plugin folder (whose Qt 5 renderer must not load into this Qt 6 process).
// Empty when it cannot be made.
QString emptyPluginFolder() {
    static PluginFile::TemporaryFolder folder(QString::fromLatin1(PluginFile::kEnginePluginsPrefix));
    return folder.Path();
}

// A short PCM file of silence: what the engine "plays" when no sound card is used, so RTP still flows.
bool writeSilenceWav(const QString &path) {
    if (QFileInfo::exists(path))
        return true;
    const quint32 rate = 8000, samples = rate;
    QByteArray wav;
    auto u32 = [&wav](quint32 v) {
        v = qToLittleEndian(v);
        wav.append(reinterpret_cast<const char *>(&v), 4);
    };
    auto u16 = [&wav](quint16 v) {
        v = qToLittleEndian(v);
        wav.append(reinterpret_cast<const char *>(&v), 2);
    };
    wav.append("RIFF");
    u32(36 + samples * 2);
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(samples * 2);
    wav.append(QByteArray(int(samples * 2), '\0'));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

// liblinphone's log lines go to Qt's logging under quor.sip; levels map one step down, so that its
// routine errors (no sound card, missing optional files) stay out of sight unless asked for.
class LogForwarder : public linphone::LoggingServiceListener {
public:
    void onLogMessageWritten(const std::shared_ptr<linphone::LoggingService> &, const std::string &domain,
                             linphone::LogLevel level, const std::string &message) override {
        const QString line = qs(domain) + ": " + qs(message);
        switch (level) {
        case linphone::LogLevel::Fatal:
            qCCritical(lcSip).noquote() << line;
            break;
        case linphone::LogLevel::Error:
            qCWarning(lcSip).noquote() << line;
            break;
        case linphone::LogLevel::Warning:
            qCInfo(lcSip).noquote() << line;
            break;
        default:
            qCDebug(lcSip).noquote() << line;
        }
    }
};

void installLogForwarder() {
    static std::shared_ptr<LogForwarder> forwarder;
    if (forwarder)
        return;
    forwarder = std::make_shared<LogForwarder>();
    // The media threads log too. Each log line finds its C++ wrapper of the logging service through the C
    // object; with no wrapper kept alive, every line made one and dropped it again, and a line from another
    // thread that found one being dropped ended the program (std::bad_weak_ptr). The wrapper stays for
    // the whole run, past the end of static objects, as the media threads may log until the very end.
    static const auto &logging =
        *new std::shared_ptr<linphone::LoggingService>(linphone::LoggingService::get());
    logging->addListener(forwarder);
    unsigned mask = unsigned(linphone::LogLevel::Fatal) | unsigned(linphone::LogLevel::Error);
    if (lcSip().isInfoEnabled())
        mask |= unsigned(linphone::LogLevel::Warning);
    if (lcSip().isDebugEnabled())
        mask |= unsigned(linphone::LogLevel::Message) | unsigned(linphone::LogLevel::Debug);
    logging->setLogLevelMask(mask);
}

// The addresses host:port stands for (numeric hosts without a lookup), IPv4-mapped ones as IPv4.
std::vector<sockaddr_storage> resolvedAddresses(const QString &host, int port) {
    std::vector<sockaddr_storage> found;
    if (host.trimmed().isEmpty() || port <= 0)
        return found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.trimmed().toUtf8().constData(), QByteArray::number(port).constData(), &hints,
                    &list) != 0)
        return found;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        sockaddr_storage address{};
        if (ai->ai_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
                auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
                v4->sin_family = AF_INET;
                v4->sin_port = v6->sin6_port;
                std::memcpy(&v4->sin_addr, v6->sin6_addr.s6_addr + 12, 4);
            } else {
                std::memcpy(&address, ai->ai_addr, sizeof(sockaddr_in6));
            }
        } else if (ai->ai_family == AF_INET) {
            std::memcpy(&address, ai->ai_addr, sizeof(sockaddr_in));
        } else {
            continue;
        }
        const bool seen = std::any_of(found.begin(), found.end(), [&](const sockaddr_storage &other) {
            return std::memcmp(&other, &address, sizeof address) == 0;
        });
        if (!seen)
            found.push_back(address);
    }
    freeaddrinfo(list);
    return found;
}

} // namespace

int LinphoneSipEngine::Impl::s_keepAliveMs = kDefaultKeepAliveMs;
int LinphoneSipEngine::Impl::s_refusedRetryMs = kRegisterRefusedRetryMs;

LinphoneSipEngine::Impl::Impl(LinphoneSipEngine *owner, const QString &dataFolder)
    : q(owner), m_dataFolder(dataFolder) {
    m_tick.setInterval(kTickMs);
    // The idle clock wakes just after a deadline of liblinphone's: a coarse timer could come early.
    m_tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_tick, &QTimer::timeout, this, [this] { tick(); });
    m_kick.setSingleShot(true);
    m_kick.setInterval(0);
    QObject::connect(&m_kick, &QTimer::timeout, this, [this] { tick(); });
    m_clock.start();
    m_registerRetry.setSingleShot(true);
    QObject::connect(&m_registerRetry, &QTimer::timeout, this, [this] { retryRegister(); });
    m_refreshWatch.setSingleShot(true);
    QObject::connect(&m_refreshWatch, &QTimer::timeout, this, [this] { refreshUnanswered(); });
    m_networkSettle.setSingleShot(true);
    m_networkSettle.setInterval(kNetworkSettleMs);
    QObject::connect(&m_networkSettle, &QTimer::timeout, this, [this] { networkChanged(); });
    m_probeTimer.setSingleShot(true);
    QObject::connect(&m_probeTimer, &QTimer::timeout, this, [this] { probeTimer(); });
}

LinphoneSipEngine::Impl::~Impl() {
    shutdown(false);
    finishStopping();
}

QString LinphoneSipEngine::Impl::dataPath(const QString &name) const {
    return QDir(m_dataFolder).absoluteFilePath(name);
}

bool LinphoneSipEngine::Impl::start(const QString &listenIP, int listenPort, const QString &displayName,
                                    const QString &userName, const QString &authLogin, const QString &authPwd,
                                    const QString &domainRealm, const QString &serverAddr, int serverPort,
                                    const QString &proxyAddr, int proxyPort, bool useSoundDevice) {
    const QString plugins = emptyPluginFolder();
    if (!QDir().mkpath(m_dataFolder) || plugins.isEmpty()) {
        failed("Initialize", QStringLiteral("无法创建SIP数据目录 %1").arg(m_dataFolder));
        return false;
    }
    m_serverAddr = serverAddr.trimmed();
    m_serverPort = serverPort > 0 ? serverPort : 5060;
    m_domain = domainRealm.trimmed().isEmpty() ? m_serverAddr : domainRealm.trimmed();
    if (m_serverAddr.isEmpty() || userName.trimmed().isEmpty()) {
        failed("Initialize", QStringLiteral("SIP服务器或账号为空"));
        return false;
    }
    if (const QString problem = checkSecurity(); !problem.isEmpty()) {
        failed("Initialize", problem);
        return false;
    }
    if (listenPort > 0)
        finishStopping(); // a stopping core may still hold the port
    installLogForwarder();
    // Without the screen anyone who can put the server's address on a datagram could ring the phone.
    if (!installSocketScreen()) {
        failed("Initialize", QStringLiteral("SIP端口 %1 无法过滤来源").arg(listenPort));
        return false;
    }
    auto factory = linphone::Factory::get();
    const std::string folder = utf8(QDir(m_dataFolder).absolutePath() + '/');
    factory->setMspluginsDir(utf8(plugins));
    factory->setDataDir(folder);
    factory->setConfigDir(folder);
    factory->setDownloadDir(folder);

    // The server's addresses: the only senders the SIP socket hears, and where the interface to listen
    // on is found.
    const QString proxyHost = proxyAddr.trimmed().isEmpty() ? m_serverAddr : proxyAddr.trimmed();
    const int proxyPortUsed =
        proxyAddr.trimmed().isEmpty() ? m_serverPort : (proxyPort > 0 ? proxyPort : 5060);
    m_trustedPeers = resolvedAddresses(proxyHost, proxyPortUsed);
    for (const sockaddr_storage &address : resolvedAddresses(m_serverAddr, m_serverPort))
        if (std::none_of(m_trustedPeers.begin(), m_trustedPeers.end(), [&](const sockaddr_storage &known) {
                return std::memcmp(&known, &address, sizeof address) == 0;
            }))
            m_trustedPeers.push_back(address);
    // The engine speaks IPv4 only (use_ipv6=0): a name with both kinds of address is reached at its IPv4 one.
    std::stable_partition(m_trustedPeers.begin(), m_trustedPeers.end(),
                          [](const sockaddr_storage &address) { return address.ss_family == AF_INET; });
    if (m_trustedPeers.empty())
        qCWarning(lcSip) << "the SIP server" << proxyHost << "has no address; nothing will be heard from it";
    m_screen = std::make_shared<ScreenRules>();
    if (!m_trustedPeers.empty())
        m_screen->anchor = m_trustedPeers.front();
    // SIP and RTP listen on the interface that faces the server, not on every interface.
    QString bindAddress = listenIP.trimmed();
    if (bindAddress.isEmpty() && !m_trustedPeers.empty())
        bindAddress = addressTowards(m_trustedPeers.front());

    const QString silence = dataPath("silence.wav");
    const QString silenceFile = writeSilenceWav(silence) ? silence : QString();
    const QString config = engineConfigText(bindAddress, s_keepAliveMs, silenceFile);
    auto lpConfig = factory->createConfigFromString(utf8(config));
    applySecurityConfig(lpConfig);
    m_core = factory->createCoreWithConfig(lpConfig, nullptr);
    if (!m_core) {
        failed("Initialize", QStringLiteral("无法创建SIP引擎"));
        return false;
    }
    if (!screenRedirects()) {
        failed("Initialize", QStringLiteral("无法创建SIP引擎"));
        stopCore();
        return false;
    }
    m_core->addListener(m_self);
    m_core->enableAutoIterate(false);
    m_core->setMediaResourceMode(linphone::MediaResourceMode::SharedMediaResources);
    m_core->setIncTimeout(24 * 3600);
    m_core->setNortpTimeout(24 * 3600);
    m_core->removeSupportedTag("gruu");
    // The phone has no chat, and liblinphone's chat needs the message store, which is off: a MESSAGE
    // from anyone would crash it. Refused with 501 instead.
    m_core->disableChat(linphone::Reason::NotImplemented);
    // An encryption set is mandatory: no call is offered or taken without it.
    m_core->setMediaEncryption(m_mediaEncryption);
    m_core->setMediaEncryptionMandatory(m_mediaEncryption != linphone::MediaEncryption::None);
    m_core->enableVideoCapture(false);
    m_core->enableVideoDisplay(false);
    // Agents wear headsets: there is no echo to cancel, and the canceller would cost delay and eat into
    // a voice that sounds like what the agent hears.
    m_core->enableEchoCancellation(false);
    // The customer's voice waits in the jitter buffer before the headset plays it: liblinphone's 60 ms
    // is most of the voice's delay. It adapts upwards on a network that needs more.
    m_core->setAudioJittcomp(kJitterMs);
    m_core->enableAudioAdaptiveJittcomp(true);
    m_core->setUseRfc2833ForDtmf(true);
    m_core->setUseInfoForDtmf(false);
    m_core->setUserAgent("quor", "1.0");
    m_core->setAudioPortRange(16000, 32000);
    linphone_core_set_ring(m_core->cPtr(), nullptr);
    linphone_core_set_ringback(m_core->cPtr(), nullptr);
    // Only the program's own sounds play, at the volumes set: liblinphone's beeps (at a call's end, a
    // caller giving up, a call waiting) would sound at full level. Its hold beeps ignore that switch;
    // they play the silence file instead (or nothing, should it be missing).
    m_core->getConfig()->setInt("sound", "tone_indications", 0);
    linphone_core_set_tone(m_core->cPtr(), LinphoneToneCallOnHold, silence.toLocal8Bit().constData());
    m_useSoundDevice = useSoundDevice;
    m_silenceFile = silenceFile;
    m_devicesStale = false;
    applyGains();
    for (const auto &payload : m_core->getAudioPayloadTypes()) {
        const QString mime = qs(payload->getMimeType()).toUpper();
        payload->enable(mime == "PCMU" || mime == "PCMA" || mime == "OPUS" || mime == "TELEPHONE-EVENT");
    }

    auto nat = m_core->createNatPolicy();
    nat->enableStun(false);
    nat->enableIce(false);
    nat->enableTurn(false);
    nat->enableUpnp(false);
    m_core->setNatPolicy(nat);

    auto transports = factory->createTransports();
    transports->setUdpPort(listenPort > 0 ? listenPort : -1);
    transports->setTcpPort(0);
    transports->setTlsPort(0);
    transports->setDtlsPort(0);
    applySecurity(transports);
    // The screen is on the port before the socket is opened, where the port is known beforehand.
    m_sipPort = listenPort > 0 && !streamTransport() ? listenPort : 0;
    screenPort(m_sipPort, m_screen.get());
    if (m_core->setTransports(transports) != 0 || m_core->start() != 0) {
        failed("Initialize", QStringLiteral("SIP端口 %1 无法使用").arg(listenPort));
        stopCore();
        return false;
    }
    // liblinphone starts even when it could not bind its SIP port; it then listens nowhere.
    const auto used = m_core->getTransportsUsed();
    const int boundPort = used && !streamTransport() ? used->getUdpPort() : 0;
    if (!streamTransport() && (boundPort <= 0 || (listenPort > 0 && boundPort != listenPort))) {
        failed("Initialize", QStringLiteral("SIP端口 %1 无法使用").arg(listenPort));
        stopCore();
        return false;
    }
    m_sipPort = boundPort;
    screenPort(m_sipPort, m_screen.get());
    m_core->setNetworkReachable(true);
    m_core->enableKeepAlive(false);
    // The period the core read from its configuration, for as long as it runs.
    m_keepAlivePeriodMs = s_keepAliveMs;
    keepAliveArmed(false);
    // The sound system's devices are known only once the core has started (and change later).
    chooseSoundDevices();

    auto identity = factory->createAddress(utf8("sip:" + userName.trimmed() + '@' + m_domain));
    auto server = factory->createAddress(utf8("sip:" + m_serverAddr + ':' + QString::number(m_serverPort) +
                                              ";transport=" + transportParameter()));
    auto proxy = proxyAddr.trimmed().isEmpty()
                     ? server
                     : factory->createAddress(utf8("sip:" + proxyAddr.trimmed() + ':' +
                                                   QString::number(proxyPort > 0 ? proxyPort : 5060) +
                                                   ";transport=" + transportParameter() + ";lr"));
    if (!identity || !server || !proxy) {
        failed("Initialize", QStringLiteral("SIP地址无效"));
        stopCore();
        return false;
    }
    identity->setDisplayName(utf8(displayName));
    const QString login = authLogin.isEmpty() ? userName : authLogin;
    m_core->addAuthInfo(
        factory->createAuthInfo(utf8(userName), utf8(login), utf8(authPwd), "", "", utf8(m_domain)));
    auto params = m_core->createAccountParams();
    params->setIdentityAddress(identity);
    params->setServerAddress(server);
    params->setRoutesAddresses({proxy});
    params->enableRegister(false);
    params->enablePublish(false);
    params->setContactUriParameters(renewToken());
    params->setNatPolicy(nat);
    m_account = m_core->createAccount(params);
    if (!m_account || m_core->addAccount(m_account) != 0) {
        failed("Initialize", QStringLiteral("无法创建SIP账号"));
        stopCore();
        return false;
    }
    m_core->setDefaultAccount(m_account);
    watchSipSocket();
    if (!streamTransport() && !m_guardedSocket) {
        failed("Initialize", QStringLiteral("SIP端口 %1 无法过滤来源").arg(boundPort));
        stopCore();
        return false;
    }
    m_boundAddress = bindAddress;
    m_followNetwork = listenIP.trimmed().isEmpty() && !bindAddress.isEmpty();
    watchNetwork();
    startProbing();
    m_tick.start(kTickMs);
    wake();
    post(VaxEvent::OnInitialized);
    return true;
}

// Ends the calls and stops the core, which unregisters. Reported (UnInitialize), the core then stops in
// the background: the tick keeps driving it until it is off, so a registrar that never answers cannot
// freeze the UI. Unreported (a new Initialize, destruction), it stops at once.
void LinphoneSipEngine::Impl::shutdown(bool report) {
    if (!m_core)
        return;
    for (const auto &tracked : m_calls) {
        tracked->localEnd = true;
        tracked->ended = true; // no call events once the engine is being stopped
        const auto state = tracked->call->getState();
        if (state != linphone::Call::State::End && state != linphone::Call::State::Released &&
            state != linphone::Call::State::Error)
            tracked->call->terminate();
    }
    StoppingCore stopping = stoppingCore(kStopLimitMs, report);
    // Stopping the core unregisters the account itself.
    if (report && m_account && m_account->getParams()->registerEnabled()) {
        stopping.unregistering = m_account;
        post(VaxEvent::OnTryingToUnRegister);
    }
    detachCore();
    if (report) {
        stopping.core->stopAsync();
        m_stopping.push_back(stopping);
        m_tick.start(kTickMs);
    } else {
        release(stopping);
    }
}

// Drives the cores that are stopping; releases those that are off (or overdue).
void LinphoneSipEngine::Impl::driveStoppingCores() {
    for (auto it = m_stopping.begin(); it != m_stopping.end();) {
        it->core->iterate();
        if (it->core->getGlobalState() == linphone::GlobalState::Off || it->deadline.hasExpired()) {
            StoppingCore done = *it;
            it = m_stopping.erase(it);
            release(done);
        } else {
            ++it;
        }
    }
    if (!m_core && m_stopping.empty())
        m_tick.stop();
}

void LinphoneSipEngine::Impl::release(StoppingCore &stopping) {
    if (stopping.core->getGlobalState() != linphone::GlobalState::Off)
        stopping.core->stop();
    unscreenPort(stopping.port, stopping.screen.get());
    stopping.core->removeListener(m_self);
    if (stopping.unregistering)
        post(VaxEvent::OnFailToUnRegister);
    if (stopping.report)
        post(VaxEvent::OnUnInitialized);
}

// The current core, for its way down: from now on its SIP socket takes answers only (the un-REGISTER's,
// the BYEs'), and the stop, which reads the socket on its own, reads it through the screen too.
StoppingCore LinphoneSipEngine::Impl::stoppingCore(int limitMs, bool report) {
    if (m_screen)
        m_screen->requests = false;
    return {m_core, nullptr, QDeadlineTimer(limitMs), report, m_screen, m_sipPort};
}

// Forgets the current core and everything that belonged to it.
void LinphoneSipEngine::Impl::detachCore() {
    m_calls.clear();
    m_strayCalls.clear();
    m_pendingDial.reset();
    m_dtmfQueue.clear();
    m_pendingTransfers.clear();
    m_lines = {};
    m_account.reset();
    m_screen.reset();
    dropSipNotifier();
    stopWatchingNetwork();
    stopProbing();
    m_core.reset();
    m_registered = false;
    m_registerRequested = false;
    m_refreshReported = false;
    m_registerRetry.stop();
    m_registerRetryMs = kRegisterRetryFirstMs;
    m_refreshWatch.stop();
    m_refreshDue = -1;
    m_keepAliveDue = -1;
    m_drainTicks = 0;
    if (m_stopping.empty())
        m_tick.stop();
}

// A core that failed to start.
void LinphoneSipEngine::Impl::stopCore() {
    if (!m_core)
        return;
    StoppingCore stopping = stoppingCore(0, false);
    detachCore();
    release(stopping);
}

void LinphoneSipEngine::Impl::finishStopping() {
    auto stopping = std::move(m_stopping);
    m_stopping.clear();
    for (auto &core : stopping)
        release(core);
}

// An RTP endpoint on loopback that sends a G.711 tone and keeps the audio it receives.
#include "tests/support/RtpPeer.h"
#include "tests/support/TestSupport.h"

#include "tests/support/SipPeers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace quortest {

namespace {

constexpr int kRate = 8000;
constexpr int kPacketMs = 20;
constexpr int kPacketSamples = kRate * kPacketMs / 1000;
constexpr int kTelephoneEvent = 101;
// How late a packet may arrive before the wait for it counts as silence: a listener's jitter buffer (as
// liblinphone's 60 ms) hides a sender that is a little late on a busy machine.
constexpr qint64 kLateMs = 60;

int bindLoopbackUdp(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void putBigEndian(uint8_t *at, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        at[i] = uint8_t(value & 0xFF);
}

uint32_t getBigEndian(const uint8_t *at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | at[i];
    return value;
}

} // namespace

RtpPeer::RtpPeer() {
    std::random_device random;
    m_sequence = uint16_t(random());
    m_timestamp = random();
    m_ssrc = random();
}

RtpPeer::~RtpPeer() {
    stop();
}

bool RtpPeer::start(int port) {
    if (m_fd >= 0)
        return true;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int candidate = port > 0 ? port : FreeUdpPort(2);
        if (candidate <= 0)
            return false;
        m_fd = bindLoopbackUdp(candidate);
        m_rtcpFd = m_fd >= 0 ? bindLoopbackUdp(candidate + 1) : -1;
        if (m_fd >= 0 && m_rtcpFd >= 0) {
            m_port = candidate;
            m_stopping = false;
            m_thread = std::thread([this] { run(); });
            return true;
        }
        // Someone took a port between its choice and now.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (port > 0)
            return false;
    }
    return false;
}

void RtpPeer::stop() {
    if (m_thread.joinable()) {
        m_stopping = true;
        m_thread.join();
    }
    for (int *fd : {&m_fd, &m_rtcpFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void RtpPeer::run() {
    while (!m_stopping) {
        int timeoutMs = kPacketMs;
        {
            std::lock_guard lock(m_mutex);
            if (m_sending && !m_farEnd.empty())
                timeoutMs = int(std::clamp<qint64>(m_nextSendMs - AudioClockMs(), 0, kPacketMs));
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_rtcpFd, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) > 0) {
            if (fds[0].revents & POLLIN)
                receive(m_fd);
            if (fds[1].revents & POLLIN)
                receive(m_rtcpFd);
        }
        sendDue(AudioClockMs());
    }
}

void RtpPeer::receive(int fd) {
    uint8_t data[2048];
    for (;;) {
        sockaddr_in from{};
        iovec buffer = {data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(fd, &message, 0);
        if (length < 0)
            return;
        // The kernel's stamp of its arrival, so a late wake-up of this thread is not taken for late audio.
        // Worked out in microseconds and only then cut to milliseconds: two readings each cut first could
        // put a packet a millisecond before the one that came ahead of it.
        qint64 arrivalUs = AudioClockUs();
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp, now;
                std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                ::clock_gettime(CLOCK_REALTIME, &now);
                const qint64 waitedUs =
                    (now.tv_sec - stamp.tv_sec) * 1000000 + (now.tv_nsec - stamp.tv_nsec) / 1000;
                arrivalUs -= std::clamp<qint64>(waitedUs, 0, 10000000);
            }
        }
        const qint64 arrivalMs = arrivalUs / 1000;
        if (fd == m_rtcpFd || length < 12 || (data[0] >> 6) != 2)
            continue;
        const int payloadType = data[1] & 0x7F;
        // RTCP sent to the RTP port (types 200 to 204 read as 72 to 76).
        if (payloadType >= 72 && payloadType <= 76)
            continue;
        size_t header = 12 + 4 * size_t(data[0] & 0x0F);
        if ((data[0] & 0x10) && size_t(length) >= header + 4)
            header += 4 + 4 * size_t(getBigEndian(data + header + 2, 2));
        const size_t padding = (data[0] & 0x20) ? data[length - 1] : 0;
        if (header + padding > size_t(length))
            continue;

        RtpPacketInfo packet;
        packet.arrivalMs = arrivalMs;
        packet.marker = data[1] & 0x80;
        packet.payloadType = payloadType;
        packet.sequence = uint16_t(getBigEndian(data + 2, 2));
        packet.timestamp = getBigEndian(data + 4, 4);
        packet.ssrc = getBigEndian(data + 8, 4);
        packet.payloadBytes = int(size_t(length) - header - padding);
        const uint8_t *payload = data + header;
        if (payloadType == kTelephoneEvent && packet.payloadBytes >= 4)
            packet.event = payload[0];

        std::lock_guard lock(m_mutex);
        if (m_farEnd.empty()) {
            m_farEnd.resize(sizeof from);
            std::memcpy(m_farEnd.data(), &from, sizeof from);
        }
        // Missing sequence numbers of a sender are lost packets; a late or repeated one is not counted.
        int missing = 0;
        const auto highest = m_highestSequence.find(packet.ssrc);
        if (highest != m_highestSequence.end()) {
            const uint16_t step = uint16_t(packet.sequence - highest->second);
            if (step > 1 && step < 1000)
                missing = step - 1;
            else if (step == 0 || step >= 0x8000)
                missing = -1;
        }
        if (missing >= 0)
            m_highestSequence[packet.ssrc] = packet.sequence;
        m_lost += std::max(0, missing);

        if ((payloadType == 0 || payloadType == 8) && missing >= 0)
            play(packet, payload, missing);
        m_packets.push_back(packet);
    }
}

// The audio is laid on the clock as a listener with a jitter buffer of kLateMs plays it: a packet late by
// more leaves silence before it, and one that would play further ahead than that (the rest of a burst
// after a stall) is dropped.
void RtpPeer::play(RtpPacketInfo &packet, const uint8_t *payload, int missing) {
    const size_t samples = size_t(packet.payloadBytes);
    const qint64 startMs = packet.arrivalMs - qint64(samples) * 1000 / kRate;
    if (m_audio.empty())
        m_audioStartMs = startMs - qint64(missing) * qint64(samples) * 1000 / kRate;
    m_audio.resize(m_audio.size() + size_t(missing) * samples, 0);
    const qint64 due = (startMs - m_audioStartMs) * kRate / 1000;
    const qint64 slack = kLateMs * kRate / 1000;
    if (qint64(m_audio.size()) < due - slack)
        m_audio.resize(size_t(due), 0);
    else if (qint64(m_audio.size()) > due + slack)
        return;
    packet.audioOffset = m_audio.size();
    packet.audioSamples = samples;
    for (size_t i = 0; i < samples; ++i)
        m_audio.push_back(packet.payloadType == 0 ? UlawToLinear(payload[i]) : AlawToLinear(payload[i]));
}

void RtpPeer::sendDue(qint64 now) {
    std::lock_guard lock(m_mutex);
    if (!m_sending)
        return;
    if (m_farEnd.empty()) {
        m_nextSendMs = now;
        return;
    }
    // A stall is caught up in a burst, as a sender reading a sound card's buffer does; after one longer
    // than such a buffer the stream goes on from now, its timestamps counting the time missed.
    if (now - m_nextSendMs > 1000) {
        m_timestamp += uint32_t((now - m_nextSendMs) * kRate / 1000);
        m_nextSendMs = now;
    }
    while (now >= m_nextSendMs) {
        uint8_t packet[12 + kPacketSamples];
        packet[0] = 0x80;
        packet[1] = uint8_t((m_markNext ? 0x80 : 0) | m_sendPayloadType);
        putBigEndian(packet + 2, m_sequence, 2);
        putBigEndian(packet + 4, m_timestamp, 4);
        putBigEndian(packet + 8, m_ssrc, 4);
        int16_t samples[kPacketSamples];
        m_generator.fill(samples);
        for (int i = 0; i < kPacketSamples; ++i)
            packet[12 + i] = m_sendPayloadType == 8 ? LinearToAlaw(samples[i]) : LinearToUlaw(samples[i]);
        ::sendto(m_fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr *>(m_farEnd.data()),
                 socklen_t(m_farEnd.size()));
        m_markNext = false;
        if (m_stampNext) {
            m_toneSentAtMs = now;
            m_stampNext = false;
        }
        ++m_sequence;
        m_timestamp += kPacketSamples;
        ++m_sent;
        m_lastSentMs = now;
        m_nextSendMs += kPacketMs;
    }
}

void RtpPeer::setFarEnd(const QString &host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, host.toLatin1().constData(), &addr.sin_addr);
    std::lock_guard lock(m_mutex);
    m_farEnd.resize(sizeof addr);
    std::memcpy(m_farEnd.data(), &addr, sizeof addr);
}

bool RtpPeer::learnedPeer() const {
    std::lock_guard lock(m_mutex);
    return !m_farEnd.empty();
}

QString RtpPeer::farEnd() const {
    std::lock_guard lock(m_mutex);
    if (m_farEnd.empty())
        return {};
    sockaddr_in addr;
    std::memcpy(&addr, m_farEnd.data(), sizeof addr);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return QString("%1:%2").arg(host).arg(ntohs(addr.sin_port));
}

void RtpPeer::sendTone(double hz, double amplitude, int payloadType) {
    std::lock_guard lock(m_mutex);
    m_generator.set(hz, amplitude);
    m_sendPayloadType = payloadType;
    if (!m_sending) {
        const qint64 now = AudioClockMs();
        // The timestamps count the pause, as the sampling clock of a real endpoint goes on.
        if (m_sent > 0 && now - m_lastSentMs > kPacketMs)
            m_timestamp += uint32_t((now - m_lastSentMs - kPacketMs) * kRate / 1000);
        m_sending = true;
        m_markNext = true;
        m_nextSendMs = now;
    }
    m_stampNext = true;
    m_toneSentAtMs = -1;
}

void RtpPeer::stopSending() {
    std::lock_guard lock(m_mutex);
    m_sending = false;
}

qint64 RtpPeer::toneSentAtMs() const {
    std::lock_guard lock(m_mutex);
    return m_toneSentAtMs;
}

int RtpPeer::packetsSent() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
}

int RtpPeer::packetsReceived() const {
    std::lock_guard lock(m_mutex);
    return int(m_packets.size());
}

int RtpPeer::lost() const {
    std::lock_guard lock(m_mutex);
    return m_lost;
}

std::vector<RtpPacketInfo> RtpPeer::packets() const {
    std::lock_guard lock(m_mutex);
    return m_packets;
}

qint64 RtpPeer::lastArrivalMs() const {
    std::lock_guard lock(m_mutex);
    return m_packets.empty() ? -1 : m_packets.back().arrivalMs;
}

size_t RtpPeer::sampleAt(qint64 ms) const {
    return size_t(std::clamp<qint64>((ms - m_audioStartMs) * kRate / 1000, 0, qint64(m_audio.size())));
}

std::vector<int16_t> RtpPeer::received(qint64 fromMs, qint64 toMs) const {
    std::lock_guard lock(m_mutex);
    const qint64 endMs = toMs < 0 ? AudioClockMs() : toMs;
    if (m_audio.empty() || endMs <= fromMs)
        return {};
    const size_t from = sampleAt(fromMs);
    std::vector<int16_t> audio(m_audio.begin() + from, m_audio.begin() + std::max(from, sampleAt(endMs)));
    // Nothing came for longer than a packet and the jitter buffer take: silence up to the end.
    const qint64 heardToMs = m_audioStartMs + qint64(m_audio.size()) * 1000 / kRate;
    if (endMs - heardToMs > kPacketMs + kLateMs)
        audio.resize(audio.size() + size_t((endMs - std::max(fromMs, heardToMs)) * kRate / 1000), 0);
    return audio;
}

ToneReport RtpPeer::tone(double hz, qint64 fromMs, qint64 toMs, const ToneOptions &options) const {
    ToneOptions at8k = options;
    at8k.rate = kRate;
    return AnalyzeTone(received(fromMs, toMs), hz, at8k);
}

qint64 RtpPeer::firstArrivalOfTone(double hz, qint64 fromMs, const ToneOptions &options) const {
    std::lock_guard lock(m_mutex);
    for (const RtpPacketInfo &packet : m_packets) {
        if (packet.arrivalMs < fromMs || packet.audioSamples == 0)
            continue;
        // The packet is one block.
        ToneOptions perPacket = options;
        perPacket.rate = kRate;
        perPacket.blockMs = int(packet.audioSamples * 1000 / kRate);
        const auto audio = std::span<const int16_t>(m_audio).subspan(packet.audioOffset, packet.audioSamples);
        if (AnalyzeTone(audio, hz, perPacket).heard())
            return packet.arrivalMs;
    }
    return -1;
}

} // namespace quortest

// The customer's end of a call's audio: an RTP endpoint on a loopback UDP port that sends a G.711 tone
// and keeps what it hears, working on its own thread so it needs no event loop.
#pragma once

#include "tests/support/Tones.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quortest {

// One RTP packet received; times are AudioClockMs().
struct RtpPacketInfo {
    qint64 arrivalMs = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    int payloadType = 0;
    bool marker = false;
    int payloadBytes = 0;
    int event = -1; // the event of a telephone-event (payload type 101) packet
    // Where its decoded audio lies in what was heard (PCMU and PCMA; none when it came too late to play).
    size_t audioOffset = 0;
    size_t audioSamples = 0;
};

// Binds 127.0.0.1:port for RTP and port + 1 for RTCP (drained, so the far end gets no ICMP errors). The
// far end is learnt from the first packet received, as a symmetric RTP endpoint does, unless set.
class RtpPeer {
public:
    RtpPeer();
    ~RtpPeer();
    RtpPeer(const RtpPeer &) = delete;
    RtpPeer &operator=(const RtpPeer &) = delete;

    // port 0: a free pair is picked.
    bool start(int port = 0);
    void stop();
    int port() const { return m_port; }
    qint64 nowMs() const { return AudioClockMs(); }

    // Sends to host:port from now on instead of to the learnt address.
    void setFarEnd(const QString &host, int port);
    bool learnedPeer() const;
    // "host:port" of where it sends, empty while unknown.
    QString farEnd() const;

    // Starts sending a tone (or changes it), a packet of 20 ms every 20 ms, once the far end is known.
    // payloadType: 0 (PCMU) or 8 (PCMA).
    void sendTone(double hz, double amplitude, int payloadType = 0);
    void stopSending();
    // When the first packet of the tone set last went out; -1 until then.
    qint64 toneSentAtMs() const;
    int packetsSent() const;

    int packetsReceived() const;
    // Packets missing from the sequence numbers of each sender.
    int lost() const;
    std::vector<RtpPacketInfo> packets() const;
    qint64 lastArrivalMs() const;
    // The decoded audio heard in [fromMs, toMs) (toMs -1: up to now) as a listener with a jitter buffer of
    // 60 ms plays it: each packet when it came, silence for a lost packet, for a sender later than the
    // buffer hides and since the last packet; a burst beyond the buffer is dropped.
    std::vector<int16_t> received(qint64 fromMs = 0, qint64 toMs = -1) const;
    ToneReport tone(double hz, qint64 fromMs = 0, qint64 toMs = -1, const ToneOptions &options = {}) const;
    // The arrival of the first packet from fromMs on whose audio carries the tone; -1 when none did.
    qint64 firstArrivalOfTone(double hz, qint64 fromMs = 0, const ToneOptions &options = {}) const;

private:
    void run();
    void receive(int fd);
    void sendDue(qint64 now);
    void play(RtpPacketInfo &packet, const uint8_t *payload, int missing);
    size_t sampleAt(qint64 ms) const;

    int m_port = 0;
    int m_fd = -1;
    int m_rtcpFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex;
    // The far end, a sockaddr_in; learnt or set.
    std::vector<char> m_farEnd;
    bool m_farEndSet = false;
    // Sending.
    bool m_sending = false;
    int m_sendPayloadType = 0;
    SineGenerator m_generator;
    qint64 m_nextSendMs = 0;
    qint64 m_lastSentMs = 0;
    bool m_markNext = true;
    bool m_stampNext = false;
    qint64 m_toneSentAtMs = -1;
    uint16_t m_sequence;
    uint32_t m_timestamp;
    uint32_t m_ssrc;
    int m_sent = 0;
    // Receiving: the audio heard, 8 samples a millisecond from m_audioStartMs.
    std::vector<RtpPacketInfo> m_packets;
    std::vector<int16_t> m_audio;
    qint64 m_audioStartMs = 0;
    int m_lost = 0;
    std::map<uint32_t, uint16_t> m_highestSequence;
};

} // namespace quortest

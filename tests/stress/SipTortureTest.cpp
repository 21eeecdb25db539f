// SIP torture against the signed-in client: the messages of tests/stress/torture/ (RFC 4475 and our own
// malformed INVITEs, offers and NOTIFYs) go from a raw UDP sender on loopback straight to the client's SIP
// port while it is registered to Kamailio. After each batch the client must still answer through the
// proxy, hold no call, and have lost no registration; at the end a normal call must work.
#include "tests/stress/sip/RegisteredAgent.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>

#include <arpa/inet.h>
#include <iostream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using quortest::waitFor;

namespace {

// Messages that crash liblinphone 5.1, each kept away by the client's own screen before the engine reads
// it (see sip/linphone/Screen.h), and sent by the main run like any other:
// - an INVITE whose From display name is about 1,010 characters or more (SIGSEGV in
//   MediaSessionPrivate::makeLocalMediaDescription): invite/huge-display-name.sip, as too long a header;
// - an offer without its o= line (SIGSEGV in belle_sdp_origin_get_address): sdp/no-origin.sip;
// - a header line with no name (": value"), which leaves the peer's channel broken so that stopping the
//   engine crashes in belle_sip_provider_clean_channels: invite/header-name-empty.sip;
// - a multipart body whose Content-Type names no boundary (a NULL read in belle-sip's check_body):
//   invite/multipart-without-boundary.sip.
// A SIP MESSAGE (rfc4475-valid/mpart01.sip, stray/message-text.sip) no longer crashes it: chat is off.

// What a torture file's placeholders stand for in one sending.
struct Fill {
    int clientPort = 0;
    int senderPort = 0;
    QString serial;
    // The URI parameters of the client's Contact (its token), put after {{client}} in a start line: the
    // client reads only requests addressed as the proxy would address them.
    QByteArray clientParams = {};
};

// The datagrams of a torture file (see tests/stress/torture/README.md for the placeholders).
QList<QByteArray> Expand(const QByteArray &file, const Fill &fill, quint32 randomStart) {
    QByteArray text = file;
    text.replace("\n", "\r\n");
    std::mt19937 random(randomStart);
    QByteArray out;
    QList<qsizetype> cuts;
    QList<qsizetype> lengths;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf("{{", at);
        const qsizetype close = open < 0 ? -1 : text.indexOf("}}", open + 2);
        if (close < 0) {
            out += text.mid(at);
            break;
        }
        out += text.mid(at, open - at);
        at = close + 2;
        const QByteArray macro = text.mid(open + 2, close - open - 2);
        const QList<QByteArray> parts = macro.split(':');
        const QByteArray name = parts.value(0);
        const int count = parts.value(1).toInt();
        const QByteArray rest = parts.mid(2).join(':');
        if (name == "client") {
            out += "127.0.0.1:" + QByteArray::number(fill.clientPort);
            const qsizetype datagramStart = cuts.isEmpty() ? 0 : cuts.last();
            if (out.indexOf("\r\n", datagramStart) < 0)
                out += fill.clientParams;
        } else if (name == "sender") {
            out += "127.0.0.1:" + QByteArray::number(fill.senderPort);
        } else if (name == "user") {
            out += "8001";
        } else if (name == "n") {
            out += fill.serial.toLatin1();
        } else if (name == "length") {
            lengths << out.size();
        } else if (name == "repeat") {
            out += rest.repeated(count);
        } else if (name == "lines") {
            QByteArrayList lines;
            for (int i = 0; i < count; ++i)
                lines << rest;
            out += lines.join("\r\n");
        } else if (name == "bytes") {
            for (int i = 0; i < count; ++i)
                out += char(random() & 0xFF);
        } else if (name == "byte") {
            out += char(parts.value(1).toInt(nullptr, 16));
        } else if (name == "lf") {
            out += '\n';
        } else if (name == "datagram") {
            if (text.mid(at, 2) == "\r\n")
                at += 2;
            cuts << out.size();
        } else {
            out += text.mid(open, close + 2 - open);
        }
    }
    // Each length is the size of what follows the first empty line after it, up to its datagram's end.
    cuts << out.size();
    for (qsizetype i = lengths.size() - 1; i >= 0; --i) {
        const qsizetype position = lengths[i];
        qsizetype end = out.size();
        for (qsizetype cut : cuts)
            if (cut >= position) {
                end = cut;
                break;
            }
        const qsizetype blank = out.indexOf("\r\n\r\n", position);
        const QByteArray digits = QByteArray::number(blank < 0 || blank + 4 > end ? 0 : end - blank - 4);
        out.insert(position, digits);
        for (qsizetype &cut : cuts)
            if (cut > position)
                cut += digits.size();
    }
    QList<QByteArray> datagrams;
    qsizetype start = 0;
    for (qsizetype cut : cuts) {
        datagrams << out.mid(start, cut - start);
        start = cut;
    }
    return datagrams;
}

// The value of a header of a SIP message (full or compact name), empty when absent.
QByteArray Header(const QByteArray &message, const QByteArray &name, const QByteArray &compact = {}) {
    const qsizetype end = message.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = message.left(end < 0 ? message.size() : end).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray key = line.left(colon).trimmed().toLower();
        if (key == name.toLower() || (!compact.isEmpty() && key == compact))
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArrayList Headers(const QByteArray &message, const QByteArray &name) {
    QByteArrayList values;
    const qsizetype end = message.indexOf("\r\n\r\n");
    for (const QByteArray &raw : message.left(end < 0 ? message.size() : end).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.toLower().startsWith(name.toLower() + ":"))
            values << line.mid(name.size() + 1).trimmed();
    }
    return values;
}

int StatusCode(const QByteArray &message) {
    return message.startsWith("SIP/2.0 ") ? message.mid(8, 3).toInt() : 0;
}

QByteArray CSeqMethod(const QByteArray &message) {
    return Header(message, "CSeq").split(' ').value(1).trimmed();
}

// A UDP socket on 127.0.0.1 that sends the torture and plays the far end of whatever the client answers.
class RawSender {
public:
    RawSender() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Room for a 64 KB datagram.
        const int size = 1 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~RawSender() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawSender(const RawSender &) = delete;
    RawSender &operator=(const RawSender &) = delete;

    int port() const { return m_port; }

    bool send(const QByteArray &datagram, int port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(quint16(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(m_fd, datagram.constData(), size_t(datagram.size()), 0,
                        reinterpret_cast<sockaddr *>(&to), sizeof to) == datagram.size();
    }

    // Datagrams that arrived since the last call, with the port each came from.
    QList<QPair<int, QByteArray>> receive() {
        QList<QPair<int, QByteArray>> got;
        static char buffer[70000];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
            if (n < 0)
                return got;
            got.append({ntohs(from.sin_port), QByteArray(buffer, int(n))});
        }
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// How the far end ended an incoming call the torture started.
enum class CallEnd { Cancelled, HungUp, Refused, NotEnded };

// One file's run.
struct Outcome {
    QList<int> codes;            // final and provisional answers to what was sent
    QList<CallEnd> calls;        // the incoming calls it started in the client
    QStringList statuses;        // the agent statuses sent meanwhile
    bool heardAfterwards = true; // the client still answers this sender's next request
};

class SipTorture : public quortest::RegisteredAgent {
protected:
    // Sends one torture file from a sender of its own and cleans up after it as a well-behaved caller
    // would: a call that rings is cancelled, an answered one acknowledged and hung up, a refused one
    // acknowledged. What the client sends on its own (a call for a REFER, a NOTIFY) is answered too.
    Outcome Torture(const QString &path, const QString &name) {
        Outcome outcome;
        // liblinphone keeps a parser per peer: a fresh sender keeps one message's leftovers from the next.
        sender = std::make_unique<RawSender>();
        const qsizetype statusesBefore = Statuses().size();
        const QString serial = QString("t%1x%2").arg(round).arg(++sent);
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        const QList<QByteArray> datagrams =
            Expand(file.readAll(),
                   {target, sender->port(), serial, target == clientPort ? clientParams : QByteArray()},
                   quint32(qHash(name)));
        const int callsBefore = Count(VaxEvent::OnIncomingCallStarted);
        for (const QByteArray &datagram : datagrams) {
            sender->send(datagram, target);
            ++datagramsSent;
            bytesSent += datagram.size();
        }
        // Until the client gave its final answer or rang, or a short while for what it answers nothing.
        bool ringing = false;
        waitFor(
            [&] {
                Exchange();
                for (const QByteArray &answer : AnswersTo(serial)) {
                    ringing = ringing || StatusCode(answer) == 180;
                    if (StatusCode(answer) >= 200)
                        return true;
                }
                return ringing && Count(VaxEvent::OnIncomingCallStarted) > callsBefore;
            },
            300);
        if (ringing)
            waitFor([&] { return Count(VaxEvent::OnIncomingCallStarted) > callsBefore; }, 2000);
        Exchange();
        for (const QByteArray &answer : AnswersTo(serial))
            outcome.codes << StatusCode(answer);
        // Does the client still hear this sender? (A request it took as incomplete may be completed by
        // this one and only now start a call.)
        outcome.heardAfterwards = Answers(*sender, target, 1000);

        for (const Event &call : EventsSince(VaxEvent::OnIncomingCallStarted, callsBefore)) {
            const CallEnd end = EndCall(call.params.value(0).toByteArray());
            // Whatever SIP could not end, the agent ends from the softphone (a rejection).
            if (end == CallEnd::NotEnded && mainForm->HangupBtn->isVisible())
                mainForm->HangupBtn->click();
            outcome.calls << end;
        }
        waitFor([this] { return Idle(); }, 3000);
        outcome.statuses = Statuses().mid(statusesBefore);
        return outcome;
    }

    // Reads what arrived at the current sender and the probe, keeps it, and answers the client's own
    // requests.
    void Exchange() {
        for (RawSender *socket : {sender.get(), &probe}) {
            if (!socket)
                continue;
            for (const auto &[port, message] : socket->receive()) {
                // A CRLF keep-alive's answer.
                if (message.trimmed().isEmpty())
                    continue;
                received << message;
                if (!message.startsWith("SIP/2.0") && (port == clientPort || port == proxyPort))
                    AnswerRequest(*socket, message, port);
            }
        }
    }

    // A request from the client: a call (what a REFER asks for) is declined, anything else accepted.
    void AnswerRequest(RawSender &socket, const QByteArray &request, int port) {
        const QByteArray method = request.left(request.indexOf(' '));
        ++requestsFromClient[QString::fromLatin1(method)];
        if (method == "ACK")
            return;
        const bool invite = method == "INVITE";
        QByteArray response = invite ? "SIP/2.0 603 Decline\r\n" : "SIP/2.0 200 OK\r\n";
        for (const QByteArray &via : Headers(request, "Via"))
            response += "Via: " + via + "\r\n";
        response += "From: " + Header(request, "From") + "\r\n";
        QByteArray to = Header(request, "To");
        if (!to.contains(";tag="))
            to += ";tag=torture";
        response += "To: " + to + "\r\nCall-ID: " + Header(request, "Call-ID") +
                    "\r\nCSeq: " + Header(request, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
        socket.send(response, port);
    }

    QByteArrayList AnswersTo(const QString &serial) const {
        QByteArrayList found;
        for (const QByteArray &message : received)
            if (message.startsWith("SIP/2.0") && Header(message, "Call-ID", "i").contains(serial.toLatin1()))
                found << message;
        return found;
    }

    QList<Event> EventsSince(int id, int skip) const {
        QList<Event> found;
        for (const Event &event : events)
            if (event.id == id && skip-- <= 0)
                found << event;
        return found;
    }

    // Ends the incoming call callId the way its caller would, and tells how once the client reported its end.
    CallEnd EndCall(const QByteArray &callId) {
        QSet<QByteArray> done; // CSeq + status of the final answers already acknowledged
        bool cancelled = false;
        bool byeSent = false;
        bool refused = false;
        const bool ended = waitFor(
            [&] {
                Exchange();
                for (const QByteArray &answer : received) {
                    if (!answer.startsWith("SIP/2.0") || Header(answer, "Call-ID", "i") != callId ||
                        CSeqMethod(answer) != "INVITE")
                        continue;
                    const int code = StatusCode(answer);
                    if (code >= 180 && code < 200 && !cancelled) {
                        sender->send(Request("CANCEL", answer, false), target);
                        cancelled = true;
                    } else if (code >= 200 &&
                               !done.contains(Header(answer, "To") + QByteArray::number(code))) {
                        done.insert(Header(answer, "To") + QByteArray::number(code));
                        refused = refused || code >= 300;
                        sender->send(Request("ACK", answer, code < 300), target);
                        if (code < 300 && !byeSent) {
                            sender->send(Request("BYE", answer, true), target);
                            byeSent = true;
                        }
                    }
                }
                for (const Event &event : events)
                    if ((event.id == VaxEvent::OnIncomingCallEnded &&
                         event.params.value(0).toByteArray() == callId) ||
                        (event.id == VaxEvent::OnHungupCall && byeSent))
                        return true;
                return false;
            },
            3000);
        if (!ended)
            return CallEnd::NotEnded;
        return byeSent     ? CallEnd::HungUp
               : cancelled ? CallEnd::Cancelled
               : refused   ? CallEnd::Refused
                           : CallEnd::NotEnded;
    }

    // A CANCEL, ACK or BYE for the INVITE that answer answers. A CANCEL and the ACK of a refusal belong
    // to the INVITE's transaction; an ACK of a 2xx and a BYE are new requests in the dialog.
    QByteArray Request(const QByteArray &method, const QByteArray &answer, bool inDialog) {
        const QByteArray cseq = Header(answer, "CSeq").split(' ').value(0);
        QByteArray to = Header(answer, "To");
        if (method == "CANCEL")
            to = to.left(to.lastIndexOf(";tag="));
        QByteArray message = method + " sip:8001@127.0.0.1:" + QByteArray::number(target) +
                             (target == clientPort ? clientParams : QByteArray()) + " SIP/2.0\r\n";
        if (inDialog)
            message += "Via: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(sender->port()) +
                       ";branch=z9hG4bK.end" + QByteArray::number(++sent) + "\r\n";
        else
            message += "Via: " + Headers(answer, "Via").value(0) + "\r\n";
        message += "Max-Forwards: 70\r\nFrom: " + Header(answer, "From") + "\r\nTo: " + to +
                   "\r\nCall-ID: " + Header(answer, "Call-ID") +
                   "\r\nCSeq: " + (method == "BYE" ? QByteArray::number(cseq.toLongLong() + 1) : cseq) + " " +
                   method + "\r\nContent-Length: 0\r\n\r\n";
        return message;
    }

    // Whether an OPTIONS from socket to port is answered 200 within ms. Sent to Kamailio, it is relayed
    // to the extension's registered contact: the client is still registered and answering.
    bool Answers(RawSender &socket, int port, int ms) {
        const QByteArray serial = "probe" + QByteArray::number(++sent);
        const QByteArray options =
            "OPTIONS sip:8001@127.0.0.1:" + QByteArray::number(port) +
            (port == clientPort ? clientParams : QByteArray()) +
            " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(socket.port()) +
            ";branch=z9hG4bK." + serial +
            "\r\nMax-Forwards: 70\r\nFrom: <sip:13700000009@127.0.0.1>;tag=" + serial +
            "\r\nTo: <sip:8001@127.0.0.1>\r\nCall-ID: " + serial +
            "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        socket.send(options, port);
        return waitFor(
            [&] {
                Exchange();
                for (const QByteArray &answer : AnswersTo(QString::fromLatin1(serial)))
                    if (StatusCode(answer) == 200)
                        return true;
                return false;
            },
            ms);
    }

    bool AnswersThroughProxy() { return Answers(probe, proxyPort, 3000); }

    std::unique_ptr<RawSender> sender;
    RawSender probe;
    int clientPort = 0;
    QByteArray clientParams;
    // Where the torture goes: the client's port, or the proxy's to have it relayed.
    int target = 0;
    int round = 0;
    int sent = 0;
    int datagramsSent = 0;
    qint64 bytesSent = 0;
    QByteArrayList received;
    QMap<QString, int> requestsFromClient;
};

TEST_F(SipTorture, SurvivesTheTortureMessagesStaysRegisteredAndTakesACallAfterwards) {
    SignInRegistered();
    if (HasFatalFailure())
        return;
    // The torture comes straight to the engine's port: with the SIP server rule on every datagram would be
    // dropped unread and nothing would be tried.
    mainForm->FVaxSIP->SetTrustedPeersOnly(false);
    clientPort = target = Registrations().last();
    clientParams = RegisteredContactParams().toLatin1();
    ASSERT_FALSE(clientParams.isEmpty());
    ASSERT_GT(probe.port(), 0);

    const QDir root(quortest::SourceDir() + "/tests/stress/torture");
    const QStringList batches = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    ASSERT_FALSE(batches.isEmpty());
    const int rounds = std::max(1, qEnvironmentVariableIntValue("QUOR_TORTURE_ROUNDS"));
    const bool verbose = qEnvironmentVariableIsSet("QUOR_TORTURE_VERBOSE");
    const QStringList only = qEnvironmentVariable("QUOR_TORTURE_ONLY").split(',', Qt::SkipEmptyParts);

    QMap<QString, int> perBatch;
    QMap<QString, QString> answers; // file -> codes, for the report
    int messages = 0, faults = 0, calls = 0, agentEnded = 0, unanswered = 0;
    QStringList deafened; // messages after which the client no longer heard their sender
    for (round = 1; round <= rounds; ++round) {
        for (const QString &batch : batches) {
            const QDir folder(root.filePath(batch));
            for (const QString &fileName : folder.entryList({"*.sip"}, QDir::Files, QDir::Name)) {
                const QString name = batch + "/" + fileName;
                if (!only.isEmpty() && std::none_of(only.cbegin(), only.cend(),
                                                    [&](const QString &part) { return name.contains(part); }))
                    continue;
                if (verbose)
                    std::cout << "sending " << name.toStdString() << std::endl;
                const Outcome outcome = Torture(folder.filePath(fileName), name);
                ++messages;
                ++perBatch[batch];
                faults += batch != "rfc4475-valid";
                calls += int(outcome.calls.size());
                agentEnded += int(outcome.calls.count(CallEnd::NotEnded));
                unanswered += outcome.codes.isEmpty();
                if (!outcome.heardAfterwards)
                    deafened << name;
                QStringList codes;
                for (int code : outcome.codes)
                    codes << QString::number(code);
                answers[name] = codes.isEmpty() ? "-" : codes.join(",");
                for (CallEnd end : outcome.calls)
                    answers[name] += end == CallEnd::Cancelled ? " call(cancelled)"
                                     : end == CallEnd::HungUp  ? " call(answered, hung up)"
                                     : end == CallEnd::Refused ? " call(refused)"
                                                               : " call(ended by the agent)";
                // No call state is left behind by any message.
                EXPECT_TRUE(Idle()) << name.toStdString() << ": " << answers[name].toStdString() << "; "
                                    << State();
                // A call that rang and whose caller gave up ends as a missed call: the agent was rung
                // ("110") and is busy now ("30").
                if (outcome.calls == QList<CallEnd>{CallEnd::Cancelled}) {
                    const QStringList own = outcome.statuses.mid(outcome.statuses.indexOf("110"));
                    EXPECT_EQ(own, QStringList({"110", "30"})) << name.toStdString();
                    EXPECT_EQ(mainForm->StatusTextShowLabel->text(), " 繁忙") << name.toStdString();
                }
            }
            // After each batch: still registered and answering, nothing failed.
            EXPECT_TRUE(AnswersThroughProxy()) << batch.toStdString() << "\n"
                                               << proxy->diagnostics().toStdString();
            EXPECT_TRUE(Idle()) << batch.toStdString() << "; " << State();
            EXPECT_EQ(Count(VaxEvent::OnFailToReRegister) + Count(VaxEvent::OnFailToRegister), 0)
                << batch.toStdString();
        }
    }

    // The registration is refreshed after the torture, as before it.
    const int registrationsBefore = int(Registrations().size());
    const int refreshEvents = Count(VaxEvent::OnSuccessToReRegister);
    ASSERT_TRUE(waitFor([&] { return Registrations().size() > registrationsBefore; },
                        (kRegistrationSeconds + 5) * 1000))
        << proxy->diagnostics().toStdString();
    EXPECT_TRUE(waitFor([&] { return Count(VaxEvent::OnSuccessToReRegister) > refreshEvents; }, 3000));
    EXPECT_EQ(Registrations().last(), clientPort);

    TakeCallThroughProxy("customer");

    std::cout << "SIP torture: " << messages << " messages (" << datagramsSent << " datagrams, " << bytesSent
              << " bytes) in " << rounds << " round(s):";
    for (auto it = perBatch.cbegin(); it != perBatch.cend(); ++it)
        std::cout << " " << it.key().toStdString() << " " << it.value() << ";";
    std::cout << "\n  faults survived " << faults << ", crashes 0, registrations lost 0, calls started "
              << calls << " (ended by the agent " << agentEnded << "), messages left unanswered "
              << unanswered << ", registration refreshes seen " << Count(VaxEvent::OnSuccessToReRegister)
              << "\n"
              << "  senders the client stopped hearing after their message: " << deafened.size() << " "
              << deafened.join(", ").toStdString() << "\n";
    if (!requestsFromClient.isEmpty()) {
        std::cout << "  requests the client sent back:";
        for (auto it = requestsFromClient.cbegin(); it != requestsFromClient.cend(); ++it)
            std::cout << " " << it.key().toStdString() << " " << it.value();
        std::cout << "\n";
    }
    for (auto it = answers.cbegin(); it != answers.cend(); ++it)
        std::cout << "  " << it.key().toStdString() << ": " << it.value().toStdString() << "\n";
}

// A text message relayed by the proxy from anybody must not end the agent's client.
TEST_F(SipTorture, AMessageRelayedByTheProxyLeavesTheClientRunning) {
    SignInRegistered();
    if (HasFatalFailure())
        return;
    clientPort = Registrations().last();
    target = proxyPort;
    Torture(quortest::SourceDir() + "/tests/stress/torture/stray/message-text.sip", "message");
    EXPECT_TRUE(AnswersThroughProxy());
}

// A caller whose display name is long would crash the engine (liblinphone 5.1): the proxy refuses it, and the
// client keeps running.
TEST_F(SipTorture, ALongCallerDisplayNameRelayedByTheProxyLeavesTheClientRunning) {
    SignInRegistered();
    if (HasFatalFailure())
        return;
    clientPort = Registrations().last();
    target = proxyPort;
    const Outcome outcome =
        Torture(quortest::SourceDir() + "/tests/stress/torture/invite/huge-display-name.sip", "display name");
    EXPECT_EQ(outcome.codes.value(0), 400);
    EXPECT_TRUE(outcome.calls.isEmpty());
    EXPECT_TRUE(Idle()) << State();
    EXPECT_TRUE(AnswersThroughProxy());
}

// So would an offer that lacks its origin line: refused by the proxy as well.
TEST_F(SipTorture, AnOfferWithoutOriginRelayedByTheProxyLeavesTheClientRunning) {
    SignInRegistered();
    if (HasFatalFailure())
        return;
    clientPort = Registrations().last();
    target = proxyPort;
    const Outcome outcome =
        Torture(quortest::SourceDir() + "/tests/stress/torture/sdp/no-origin.sip", "no origin");
    EXPECT_EQ(outcome.codes.value(0), 400);
    EXPECT_TRUE(outcome.calls.isEmpty());
    EXPECT_TRUE(Idle()) << State();
    EXPECT_TRUE(AnswersThroughProxy());
}

// Whatever a peer sent, signing out must stop the engine without crashing. The header comes in a datagram
// addressed as the proxy would, straight to the client's port as a forged source would get it there.
TEST_F(SipTorture, AHeaderWithoutANameStillLetsTheEngineStop) {
    SignInRegistered();
    if (HasFatalFailure())
        return;
    mainForm->FVaxSIP->SetTrustedPeersOnly(false);
    clientPort = target = Registrations().last();
    clientParams = RegisteredContactParams().toLatin1();
    Torture(quortest::SourceDir() + "/tests/stress/torture/invite/header-name-empty.sip", "nameless header");
    mainForm->FVaxSIP->UnInitialize();
    EXPECT_TRUE(waitFor([this] { return Count(VaxEvent::OnUnInitialized) > 0; }, 15000));
}

// A datagram whose Content-Length promises more than it holds, relayed by the proxy, must not cost the
// client what the proxy sends next (registration answers, calls).
TEST_F(SipTorture, AnOverlongContentLengthRelayedByTheProxyLeavesTheClientListening) {
    SignInRegistered();
    if (HasFatalFailure())
        return;
    clientPort = Registrations().last();
    QFile file(quortest::SourceDir() + "/tests/stress/torture/invite/content-length-long.sip");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Addressed to the extension at the proxy, which relays it to the client as it is.
    for (const QByteArray &datagram : Expand(file.readAll(), {proxyPort, probe.port(), "overlong"}, 1))
        probe.send(datagram, proxyPort);
    quortest::spin(200);
    EXPECT_TRUE(Answers(probe, proxyPort, 2000)) << proxy->diagnostics().toStdString();
}

} // namespace

// Calls placed by the liblinphone backend to a SIPp far end: progress, connection, failures, hold, DTMF,
// transfer.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <algorithm>
#include <memory>

using namespace quortest;

namespace {

// Runs the engine as a caller against a scripted SIPp far end and checks both sides of each call:
// the events and line state the engine reports, and the SIP requests and RTP packets that arrive.
// A test starts with startFarEnd, which creates the peer and then an engine pointed at it, then
// dials, often through dialConnected. Events are delivered while the test waits or spins, so
// positions from mark() separate new events from earlier ones. The far end's messages are usually
// read once farEndPassed has seen it finish.
class OutboundCall : public ::testing::Test {
protected:
    // Starts the far end with the scenario and an engine whose server is that far end.
    void startFarEnd(const QString &scenarioFile, int calls = 1) {
        // The far end has to run first, because its port is the server port the engine is started
        // with. The scenario gets the UdpSink's port as rtp_port, so the media can be aimed at a
        // socket the test reads. A test that dials twice passes 2 for calls.
        farEnd = std::make_unique<ScenarioSipp>(scenarioFile, dir.path(),
                                                QStringList{"-key", "rtp_port", QString::number(rtp.port())},
                                                QString(), calls);
        ASSERT_TRUE(farEnd->start()) << farEnd->diagnostics().toStdString();
        engine = std::make_unique<RecordingEngine>(dir.path() + "/sipdata");
        ASSERT_TRUE(engine->start(farEnd->port()));
    }

    // Dials number on line and waits until the far end has answered.
    void dialConnected(int line, const QString &number) {
        const int from = engine->mark();
        ASSERT_TRUE((*engine)->DialCall(line, "", "", number, 0, 0));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnConnectedCall, 8000, from)) << diag();
    }

    // The requests the far end received whose first line starts with method.
    QStringList requests(const QString &method) const {
        // The space after the method makes it match the whole first word of a request line;
        // responses start with "SIP/2.0" and never match. Arrival order is kept, so the hold test
        // can take entry 0 as the dial, 1 as the hold and 2 as the resume.
        QStringList found;
        for (const QString &message : farEnd->received())
            if (message.startsWith(method + " "))
                found << message;
        return found;
    }

    // The exit code is looked at only after the process has ended; SIPp exits with 0 when its
    // calls all went as the scenario says.
    bool farEndPassed() { return farEnd->waitFinished(10000) && farEnd->exitCode() == 0; }
    // Uses farEnd without a null check, so it may be called only after startFarEnd has created it.
    std::string diag() const { return farEnd->diagnostics().toStdString(); }

    // Members are destroyed in reverse order: the engine goes while its far end and the RTP socket
    // still exist, and the folder they work in goes last.
    quortest::TempWorkDir dir;
    UdpSink rtp;
    std::unique_ptr<ScenarioSipp> farEnd;
    std::unique_ptr<RecordingEngine> engine;
};

TEST_F(OutboundCall, RingsConnectsAndEndsWithOurBye) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_answer.xml")));
    const int before = engine->mark();
    ASSERT_TRUE((*engine)->DialCall(0, "Agent", "8001", "1000", 0, 0));
    // What liblinphone reported inside the dial is delivered later, never within the operation.
    EXPECT_EQ(engine->mark(), before);
    EXPECT_TRUE((*engine)->IsLineBusy(0));
    EXPECT_FALSE((*engine)->IsLineBusy(1));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnConnectedCall, 8000)) << diag();
    // These two earlier events are read without a wait of their own: they must have been delivered
    // before the connection was.
    EXPECT_EQ(engine->params(VaxEvent::OnDialCallStarted), QVariantList({0, "Agent", "8001", "1000"}));
    EXPECT_EQ(engine->params(VaxEvent::OnDialingCall), QVariantList({0, 180, "Ringing"}));
    // The port reported is the one for media, the UdpSink's, not the SIP port the far end listens
    // on.
    EXPECT_EQ(engine->params(VaxEvent::OnConnectedCall), QVariantList({0, "127.0.0.1", rtp.port()}));

    ASSERT_TRUE((*engine)->DisconnectCall(0));
    EXPECT_FALSE((*engine)->IsLineBusy(0));
    ASSERT_TRUE(farEndPassed()) << diag();
    // Events arrive only while the test lets them, so an absence means something only after some
    // time has been given for a late one.
    quortest::spin(100);
    // Our own hang-up is not reported back as the far end hanging up.
    EXPECT_EQ(engine->count(VaxEvent::OnHungupCall), 0);
    EXPECT_EQ(engine->count(VaxEvent::OnDialCallFailed), 0);
    ASSERT_EQ(requests("INVITE").size(), 1);
    EXPECT_TRUE(
        requests("INVITE")[0].startsWith("INVITE sip:1000@127.0.0.1:" + QString::number(farEnd->port())));
    EXPECT_EQ(requests("BYE").size(), 1);
}

TEST_F(OutboundCall, FarEndByeEndsTheLine) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_answer_bye.xml")));
    ASSERT_NO_FATAL_FAILURE(dialConnected(0, "1000"));
    // The test never calls DisconnectCall here. The line is checked right after the event with no
    // further wait, so it must already be free when OnHungupCall is delivered.
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 5000)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnHungupCall), QVariantList({0}));
    EXPECT_FALSE((*engine)->IsLineBusy(0));
    EXPECT_TRUE(farEndPassed()) << diag();
}

TEST_F(OutboundCall, EarlyMediaIsReportedAs183) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_early_media.xml")));
    ASSERT_NO_FATAL_FAILURE(dialConnected(1, "1000"));
    EXPECT_EQ(engine->params(VaxEvent::OnDialingCall), QVariantList({1, 183, "Session Progress"}));
    EXPECT_EQ(engine->params(VaxEvent::OnConnectedCall).value(0), 1);
    ASSERT_TRUE((*engine)->DisconnectCall(1));
    EXPECT_TRUE(farEndPassed()) << diag();
}

TEST_F(OutboundCall, RefusalsEndInAFailedDialWithTheirCode) {
    const QList<QPair<int, QString>> refusals = {{486, "Busy Here"}, {404, "Not Found"}, {603, "Decline"}};
    for (const auto &[code, phrase] : refusals) {
        SCOPED_TRACE(code);
        // The engine of the previous round is destroyed before startFarEnd replaces the far end it
        // was talking to, and before a new engine takes over the same sipdata folder.
        engine.reset();
        ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario(
            "uas_reject.xml", dir.path(), {{"@CODE@", QString::number(code)}, {"@PHRASE@", phrase}})));
        ASSERT_TRUE((*engine)->DialCall(0, "", "", "13800000000", 0, 0));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnDialCallFailed, 8000)) << diag();
        const QVariantList failed = engine->params(VaxEvent::OnDialCallFailed);
        ASSERT_EQ(failed.size(), 4);
        // The first three values are compared exactly, for example 0, 486 and "Busy Here". The
        // fourth only has to exist, which the size check above covers.
        EXPECT_EQ(failed.mid(0, 3), QVariantList({0, code, phrase}));
        EXPECT_FALSE((*engine)->IsLineBusy(0));
        EXPECT_EQ(engine->count(VaxEvent::OnConnectedCall), 0);
        EXPECT_TRUE(farEndPassed()) << diag();
    }
}

TEST_F(OutboundCall, CancelWhileRingingSendsCancelAndReportsNothingBack) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_ringing.xml")));
    ASSERT_TRUE((*engine)->DialCall(0, "", "", "1000", 0, 0));
    // SIP allows a CANCEL only once a provisional response has come, so the test waits for the
    // ringing before it hangs up. Hanging up sooner would test a different path, the one of the
    // silent far end below.
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnDialingCall, 5000)) << diag();
    ASSERT_TRUE((*engine)->DisconnectCall(0));
    EXPECT_TRUE(farEndPassed()) << diag();
    EXPECT_EQ(requests("CANCEL").size(), 1);
    // The program ended the dial itself: its end (the far end's 487) is not reported back.
    quortest::spin(300);
    EXPECT_EQ(engine->count(VaxEvent::OnDialCallFailed), 0);
}

TEST_F(OutboundCall, ASilentFarEndGivenUpFreesTheLineAtOnceForTheNextDial) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_silent.xml")));
    ASSERT_TRUE((*engine)->DialCall(0, "", "", "1000", 0, 0));
    // Gives the INVITE time to leave, so that a dial already under way is abandoned. There is no
    // event to wait for, as the far end answers nothing.
    quortest::spin(300);
    ASSERT_TRUE((*engine)->DisconnectCall(0));
    // The line is free at once: a new dial may follow the hang-up straight away, and nothing of the
    // abandoned dial reaches it later.
    EXPECT_FALSE((*engine)->IsLineBusy(0));
    // Leaves a second for leftovers of the abandoned dial to turn up before the counts are read.
    quortest::spin(1000);
    EXPECT_EQ(engine->count(VaxEvent::OnDialCallFailed), 0);
    EXPECT_EQ(engine->count(VaxEvent::OnConnectedCall), 0);
}

TEST_F(OutboundCall, HoldSendsSendonlyAndResumeSendrecv) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_answer.xml")));
    ASSERT_NO_FATAL_FAILURE(dialConnected(0, "1000"));
    EXPECT_FALSE((*engine)->IsLineHold(0));
    ASSERT_TRUE((*engine)->HoldLine(0));
    EXPECT_TRUE((*engine)->IsLineHold(0));
    // The dial was the first INVITE, so the second is the hold and the third below is the resume.
    // The pause after each lets its answer be handled, so the resume does not overlap the hold and
    // the flag is read in its settled state.
    ASSERT_TRUE(quortest::waitFor([this] { return requests("INVITE").size() == 2; }, 5000)) << diag();
    quortest::spin(300);
    EXPECT_TRUE((*engine)->IsLineHold(0));
    ASSERT_TRUE((*engine)->UnHoldLine(0));
    ASSERT_TRUE(quortest::waitFor([this] { return requests("INVITE").size() == 3; }, 5000)) << diag();
    quortest::spin(300);
    EXPECT_FALSE((*engine)->IsLineHold(0));
    ASSERT_TRUE((*engine)->DisconnectCall(0));
    EXPECT_TRUE(farEndPassed()) << diag();

    const QStringList invites = requests("INVITE");
    ASSERT_EQ(invites.size(), 3);
    EXPECT_TRUE(invites[1].contains("a=sendonly"));
    // In SDP a missing direction attribute means sendrecv, so the resume is recognised by the
    // absence of the hold's directions; requiring "a=sendrecv" would refuse a valid offer.
    EXPECT_FALSE(invites[2].contains("a=sendonly"));
    EXPECT_FALSE(invites[2].contains("a=inactive"));
    // Hold and resume are not a new connection.
    EXPECT_EQ(engine->count(VaxEvent::OnConnectedCall), 1);
}

TEST_F(OutboundCall, DigitsGoOutAsTelephoneEvents) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_answer.xml")));
    ASSERT_NO_FATAL_FAILURE(dialConnected(0, "1000"));
    EXPECT_TRUE((*engine)->DigitDTMF(0, "5"));
    EXPECT_TRUE((*engine)->DigitDTMF(0, "#")); // pressed at once: the engine spaces the tones
    // RTP telephone-event packets (payload type 101) carrying event 5, then 11 for "#"; the silence
    // the engine plays without a sound card arrives as PCMU (payload type 0).
    auto events = [this] {
        // Reads what has reached the socket since the last look, so each call of the lambda sees
        // more packets and the wait below can make progress.
        rtp.poll();
        QList<int> seen;
        for (const auto &packet : rtp.packets()) {
            const QByteArray &data = packet.second;
            // An RTP header is 12 bytes and a telephone event 4, hence the minimum of 16. The mask
            // drops the marker bit: 0xE5 & 0x7f is 101. One key press is sent as several packets,
            // so only a change of event is recorded: 5, 5, 5, 11, 11 becomes 5, 11. The same key
            // pressed twice in a row would therefore count once.
            if (data.size() >= 16 && (data[1] & 0x7f) == 101 && (seen.isEmpty() || seen.last() != data[12]))
                seen << int(data[12]);
        }
        return seen;
    };
    ASSERT_TRUE(quortest::waitFor([&] { return events().size() >= 2; }, 5000));
    EXPECT_EQ(events(), QList<int>({5, 11}));
    // Byte 1 is compared without the mask, so this finds PCMU packets whose marker bit is clear;
    // more than 12 bytes means there is audio after the header. It relies on the polling done by
    // events() just above.
    EXPECT_TRUE(std::any_of(rtp.packets().begin(), rtp.packets().end(), [](const auto &packet) {
        return packet.second.size() > 12 && packet.second[1] == 0;
    }));
    (*engine)->DisconnectCall(0);
    EXPECT_TRUE(farEndPassed()) << diag();
}

TEST_F(OutboundCall, BlindTransferSendsReferAndTheCallEnds) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_answer.xml")));
    ASSERT_NO_FATAL_FAILURE(dialConnected(0, "1000"));
    ASSERT_TRUE((*engine)->TransferCallBlind(0, "2000"));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnTransferCallAccepted, 5000)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnTransferCallAccepted), QVariantList({0}));
    // The test does not hang up itself: the end of the call has to follow from the accepted
    // transfer.
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 5000)) << diag();
    EXPECT_TRUE(farEndPassed()) << diag();
    const QStringList refers = requests("REFER");
    ASSERT_EQ(refers.size(), 1);
    // The bare number 2000 must have been completed with the server's address. The optional "<"
    // accepts the URI with or without angle brackets, and the escaped dots match only real dots.
    EXPECT_TRUE(refers[0].contains(QRegularExpression("Refer-To: *<?sip:2000@127\\.0\\.0\\.1")));
}

TEST_F(OutboundCall, AttendedTransferJoinsLinesWithReplaces) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_answer.xml"), 2));
    ASSERT_NO_FATAL_FAILURE(dialConnected(0, "1000"));
    ASSERT_TRUE((*engine)->HoldLine(0));
    ASSERT_NO_FATAL_FAILURE(dialConnected(1, "2000"));
    ASSERT_TRUE((*engine)->TransferCallConsult(0, 1));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnTransferCallAccepted, 5000)) << diag();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 5000)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnHungupCall), QVariantList({0}));
    (*engine)->DisconnectCall(1);
    EXPECT_TRUE(farEndPassed()) << diag();
    const QStringList refers = requests("REFER");
    ASSERT_EQ(refers.size(), 1);
    EXPECT_TRUE(refers[0].startsWith("REFER sip:")) << refers[0].toStdString();
    // Replaces inside the Refer-To URI names the consultation call that the new call is to take
    // over. "[^\n]*" keeps the match on one header line, so a Replaces elsewhere in the message
    // does not count.
    EXPECT_TRUE(refers[0].contains(QRegularExpression("Refer-To: *<?sip:2000@[^\\n]*Replaces=")))
        << refers[0].toStdString();
}

// The softphone takes the customer off hold and transfers at once; the far end is slow to answer the
// resume, so the transfer is asked while the call is still resuming and must go out once it has resumed.
TEST_F(OutboundCall, TransferAskedWhileResumingGoesOutOnceResumed) {
    for (const bool attended : {false, true}) {
        SCOPED_TRACE(attended ? "attended" : "blind");
        engine.reset();
        // Only the attended round dials a second time, so only it needs a far end for two calls.
        ASSERT_NO_FATAL_FAILURE(startFarEnd(
            scenario("uas_answer_slow_reinvite.xml", dir.path(), {{"@DELAY@", "400"}}), attended ? 2 : 1));
        ASSERT_NO_FATAL_FAILURE(dialConnected(0, "1000"));
        ASSERT_TRUE((*engine)->HoldLine(0));
        // The first ACK closes the dial and the second closes the hold. Until then the hold is
        // still being negotiated, and the resume below would meet that instead of being the slow
        // exchange under test.
        ASSERT_TRUE(quortest::waitFor([this] { return requests("ACK").size() == 2; }, 5000)) << diag();
        if (attended) {
            ASSERT_NO_FATAL_FAILURE(dialConnected(1, "2000"));
        }

        // Taken after the setup, so the checks below see only what the resume and the transfer
        // caused.
        const int from = engine->mark();
        ASSERT_TRUE((*engine)->UnHoldLine(0));
        ASSERT_TRUE(attended ? (*engine)->TransferCallConsult(0, 1)
                             : (*engine)->TransferCallBlind(0, "2000"));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnTransferCallAccepted, 5000, from)) << diag();
        // The far end goes on to the target: the agent's call ends as after any transfer.
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 5000, from)) << diag();
        EXPECT_EQ(engine->params(VaxEvent::OnHungupCall, from), QVariantList({0}));
        // An empty parameter list stands for no such event: a transfer that had to wait must not
        // also be reported as an error.
        EXPECT_TRUE(engine->params(VaxEvent::OnVaxErrorMsg, from).isEmpty());
        EXPECT_TRUE(engine->params(VaxEvent::OnTransferCallFailed, from).isEmpty());
        (*engine)->DisconnectCall(1);
        EXPECT_TRUE(farEndPassed()) << diag();

        QStringList methods;
        // Takes the first word of each message, so responses become "SIP/2.0" and do not disturb
        // the search for methods.
        for (const QString &message : farEnd->received())
            methods << message.section(' ', 0, 0);
        const QStringList refers = requests("REFER");
        // This also guarantees that the index of REFER below is not -1, from which lastIndexOf
        // would search the whole list instead of only what came before the REFER.
        ASSERT_EQ(refers.size(), 1);
        const int refer = int(methods.indexOf("REFER"));
        // The last INVITE before the REFER is the resume. A blind round may read INVITE, ACK,
        // INVITE, ACK, INVITE, ACK, REFER: refer is 6, resume 4 and ack 5, which passes. Had the
        // REFER overtaken the ACK, refer would be 5 and ack 6, and the check would fail; with no
        // ACK at all, ack is -1 and fails too.
        const int resume = int(methods.lastIndexOf("INVITE", refer));
        ASSERT_GE(resume, 0);
        // Sent after the resume was acknowledged, not lost while it was under way.
        const int ack = int(methods.indexOf("ACK", resume));
        EXPECT_TRUE(ack > resume && ack < refer) << methods.join(' ').toStdString();
        if (attended)
            EXPECT_TRUE(refers[0].contains(QRegularExpression("Refer-To: *<?sip:2000@[^\\n]*Replaces=")))
                << refers[0].toStdString();
        else
            EXPECT_TRUE(refers[0].contains(QRegularExpression("Refer-To: *<?sip:2000@127\\.0\\.0\\.1")))
                << refers[0].toStdString();
    }
}

// A far end that never finishes the hold keeps the call from carrying a REFER: the transfer is given up
// after a while and reported, and not sent when the hold finally goes through.
TEST_F(OutboundCall, TransferThatCannotGoOutInTimeIsGivenUpAndReported) {
    ASSERT_NO_FATAL_FAILURE(
        startFarEnd(scenario("uas_answer_slow_reinvite.xml", dir.path(), {{"@DELAY@", "6500"}})));
    ASSERT_NO_FATAL_FAILURE(dialConnected(0, "1000"));
    ASSERT_TRUE((*engine)->HoldLine(0));
    const int from = engine->mark();
    ASSERT_TRUE((*engine)->TransferCallBlind(0, "2000"));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnTransferCallFailed, 8000, from)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnTransferCallFailed, from).value(0), 0);
    // The failure is reported twice over: as a failed transfer with its line, and as an error
    // naming the operation.
    EXPECT_EQ(engine->params(VaxEvent::OnVaxErrorMsg, from).value(0), "TransferCallBlind");
    // The hold has to complete before the absence of a REFER proves anything, since that is the
    // moment a transfer still waiting would go out.
    ASSERT_TRUE(quortest::waitFor([this] { return requests("ACK").size() == 2; }, 5000)) << diag();
    quortest::spin(300);
    EXPECT_TRUE(requests("REFER").isEmpty());
    // Giving up the transfer leaves the hold alone: the customer is still on hold and the call can
    // be ended normally.
    EXPECT_TRUE((*engine)->IsLineHold(0));
    ASSERT_TRUE((*engine)->DisconnectCall(0));
    EXPECT_TRUE(farEndPassed()) << diag();
}

TEST_F(OutboundCall, OperationsThatCannotWorkFailAndNameThemselves) {
    ASSERT_NO_FATAL_FAILURE(startFarEnd(scenario("uas_answer.xml")));
    // Collects the operation names from the error events at index from onwards. mark() serves as
    // that index, so each group of calls is judged by its own errors.
    auto errorsOf = [this](int from) {
        QStringList names;
        for (int i = from; i < engine->events().size(); ++i)
            if (engine->events()[i].id == VaxEvent::OnVaxErrorMsg)
                names << engine->events()[i].params.value(0).toString();
        return names;
    };
    int from = engine->mark();
    EXPECT_FALSE((*engine)->DialCall(2, "", "", "1000", 0, 0));
    EXPECT_FALSE((*engine)->DialCall(0, "", "", "", 0, 0));
    EXPECT_FALSE((*engine)->HoldLine(0));
    EXPECT_FALSE((*engine)->TransferCallBlind(0, "2000"));
    EXPECT_FALSE((*engine)->TransferCallConsult(0, 1));
    EXPECT_FALSE((*engine)->AcceptCall(0, "no-such-call", 0, 0));
    EXPECT_FALSE((*engine)->RejectCall("no-such-call"));
    EXPECT_FALSE((*engine)->RegisterToProxyREC(true, 60, "u", "l", "p", "d", "r", "rec"));
    EXPECT_FALSE((*engine)->OpenLineREC(0, "", 0));
    EXPECT_FALSE((*engine)->DialCallToREC(0, "000"));
    // Having no video device is a plain answer and not a failure, so this call adds no name to the
    // list below.
    EXPECT_EQ((*engine)->GetVideoDevTotal(), 0);
    EXPECT_FALSE((*engine)->OpenVideoDev(0, 1));
    EXPECT_FALSE((*engine)->DialRingEnable("../../DialRing.wav"));
    EXPECT_FALSE((*engine)->DigitDTMF(0, "x"));
    quortest::spin(50);
    // The whole list is compared, so each refused call must report exactly one error, in the order
    // the calls were made. The short spin before it is needed because events are delivered after
    // the operation has returned.
    EXPECT_EQ(errorsOf(from),
              QStringList({"DialCall", "DialCall", "HoldLine", "TransferCallBlind", "TransferCallConsult",
                           "AcceptCall", "RejectCall", "RegisterToProxyREC", "OpenLineREC", "DialCallToREC",
                           "OpenVideoDev", "DialRingEnable", "DigitDTMF"}));

    // Routine calls on idle lines fail quietly: the softphone makes them after every call end.
    from = engine->mark();
    EXPECT_FALSE((*engine)->DisconnectCall(0));
    EXPECT_FALSE((*engine)->DigitDTMF(0, "1"));
    // Line numbers outside the range are simply answered with false, so callers may ask without
    // checking first.
    EXPECT_FALSE((*engine)->IsLineBusy(7));
    EXPECT_FALSE((*engine)->IsLineHold(-1));
    quortest::spin(50);
    EXPECT_TRUE(errorsOf(from).isEmpty());

    ASSERT_NO_FATAL_FAILURE(dialConnected(0, "1000"));
    from = engine->mark();
    EXPECT_FALSE((*engine)->DialCall(0, "", "", "1001", 0, 0));
    quortest::spin(50);
    EXPECT_EQ(errorsOf(from), QStringList({"DialCall"}));
    (*engine)->DisconnectCall(0);
    EXPECT_TRUE(farEndPassed()) << diag();

    // A second engine cannot listen on a port in use, nor start without a server.
    RecordingEngine second(dir.path() + "/second");
    // The UdpSink holds this port for the whole test, which makes it a port certain to be in use.
    EXPECT_FALSE(second->Initialize("127.0.0.1", rtp.port(), "8002", "8002", "8002", "x", "127.0.0.1",
                                    "127.0.0.1", farEnd->port(), "", -1, false));
    EXPECT_FALSE(second->Initialize("", -1, "8002", "8002", "8002", "x", "", "", 5060, "", -1, false));
    // Neither Initialize succeeded, so there is nothing to register with.
    EXPECT_FALSE(second->RegisterToProxy(1800));
    quortest::spin(50);
    QStringList names;
    // The event id is put into the text so that an event of another kind would show up in the
    // comparison and not pass as one of the expected errors.
    for (const auto &event : second.events())
        names << QString::number(event.id) + " " + event.params.value(0).toString();
    EXPECT_EQ(names, QStringList({"71 Initialize", "71 Initialize", "71 RegisterToProxy"}));
}

} // namespace

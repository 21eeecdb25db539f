// The fake engine is held to liblinphone: each scenario below is played once on the liblinphone backend
// with SIPp as the far end and once on FakeSipEngine (lifelike, its far end played by the test), and both
// must give the sequence written in the table: every event with its parameters, and what the program's
// operations returned and what the lines said, in the order the program saw them. Call-IDs, ports and the
// customer's audio port differ from run to run and are written as <call N>, <port> and <rtp>.
#include "sip/LinphoneSipEngine.h"
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/FakeSipEngine.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <memory>
#include <ostream>
#include <vector>

using namespace quortest;

namespace {

// One step of a scenario: an operation of the program on the engine, or something the far end does.
enum class Act {
    Dial,             // line, text: the number
    DialThenHangUp,   // line, text: the number; hung up within the same turn of the event loop
    Accept,           // call, line
    AcceptThenHangUp, // call, line; hung up within the same turn of the event loop
    Reject,           // call
    HangUp,           // line
    Hold,             // line
    Resume,           // line
    Mute,             // other: 1 mutes the microphone, 0 gives it back
    TransferBlind,    // line, text: the target
    TransferAttended, // line, other: the line it is joined to
    UnInitialize,
    Lines,   // what IsLineBusy and IsLineHold say of both lines
    Quality, // line: whether GetLineQuality answers for it, and with figures in range
    FarRings,
    FarAnswers,
    FarRefuses, // line, other: the code, text: the phrase
    FarHangsUp,
    FarCalls, // call: the caller's index in the scenario's callers
    FarCancels,
    FarAcceptsTransfer,
    FarRefusesTransfer,
};

// The three ints sit side by side, so a step built by position with its values in the wrong order
// still compiles. The builder functions below exist to put each value in its place; what a step
// does not use stays 0 or empty, and its Act tells Play() and the drivers which fields to read.
struct Step {
    Act act;
    int line = 0;
    int call = 0;
    int other = 0;
    QString text = {};
};

Step Dial(int line, const QString &number) {
    return {Act::Dial, line, 0, 0, number};
}
Step DialThenHangUp(int line, const QString &number) {
    return {Act::DialThenHangUp, line, 0, 0, number};
}
Step Accept(int call, int line) {
    return {Act::Accept, line, call};
}
Step AcceptThenHangUp(int call, int line) {
    return {Act::AcceptThenHangUp, line, call};
}
Step Reject(int call) {
    return {Act::Reject, 0, call};
}
Step HangUp(int line) {
    return {Act::HangUp, line};
}
Step Hold(int line) {
    return {Act::Hold, line};
}
Step Resume(int line) {
    return {Act::Resume, line};
}
Step Mute(bool muted) {
    return {Act::Mute, 0, 0, muted ? 1 : 0};
}
Step TransferBlind(int line, const QString &target) {
    return {Act::TransferBlind, line, 0, 0, target};
}
Step TransferAttended(int line, int to) {
    return {Act::TransferAttended, line, 0, to};
}
Step UnInitialize() {
    return {Act::UnInitialize};
}
Step Lines() {
    return {Act::Lines};
}
Step Quality(int line) {
    return {Act::Quality, line};
}
Step FarRings(int line) {
    return {Act::FarRings, line};
}
Step FarAnswers(int line) {
    return {Act::FarAnswers, line};
}
// The code and phrase reach the far end by two ways. FakeDriver takes them from this step, but
// SIPp has them from the scenario's farEndFill, so the table must give the same values in both
// places, as OutboundRefusedBusy does with 486 and "Busy Here".
Step FarRefuses(int line, int code, const QString &phrase) {
    return {Act::FarRefuses, line, 0, code, phrase};
}
Step FarHangsUp(int line) {
    return {Act::FarHangsUp, line};
}
Step FarCalls(int call) {
    return {Act::FarCalls, 0, call};
}
Step FarCancels(int call) {
    return {Act::FarCancels, 0, call};
}
Step FarAcceptsTransfer(int line) {
    return {Act::FarAcceptsTransfer, line};
}
Step FarRefusesTransfer(int line) {
    return {Act::FarRefusesTransfer, line};
}

// A far end that calls us: its SIPp scenario (with @NAME@ and @NUMBER@ filled in) and who it is.
struct Caller {
    QString scenarioFile;
    QString name;
    QString number;
    QHash<QString, QString> fill = {};
};

// The table fills this by position. "expected" holds the normalised lines of the whole run from
// Initialize on, one for each operation, event or look at the lines, and is compared in full: an
// event too many fails as surely as one missing.
struct Scenario {
    const char *name;
    // The SIPp scenario that answers our dials (it is also the engine's server); empty for none.
    QString farEnd;
    // What replaces the @...@ marks of the farEnd file. When it is empty the scenario file is used
    // as it stands.
    QHash<QString, QString> farEndFill;
    // How many calls SIPp takes before it ends. finish() waits for that end, so this has to be the
    // number of dials that really reach the far end: 2 for the attended transfers, but 1 in
    // HoldAndResume, whose dial to 1001 the engine turns down itself.
    int farEndCalls;
    QList<Caller> callers;
    // Played in order, with a settle() after every step, so the events of one step are recorded
    // before the next step begins. What must happen without such a pause needs an Act of its own,
    // like DialThenHangUp.
    QList<Step> steps;
    QStringList expected;
};

// For scenarios that have the agent end the call, as the file's name says. It goes with
// kAliceCalls, which expects this name and number and, through <call 0>, that she is the first of
// the scenario's callers.
const Caller kAlice{"contract_uac_agent_hangs_up.xml", "Alice", "13800000000"};
const Caller kBob{"contract_uac_refused.xml", "Bob", "13900000000", {{"@CODE@", "486"}}};

// Lines common to many expectations.
const QString kStarted = "Initialize=true";
// An event without parameters is written with empty brackets. That it follows kStarted is part of
// the contract: Initialize must have returned before the engine reports it, or the two lines would
// change places.
const QString kInitialized = "OnInitialized()";
const QString kIdle = "Lines(busy 0 0, hold 0 0)";
// The number, the name and 8001 come back as the caller sent them; the two ports are masked by
// normalised(). A caller at another index needs its own text, as Bob has in the table.
const QString kAliceCalls = "OnIncomingCallStarted(<call 0>,Alice,13800000000,8001,"
                            "sip:13800000000@127.0.0.1:<port>,sip:8001@127.0.0.1:<port>)";
// The port of the far end's audio differs from run to run, so record() writes <rtp> for any
// positive one. An engine that reports port 0 yields "0" there and does not match.
QString Connected(int line) {
    return QString("OnConnectedCall(%1,127.0.0.1,<rtp>)").arg(line);
}
QString Ringing(int line) {
    return QString("OnDialingCall(%1,180,Ringing)").arg(line);
}
// "Agent" and 8001 are what Play() passes to every DialCall, so they are fixed here; a change
// there has to be made here too.
QString DialStarted(int line, const QString &number) {
    return QString("OnDialCallStarted(%1,Agent,8001,%2)").arg(line).arg(number);
}
QString Dialled(int line, const QString &number) {
    return QString("DialCall(%1,%2)=true").arg(line).arg(number);
}

// An outbound call to 1000 on line 0, answered.
QList<Step> Answered() {
    // AnsweredSeen() below is what these three steps must leave in the log, so the two change
    // together. It needs a far end that rings before it answers, because FarRings waits for the
    // ringing event.
    return {Dial(0, "1000"), FarRings(0), FarAnswers(0)};
}
QStringList AnsweredSeen() {
    return {Dialled(0, "1000"), DialStarted(0, "1000"), Ringing(0), Connected(0)};
}

const std::vector<Scenario> &Scenarios() {
    // Built at the first call and kept from then on, so the test may hold a reference to one of
    // its scenarios while it plays. An error is expected after the operation that caused it, for
    // example "DialCall(0,1001)=false" and then OnVaxErrorMsg: the engines hand out events from
    // the event loop, not from within the call.
    static const std::vector<Scenario> all = {
        {"OutboundAnsweredAgentHangsUp",
         "uas_answer.xml",
         {},
         1,
         {},
         Answered() + QList<Step>{Lines(), HangUp(0), Lines(), HangUp(0)},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"Lines(busy 1 0, hold 0 0)", "DisconnectCall(0)=true", kIdle,
                         "DisconnectCall(0)=false"}},

        {"OutboundAnsweredCustomerHangsUp",
         "uas_answer_bye.xml",
         {},
         1,
         {},
         Answered() + QList<Step>{FarHangsUp(0), Lines(), HangUp(0)},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"OnHungupCall(0)", kIdle, "DisconnectCall(0)=false"}},

        {"OutboundRefusedBusy",
         "uas_reject.xml",
         {{"@CODE@", "486"}, {"@PHRASE@", "Busy Here"}},
         1,
         {},
         {Dial(0, "1000"), FarRings(0), FarRefuses(0, 486, "Busy Here"), Lines()},
         {kStarted, kInitialized, Dialled(0, "1000"), DialStarted(0, "1000"), Ringing(0),
          "OnDialCallFailed(0,486,Busy Here,<sip:127.0.0.1:<port>;transport=UDP>)", kIdle}},

        {"OutboundCancelledWhileRinging",
         "uas_ringing.xml",
         {},
         1,
         {},
         {Dial(0, "1000"), FarRings(0), Lines(), HangUp(0), Lines()},
         {kStarted, kInitialized, Dialled(0, "1000"), DialStarted(0, "1000"), Ringing(0),
          "Lines(busy 1 0, hold 0 0)", "DisconnectCall(0)=true", kIdle}},

        {"OutboundHungUpBeforeAnyAnswer",
         "uas_ringing.xml",
         {},
         1,
         {},
         {DialThenHangUp(0, "1000"), Lines()},
         {kStarted, kInitialized, Dialled(0, "1000"), "DisconnectCall(0)=true", DialStarted(0, "1000"),
          kIdle}},

        {"HoldAndResume",
         "uas_answer.xml",
         {},
         1,
         {},
         Answered() +
             QList<Step>{Dial(0, "1001"), Resume(0), Hold(0), Lines(), Resume(0), Lines(), HangUp(0)},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"DialCall(0,1001)=false", "OnVaxErrorMsg(DialCall,线路0正忙,-1)",
                         "UnHoldLine(0)=false", "OnVaxErrorMsg(UnHoldLine,线路0无法恢复通话,-1)",
                         "HoldLine(0)=true", "Lines(busy 1 0, hold 1 0)", "UnHoldLine(0)=true",
                         "Lines(busy 1 0, hold 0 0)", "DisconnectCall(0)=true"}},

        // The quality is known of a connected call only: not before it, not of the other line, not after.
        {"QualityOfTheConnectedCallOnly",
         "uas_answer.xml",
         {},
         1,
         {},
         {Quality(0), Dial(0, "1000"), FarRings(0), FarAnswers(0), Quality(0), Quality(1), HangUp(0),
          Quality(0)},
         {kStarted, kInitialized, "Quality(0)=false", Dialled(0, "1000"), DialStarted(0, "1000"), Ringing(0),
          Connected(0), "Quality(0)=true", "Quality(1)=false", "DisconnectCall(0)=true", "Quality(0)=false"}},

        // Mute holds across hold and resume and ends with the engine: a stopped engine cannot be muted.
        {"MuteAcrossHoldAndAfterTheEngineStopped",
         "uas_answer.xml",
         {},
         1,
         {},
         Answered() + QList<Step>{Mute(true), Hold(0), Resume(0), Mute(false), Mute(true), UnInitialize(),
                                  Mute(false), Lines()},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"SetMicrophoneMuted(true)=true", "HoldLine(0)=true", "UnHoldLine(0)=true",
                         "SetMicrophoneMuted(false)=true", "SetMicrophoneMuted(true)=true", "UnInitialize",
                         "OnUnInitialized()", "SetMicrophoneMuted(false)=false",
                         "OnVaxErrorMsg(SetMicrophoneMuted,SIP引擎未初始化,-1)", kIdle}},

        {"BlindTransferAccepted",
         "uas_answer.xml",
         {},
         1,
         {},
         Answered() + QList<Step>{TransferBlind(0, "2000"), FarAcceptsTransfer(0), Lines()},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"TransferCallBlind(0,2000)=true", "OnTransferCallAccepted(0)", "OnHungupCall(0)",
                         kIdle}},

        {"BlindTransferFails",
         "contract_uas_transfer_fails.xml",
         {},
         1,
         {},
         Answered() + QList<Step>{TransferBlind(0, "2000"), FarRefusesTransfer(0), Lines(), HangUp(0)},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"TransferCallBlind(0,2000)=true", "OnTransferCallFailed(0,0,Transfer failed)",
                         "Lines(busy 1 0, hold 0 0)", "DisconnectCall(0)=true"}},

        {"AttendedTransferAccepted",
         "uas_answer.xml",
         {},
         2,
         {},
         Answered() + QList<Step>{Hold(0), Dial(1, "2000"), FarRings(1), FarAnswers(1),
                                  TransferAttended(0, 1), FarAcceptsTransfer(0), Lines(), HangUp(1), Lines()},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"HoldLine(0)=true", Dialled(1, "2000"), DialStarted(1, "2000"), Ringing(1),
                         Connected(1), "TransferCallConsult(0,1)=true", "OnTransferCallAccepted(0)",
                         "OnHungupCall(0)", "Lines(busy 0 1, hold 0 0)", "DisconnectCall(1)=true", kIdle}},

        {"AttendedTransferFails",
         "contract_uas_transfer_fails.xml",
         {},
         2,
         {},
         Answered() + QList<Step>{Hold(0), Dial(1, "2000"), FarRings(1), FarAnswers(1),
                                  TransferAttended(0, 1), FarRefusesTransfer(0), Lines(), HangUp(1),
                                  HangUp(0), Lines()},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"HoldLine(0)=true", Dialled(1, "2000"), DialStarted(1, "2000"), Ringing(1),
                         Connected(1), "TransferCallConsult(0,1)=true",
                         "OnTransferCallFailed(0,0,Transfer failed)", "Lines(busy 1 1, hold 1 0)",
                         "DisconnectCall(1)=true", "DisconnectCall(0)=true", kIdle}},

        {"InboundAnsweredCallerHangsUp",
         {},
         {},
         0,
         {{"contract_uac_caller_hangs_up.xml", "Alice", "13800000000", {{"@PAUSE@", "1500"}}}},
         {FarCalls(0), Lines(), Accept(0, 0), FarHangsUp(0), Lines()},
         {kStarted, kInitialized, kAliceCalls, kIdle, "AcceptCall(0,<call 0>)=true", Connected(0),
          "OnHungupCall(0)", kIdle}},

        {"InboundAnsweredAgentHangsUp",
         {},
         {},
         0,
         {kAlice},
         {FarCalls(0), Accept(0, 1), Lines(), HangUp(1), Lines()},
         {kStarted, kInitialized, kAliceCalls, "AcceptCall(1,<call 0>)=true", Connected(1),
          "Lines(busy 0 1, hold 0 0)", "DisconnectCall(1)=true", kIdle}},

        {"InboundRejected",
         {},
         {},
         0,
         {{"contract_uac_refused.xml", "Alice", "13800000000", {{"@CODE@", "486"}}}},
         {FarCalls(0), Reject(0), Lines()},
         {kStarted, kInitialized, kAliceCalls, "RejectCall(<call 0>)=true", "OnIncomingCallEnded(<call 0>)",
          kIdle}},

        {"InboundCancelledByCaller",
         {},
         {},
         0,
         {{"contract_uac_cancel.xml", "Alice", "13800000000"}},
         {FarCalls(0), FarCancels(0), Accept(0, 0), Lines()},
         {kStarted, kInitialized, kAliceCalls, "OnIncomingCallEnded(<call 0>)",
          "AcceptCall(0,<call 0>)=false", "OnVaxErrorMsg(AcceptCall,找不到来电 <call 0>,-1)", kIdle}},

        {"SecondCallWhileOnOutboundCallGivesUp",
         "uas_answer.xml",
         {},
         1,
         {{"contract_uac_cancel.xml", "Bob", "13900000000"}},
         Answered() + QList<Step>{FarCalls(0), FarCancels(0), Lines(), HangUp(0)},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"OnIncomingCallStarted(<call 0>,Bob,13900000000,8001,"
                         "sip:13900000000@127.0.0.1:<port>,sip:8001@127.0.0.1:<port>)",
                         "OnIncomingCallEnded(<call 0>)", "Lines(busy 1 0, hold 0 0)",
                         "DisconnectCall(0)=true"}},

        {"SecondCallWhileOnInboundCallRejected",
         {},
         {},
         0,
         {kAlice, kBob},
         {FarCalls(0), Accept(0, 0), FarCalls(1), Reject(1), Lines(), HangUp(0)},
         {kStarted, kInitialized, kAliceCalls, "AcceptCall(0,<call 0>)=true", Connected(0),
          "OnIncomingCallStarted(<call 1>,Bob,13900000000,8001,"
          "sip:13900000000@127.0.0.1:<port>,sip:8001@127.0.0.1:<port>)",
          "RejectCall(<call 1>)=true", "OnIncomingCallEnded(<call 1>)", "Lines(busy 1 0, hold 0 0)",
          "DisconnectCall(0)=true"}},

        {"UnInitializeDuringCall",
         "uas_answer.xml",
         {},
         1,
         {},
         Answered() + QList<Step>{UnInitialize(), Lines(), HangUp(0)},
         QStringList{kStarted, kInitialized} + AnsweredSeen() +
             QStringList{"UnInitialize", "OnUnInitialized()", kIdle, "DisconnectCall(0)=false"}},

        {"OperationsThatCannotWork",
         {},
         {},
         0,
         {},
         {Dial(2, "1000"), Dial(0, "sip:1000@192.0.2.1"), Hold(0), Resume(0), TransferBlind(0, "2000"),
          TransferAttended(0, 1), HangUp(0), Lines()},
         {kStarted, kInitialized, "DialCall(2,1000)=false", "OnVaxErrorMsg(DialCall,线路2不可用,-1)",
          "DialCall(0,sip:1000@192.0.2.1)=false", "OnVaxErrorMsg(DialCall,号码无效: sip:1000@192.0.2.1,-1)",
          "HoldLine(0)=false", "OnVaxErrorMsg(HoldLine,线路0没有通话,-1)", "UnHoldLine(0)=false",
          "OnVaxErrorMsg(UnHoldLine,线路0没有通话,-1)", "TransferCallBlind(0,2000)=false",
          "OnVaxErrorMsg(TransferCallBlind,线路0没有通话,-1)", "TransferCallConsult(0,1)=false",
          "OnVaxErrorMsg(TransferCallConsult,线路0或线路1没有通话,-1)", "DisconnectCall(0)=false", kIdle}},

        // The agent answers and hangs up before the connection was reported: the connection must not be
        // reported after the hang-up, when the program has no call any more.
        {"AnsweredAndHungUpAtOnce",
         {},
         {},
         0,
         {kAlice},
         {FarCalls(0), AcceptThenHangUp(0, 0), Lines()},
         {kStarted, kInitialized, kAliceCalls, "AcceptCall(0,<call 0>)=true", "DisconnectCall(0)=true",
          kIdle}},
    };
    return all;
}

// Gives null for an event that has no name here, and record() then writes its number. Such a
// number in a failed comparison means an event no expectation knows. The events that
// LinphoneDriver::farEnd() waits for must be in this list, as its failure message streams the name
// without a check for null.
const char *EventName(int id) {
    switch (id) {
    case VaxEvent::OnInitialized:
        return "OnInitialized";
    case VaxEvent::OnUnInitialized:
        return "OnUnInitialized";
    case VaxEvent::OnTryingToUnRegister:
        return "OnTryingToUnRegister";
    case VaxEvent::OnSuccessToUnRegister:
        return "OnSuccessToUnRegister";
    case VaxEvent::OnFailToUnRegister:
        return "OnFailToUnRegister";
    case VaxEvent::OnDialCallStarted:
        return "OnDialCallStarted";
    case VaxEvent::OnDialingCall:
        return "OnDialingCall";
    case VaxEvent::OnDialCallFailed:
        return "OnDialCallFailed";
    case VaxEvent::OnConnectedCall:
        return "OnConnectedCall";
    case VaxEvent::OnHungupCall:
        return "OnHungupCall";
    case VaxEvent::OnIncomingCallStarted:
        return "OnIncomingCallStarted";
    case VaxEvent::OnIncomingCallEnded:
        return "OnIncomingCallEnded";
    case VaxEvent::OnTransferCallAccepted:
        return "OnTransferCallAccepted";
    case VaxEvent::OnTransferCallFailed:
        return "OnTransferCallFailed";
    case VaxEvent::OnDigitDTMF:
        return "OnDigitDTMF";
    case VaxEvent::OnVaxErrorMsg:
        return "OnVaxErrorMsg";
    default:
        return nullptr;
    }
}

// Plays scenarios on one engine. A driver sets up the far end, performs its steps and says when the
// engine has had its say; the run records what the program would have seen.
class Driver {
public:
    // The test holds its driver as a Driver, so the derived part, with its engine and far ends, is
    // destroyed through this.
    virtual ~Driver() = default;
    // The far end is ready and the engine is made (not initialized); the server to initialize it with.
    virtual int prepare(const Scenario &scenario) = 0;
    // To be called after prepare() has succeeded: LinphoneDriver makes its engine there and would
    // dereference a null pointer before.
    virtual SipEngine &engine() = 0;
    // The outbound proxy to initialize the engine with, -1 for none.
    virtual int proxy() const { return -1; }
    // The engine is initialized: what it needs before the scenario's steps, unseen by the program.
    virtual void initialized() {}
    // "caller" is an empty Caller when the scenario has none at step.call, as with FarRings in an
    // outbound scenario; it is meant for FarCalls.
    virtual void farEnd(const Step &step, const Caller &caller) = 0;
    // The Call-ID of the scenario's caller, as the engine names it.
    virtual QString callId(int caller) const = 0;
    // Lets the engine deliver what follows from the last step.
    virtual void settle() = 0;
    // After the scenario: checks that every far end saw what it expected.
    virtual void finish() = 0;

    // What the program saw, as it saw it; normalised() once the scenario is over, when every far end's
    // Call-ID is known (an event may arrive before its caller's Call-ID was read).
    QStringList seen;
    // Goes up with every event and is not taken back when LinphoneDriver::initialized() cuts the
    // list of events. settle() looks just for a change in it, so that cut does not disturb it.
    int eventsSeen = 0;
    // The same events with their parameters as they came, for said() to search; "seen" has them as
    // text, mixed with the operations.
    QList<std::pair<int, QVariantList>> events;

    // The engine's event sink. It writes the event at the moment it arrives, so its place in
    // "seen" is its place in the order the program would have noticed.
    void record(int id, const QVariantList &params) {
        events.append({id, params});
        ++eventsSeen;
        const char *name = EventName(id);
        QStringList texts;
        for (int i = 0; i < params.size(); ++i) {
            if (id == VaxEvent::OnConnectedCall && i == 2)
                texts << (params[i].toInt() > 0 ? "<rtp>" : "0");
            else
                texts << params[i].toString();
        }
        // Both places are filled in one pass, so a %1 or %2 inside an event's own text is left as
        // it is. The temporary that holds the number's characters lives until the end of the
        // statement, which is as long as it is needed.
        seen << QString("%1(%2)").arg(name ? name : QString::number(id).toLatin1().constData(),
                                      texts.join(','));
    }

    // The operation has already run when this is entered, because its result is an argument. An
    // event the engine delivered from inside the operation would thus stand before the operation's
    // own line and break the expected order.
    void recordOp(const QString &op, const QStringList &args, bool result) {
        QStringList texts;
        for (const QString &arg : args)
            texts << arg;
        seen << QString("%1(%2)=%3").arg(op, texts.join(','), result ? "true" : "false");
    }

    // Makes two runs comparable, for events and operations alike: AcceptCall's line contains the
    // Call-ID too, and so does the error text for a call that is gone. LinphoneDriver has an empty
    // Call-ID for a caller that did not ring, and that one is skipped. A scenario with more than
    // eight callers would need a higher limit.
    QString normalised(QString text) const {
        for (int caller = 0; caller < 8; ++caller) {
            const QString id = callId(caller);
            if (!id.isEmpty())
                text.replace(id, QString("<call %1>").arg(caller));
        }
        static const QRegularExpression port(R"((\d+\.\d+\.\d+\.\d+):\d+)");
        return text.replace(port, "\\1:<port>");
    }

    // Whether the engine has said id (for line, or for the caller's Call-ID) at least n times.
    bool said(int id, const QVariant &first, int n) const {
        // The first parameter is the line or the Call-ID, depending on the event. value(0) gives
        // an invalid QVariant when there are no parameters, so passing QVariant() finds events
        // such as OnUnInitialized.
        int count = 0;
        for (const auto &[eventId, params] : events)
            if (eventId == id && params.value(0) == first)
                ++count;
        return count >= n;
    }
};

// Plays the scenario against real SIPp processes. They follow their own scripts, so a far-end step
// here mostly waits for the engine to report what SIPp did; FarCalls alone starts something.
// Engine and SIPp share one event log, one temporary folder and one audio sink.
class LinphoneDriver : public Driver {
public:
    int prepare(const Scenario &scenario) override {
        // Stays in use when the scenario has neither a far end nor callers, as in
        // OperationsThatCannotWork; otherwise the port of the far end or of the registrar takes
        // its place below.
        int server = quortest::FreeUdpPort(2);
        if (!scenario.farEnd.isEmpty()) {
            const QString file = scenario.farEndFill.isEmpty()
                                     ? quortest::scenario(scenario.farEnd)
                                     : quortest::scenario(scenario.farEnd, m_dir.path(), scenario.farEndFill);
            m_farEnd = std::make_unique<ScenarioSipp>(
                file, m_dir.path(), QStringList{"-key", "rtp_port", QString::number(m_rtp.port())}, QString(),
                scenario.farEndCalls);
            if (!m_farEnd->start()) {
                ADD_FAILURE() << "far end did not start: " << m_farEnd->diagnostics().toStdString();
                // Play() demands a positive port and stops at 0, before it asks for the engine,
                // which does not exist yet at this point.
                return 0;
            }
            server = m_farEnd->port();
        }
        // "server" still is the far end's port here and must be read into m_proxy before the
        // registrar's port replaces it. In SecondCallWhileOnOutboundCallGivesUp both exist: dials
        // go out through the proxy to the far end, and the registration goes to the registrar.
        // With callers alone there is no proxy.
        if (!scenario.callers.isEmpty()) {
            // Callers learn the token of the phone's Contact from its registration, as the proxy would; the
            // registrar is then the server, and the far end of the calls out its outbound proxy.
            m_proxy = m_farEnd ? server : -1;
            m_registrar =
                std::make_unique<ScenarioSipp>(quortest::scenario("uas_register.xml"), m_dir.path());
            if (!m_registrar->start()) {
                ADD_FAILURE() << "registrar did not start: " << m_registrar->diagnostics().toStdString();
                return 0;
            }
            server = m_registrar->port();
        }
        m_engine = std::make_unique<LinphoneSipEngine>(m_dir.path() + "/sipdata");
        // The callers ring the engine directly, not through its server.
        m_engine->SetTrustedPeersOnly(false);
        // Asked for once the far end and the registrar are running on their own ports. The engine
        // is initialized on it, and the callers are pointed at it when they start.
        m_sipPort = quortest::FreeUdpPort(2);
        return server;
    }

    SipEngine &engine() override { return *m_engine; }
    int sipPort() const { return m_sipPort; }
    int proxy() const override { return m_proxy; }

    // Registers at the registrar, if there is one; the program of this contract never sees that.
    void initialized() override {
        if (!m_registrar)
            return;
        // Marks where the registration's entries will begin. Play() has let the engine settle
        // before this, so OnInitialized is already recorded and survives the cut below.
        const qsizetype seenBefore = seen.size(), eventsBefore = events.size();
        m_engine->RegisterToProxy(1800);
        if (!quortest::waitFor([this] { return said(VaxEvent::OnSuccessToRegister, QVariant(), 1); }, 10000))
            ADD_FAILURE() << "the engine did not register: " << m_registrar->diagnostics().toStdString();
        // Gives events that trail the successful registration time to arrive while they can still
        // be cut; later ones would land among the scenario's steps.
        settle();
        seen.resize(seenBefore);
        // Cut along with "seen", so that said() counts from the scenario's own events.
        events.resize(eventsBefore);
        // Kept for the callers that FarCalls starts later, which take their contact keys from it.
        // It is empty if no REGISTER came, and the failed wait above has then been reported.
        m_contact = m_registrar->received("REGISTER").value(0);
    }

    void farEnd(const Step &step, const Caller &caller) override {
        // The far end acts on its own script; this waits until the engine has told of it.
        auto waitSaid = [this](int id, const QVariant &first) {
            // Each wait for the same event on the same line or call asks for one more occurrence
            // than the last, so a second FarRings(0) is not satisfied by the first ringing. Lines
            // have their own counts: in an attended transfer FarRings(0) and FarRings(1) both wait
            // for a first one. The event may well have come during the previous settle(), and the
            // wait then ends at once.
            const int n = ++m_waits[qMakePair(id, first.toString())];
            if (!quortest::waitFor([&] { return said(id, first, n); }, 10000))
                ADD_FAILURE() << "the engine never said " << EventName(id) << " for "
                              << first.toString().toStdString() << diagnostics();
        };
        switch (step.act) {
        case Act::FarRings:
            return waitSaid(VaxEvent::OnDialingCall, step.line);
        case Act::FarAnswers:
            return waitSaid(VaxEvent::OnConnectedCall, step.line);
        // Waits for the failure on this line whatever its code; the code and phrase are checked
        // when the recorded line is compared with the expected one.
        case Act::FarRefuses:
            return waitSaid(VaxEvent::OnDialCallFailed, step.line);
        case Act::FarHangsUp:
            return waitSaid(VaxEvent::OnHungupCall, step.line);
        case Act::FarAcceptsTransfer:
            return waitSaid(VaxEvent::OnTransferCallAccepted, step.line);
        case Act::FarRefusesTransfer:
            return waitSaid(VaxEvent::OnTransferCallFailed, step.line);
        case Act::FarCalls: {
            QHash<QString, QString> fill = caller.fill;
            fill["@NAME@"] = caller.name;
            fill["@NUMBER@"] = caller.number;
            // A folder for each caller, so that what two SIPp processes and their filled-in
            // scenarios leave behind does not mix when Alice and Bob ring in one scenario.
            QString folder = m_dir.path() + QString("/caller%1").arg(step.call);
            QDir().mkpath(folder);
            auto sipp = std::make_unique<ScenarioSipp>(
                quortest::scenario(caller.scenarioFile, folder, fill), folder,
                QStringList{"-s", "8001", "-key", "rtp_port", QString::number(m_rtp.port())} +
                    quortest::ContactKeys(m_contact),
                "127.0.0.1:" + QString::number(m_sipPort));
            if (!sipp->start())
                ADD_FAILURE() << "caller did not start: " << sipp->diagnostics().toStdString();
            // Callers may start in any order, so the list grows up to this index with empty
            // places, which finish() and diagnostics() pass over.
            while (int(m_callers.size()) <= step.call)
                m_callers.push_back(nullptr);
            m_callers[step.call] = std::move(sipp);
            ScenarioSipp *started = m_callers[step.call].get();
            // SIPp chooses the Call-ID itself, so it is read from what it has sent. The engine may
            // report the call before that, which is why texts are normalised at the end of the run
            // and not as they are recorded.
            quortest::waitFor([&] { return !started->sentHeader("Call-ID").isEmpty(); }, 5000);
            m_callIds[step.call] = started->sentHeader("Call-ID");
            // If no Call-ID could be read, this looks for an empty one and reports a failure after
            // its 10 seconds.
            return waitSaid(VaxEvent::OnIncomingCallStarted, callId(step.call));
        }
        case Act::FarCancels:
            return waitSaid(VaxEvent::OnIncomingCallEnded, callId(step.call));
        default:
            ADD_FAILURE() << "not a far-end step";
        }
    }

    QString callId(int caller) const override { return m_callIds.value(caller); }

    // Runs the event loop until the engine has been quiet for a while.
    void settle() override {
        QElapsedTimer overall;
        // Limits the wait to about 8 seconds even if events keep coming; without it an engine that
        // never falls quiet would hold the test here.
        overall.start();
        int last = eventsSeen;
        QElapsedTimer quiet;
        quiet.start();
        // The 400 ms count from the last event, so with events at 100 ms and 300 ms this ends at
        // about 700 ms. A step that causes none still costs the full 400 ms, which is what proves
        // that nothing followed.
        while (quiet.elapsed() < 400 && overall.elapsed() < 8000) {
            quortest::spin(20);
            if (eventsSeen != last) {
                last = eventsSeen;
                quiet.restart();
            }
        }
    }

    void waitUnInitialized() {
        // Stopping can take longer than the quiet time settle() allows, and the scenario's next
        // step must see a stopped engine. A timeout is not reported here: the missing
        // OnUnInitialized line fails the comparison.
        quortest::waitFor([this] { return said(VaxEvent::OnUnInitialized, QVariant(), 1); }, 12000);
    }

    void finish() override {
        // The far ends are awaited while the engine is still alive, since they may need its
        // answers to finish their scripts. SIPp exits with 0 when its calls went as the scenario
        // demands, so this also checks the messages on the wire, which the event log does not
        // show.
        if (m_farEnd) {
            EXPECT_TRUE(m_farEnd->waitFinished(15000) && m_farEnd->exitCode() == 0)
                << "far end: " << m_farEnd->diagnostics().toStdString();
        }
        for (const auto &caller : m_callers) {
            if (caller) {
                EXPECT_TRUE(caller->waitFinished(15000) && caller->exitCode() == 0)
                    << "caller: " << caller->diagnostics().toStdString();
            }
        }
        // The sink refers to this driver and writes to its log. It is taken away first, so that
        // events from the engine's shutdown do not end up behind the scenario's last line.
        m_engine->setEventSink({});
        m_engine.reset();
    }

private:
    std::string diagnostics() const {
        std::string text;
        if (m_farEnd)
            text += "\nfar end: " + m_farEnd->diagnostics().toStdString();
        for (const auto &caller : m_callers)
            if (caller)
                text += "\ncaller: " + caller->diagnostics().toStdString();
        return text;
    }

    // Members are destroyed from the last to the first: the engine goes before the SIPp processes,
    // and the folder they all work in goes last. That order counts when Play() stops early and
    // finish() has not run.
    quortest::TempWorkDir m_dir;
    // The far end and the callers are all given this port as their audio port, which is what makes
    // OnConnectedCall's third parameter positive.
    UdpSink m_rtp;
    std::unique_ptr<ScenarioSipp> m_registrar;
    QString m_contact; // the REGISTER it took
    int m_proxy = -1;
    std::unique_ptr<ScenarioSipp> m_farEnd;
    // Indexed like the scenario's callers, with null for one that has not been started.
    std::vector<std::unique_ptr<ScenarioSipp>> m_callers;
    QHash<int, QString> m_callIds;
    // How often farEnd() has waited for an event, by its id and the text of its first parameter.
    QHash<QPair<int, QString>, int> m_waits;
    std::unique_ptr<LinphoneSipEngine> m_engine;
    int m_sipPort = 0;
};

// Plays the far end by calling the fake directly, so a step takes effect without waiting for
// another process. It has nothing to compare with a script at the end; the event log is the whole
// check.
class FakeDriver : public Driver {
public:
    int prepare(const Scenario &) override {
        m_engine.setLifelike();
        // No far end listens there. Play() needs a positive port to go on and hands it to
        // Initialize as the server's.
        return 5060;
    }
    SipEngine &engine() override { return m_engine; }

    void farEnd(const Step &step, const Caller &caller) override {
        switch (step.act) {
        case Act::FarRings:
            return m_engine.farEndRings(step.line);
        case Act::FarAnswers:
            return m_engine.farEndAnswers(step.line);
        case Act::FarRefuses:
            return m_engine.farEndRefuses(step.line, step.other, step.text);
        case Act::FarHangsUp:
            return m_engine.farEndHangsUp(step.line);
        case Act::FarAcceptsTransfer:
            return m_engine.farEndAcceptsTransfer(step.line);
        case Act::FarRefusesTransfer:
            return m_engine.farEndRefusesTransfer(step.line);
        case Act::FarCalls:
            // The Call-ID is made up here from the caller's index, so it is known before the call
            // exists and a later Accept, Reject or FarCancels finds the same call by it.
            return m_engine.farEndCalls(callId(step.call), caller.name, caller.number);
        case Act::FarCancels:
            return m_engine.farEndCancels(callId(step.call));
        default:
            ADD_FAILURE() << "not a far-end step";
        }
    }

    QString callId(int caller) const override { return QString("fake-call-%1@127.0.0.1").arg(caller); }
    // No network or other process takes part, so one short turn of the event loop is enough to
    // deliver what the fake has queued.
    void settle() override { quortest::spin(20); }
    void finish() override { m_engine.setEventSink({}); }

private:
    FakeSipEngine m_engine;
};

enum class Engine { Linphone, Fake };

// GoogleTest finds this through the namespace of Engine and uses it to print the parameter of a
// failed test, which would otherwise appear as bytes or a number.
void PrintTo(Engine engine, std::ostream *os) {
    *os << (engine == Engine::Linphone ? "liblinphone" : "fake");
}

// "real" is the same object as "driver", or null for the fake; it gives access to what Driver does
// not offer, the SIP port and the wait for the shutdown. ASSERT macros need a function that
// returns void, so the log is left in the driver for the caller to compare.
void Play(const Scenario &scenario, Driver &driver, LinphoneDriver *real) {
    const int server = driver.prepare(scenario);
    ASSERT_GT(server, 0);
    SipEngine &engine = driver.engine();
    // Set before Initialize, or the first events could be missed. The reference to the driver
    // stays good because finish() removes the sink and the engine does not outlive its driver.
    engine.setEventSink([&driver](int id, const QVariantList &params) { driver.record(id, params); });
    const int sipPort = real ? real->sipPort() : 5060;
    driver.recordOp("Initialize", {},
                    engine.Initialize("127.0.0.1", sipPort, "8001", "8001", "8001", "secret", "127.0.0.1",
                                      "127.0.0.1", server, driver.proxy() > 0 ? "127.0.0.1" : QString(),
                                      driver.proxy(), false));
    // recordOp() writes "Initialize()=true" for a call without arguments; this turns it into the
    // "Initialize=true" that kStarted expects.
    driver.seen.last().replace("Initialize()", "Initialize");
    // Brings OnInitialized into the log before initialized() notes the position from which it will
    // cut.
    driver.settle();
    driver.initialized();

    for (const Step &step : scenario.steps) {
        switch (step.act) {
        case Act::Dial:
            driver.recordOp("DialCall", {QString::number(step.line), step.text},
                            engine.DialCall(step.line, "Agent", "8001", step.text, 0, 0));
            break;
        // Both operations run before either is recorded and before the event loop gets a turn, so
        // the hang-up meets a call of which nothing has been reported. Expected are the two
        // results first and then OnDialCallStarted, with no ringing or connection after it.
        case Act::DialThenHangUp: {
            const bool dialled = engine.DialCall(step.line, "Agent", "8001", step.text, 0, 0);
            const bool hungUp = engine.DisconnectCall(step.line);
            driver.recordOp("DialCall", {QString::number(step.line), step.text}, dialled);
            driver.recordOp("DisconnectCall", {QString::number(step.line)}, hungUp);
            break;
        }
        case Act::Accept:
            driver.recordOp("AcceptCall", {QString::number(step.line), driver.callId(step.call)},
                            engine.AcceptCall(step.line, driver.callId(step.call), 0, 0));
            break;
        // The same for an incoming call: the hang-up comes before the connection could be
        // reported, and the table expects no OnConnectedCall at all.
        case Act::AcceptThenHangUp: {
            const bool accepted = engine.AcceptCall(step.line, driver.callId(step.call), 0, 0);
            const bool hungUp = engine.DisconnectCall(step.line);
            driver.recordOp("AcceptCall", {QString::number(step.line), driver.callId(step.call)}, accepted);
            driver.recordOp("DisconnectCall", {QString::number(step.line)}, hungUp);
            break;
        }
        case Act::Reject:
            driver.recordOp("RejectCall", {driver.callId(step.call)},
                            engine.RejectCall(driver.callId(step.call)));
            break;
        case Act::HangUp:
            driver.recordOp("DisconnectCall", {QString::number(step.line)}, engine.DisconnectCall(step.line));
            break;
        case Act::Hold:
            driver.recordOp("HoldLine", {QString::number(step.line)}, engine.HoldLine(step.line));
            break;
        case Act::Resume:
            driver.recordOp("UnHoldLine", {QString::number(step.line)}, engine.UnHoldLine(step.line));
            break;
        case Act::Mute:
            driver.recordOp("SetMicrophoneMuted",
                            {step.other ? QStringLiteral("true") : QStringLiteral("false")},
                            engine.SetMicrophoneMuted(step.other != 0));
            break;
        case Act::TransferBlind:
            driver.recordOp("TransferCallBlind", {QString::number(step.line), step.text},
                            engine.TransferCallBlind(step.line, step.text));
            break;
        case Act::TransferAttended:
            driver.recordOp("TransferCallConsult", {QString::number(step.line), QString::number(step.other)},
                            engine.TransferCallConsult(step.line, step.other));
            break;
        // It returns nothing, so the line is written by hand without a result. It must stand
        // before the wait, during which OnUnInitialized is recorded.
        case Act::UnInitialize:
            engine.UnInitialize();
            driver.seen << "UnInitialize";
            if (real)
                real->waitUnInitialized();
            break;
        case Act::Lines:
            driver.seen << QString("Lines(busy %1 %2, hold %3 %4)")
                               .arg(int(engine.IsLineBusy(0)))
                               .arg(int(engine.IsLineBusy(1)))
                               .arg(int(engine.IsLineHold(0)))
                               .arg(int(engine.IsLineHold(1)));
            break;
        case Act::Quality: {
            SipCallQuality quality;
            const bool known = engine.GetLineQuality(step.line, quality);
            // The figures differ from run to run, so just their range is compared. A score or
            // round trip of -1 is accepted as well. The check also runs when the engine knows
            // nothing of the line, so a new SipCallQuality that was left untouched has to pass it:
            // "Quality(1)=false" is expected without the suffix.
            const bool inRange = quality.Score >= -1 && quality.Score <= 5 && quality.LossPercent >= 0 &&
                                 quality.LossPercent <= 100 && quality.JitterMs >= 0 &&
                                 (quality.RoundTripMs == -1 || quality.RoundTripMs >= 0);
            driver.seen << QString("Quality(%1)=%2%3")
                               .arg(step.line)
                               .arg(known ? "true" : "false")
                               .arg(inRange ? "" : " out of range");
            break;
        }
        default:
            // Every Act not handled above belongs to the far end, so a new operation of the
            // program that lacks a case here is reported as "not a far-end step". value() gives an
            // empty Caller where the scenario has none.
            driver.farEnd(step, scenario.callers.value(step.call));
            break;
        }
        driver.settle();
    }
    driver.finish();
}

// Parametrised with an index into Scenarios() and the engine to play it on.
class Contract : public ::testing::TestWithParam<std::tuple<int, Engine>> {};

TEST_P(Contract, SameEventsAsLiblinphone) {
    const auto [index, kind] = GetParam();
    const Scenario &scenario = Scenarios().at(size_t(index));
    std::unique_ptr<Driver> driver;
    LinphoneDriver *real = nullptr;
    if (kind == Engine::Linphone) {
        auto linphone = std::make_unique<LinphoneDriver>();
        // Taken before the driver moves into the base-class pointer; that one owns the object, and
        // this stays valid as long as it does.
        real = linphone.get();
        driver = std::move(linphone);
    } else {
        driver = std::make_unique<FakeDriver>();
    }
    // A failed ASSERT ends Play() alone, so it is passed on here; otherwise an unfinished log
    // would be compared and hide the real cause.
    ASSERT_NO_FATAL_FAILURE(Play(scenario, *driver, real));
    QStringList seen;
    for (const QString &entry : driver->seen)
        seen << driver->normalised(entry);
    // Joined into one text each, so that a mismatch is printed as a difference between lines and
    // shows the event that is missing, extra or out of place.
    EXPECT_EQ(seen.join('\n').toStdString(), scenario.expected.join('\n').toStdString());
}

// Every scenario is paired with both engines, so a new entry in the table is played on each
// without further code.
INSTANTIATE_TEST_SUITE_P(Scenarios, Contract,
                         ::testing::Combine(::testing::Range(0, int(Scenarios().size())),
                                            ::testing::Values(Engine::Linphone, Engine::Fake)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Engine>> &info) {
                             // Gives names such as HoldAndResume_Fake, by which a single run can
                             // be picked with a filter. GoogleTest wants them unique and made of
                             // letters, digits and underscores, so a scenario's name must keep to
                             // that.
                             return std::string(Scenarios().at(size_t(std::get<0>(info.param))).name) +
                                    (std::get<1>(info.param) == Engine::Linphone ? "_Liblinphone" : "_Fake");
                         });

} // namespace

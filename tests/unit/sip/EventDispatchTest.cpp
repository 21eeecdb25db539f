// The user agent's event dispatch: every event number, its parameter conversion, ignored numbers and
// balloons.
#include "sip/VaxSIPEvents.h"
#include "sip/VaxSIPUserAgent.h"
#include "tests/support/FakeSipEngine.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <map>
#include <memory>

namespace {

// Gives plain decimal text with the sign kept, so a flag passed as -1 is logged as "-1" and stays
// distinct from "1".
QString s(int v) {
    return QString::number(v);
}

// Records every handler call as "Name(arg,...)".
class RecordingTarget : public TVaxSIPEventTarget {
public:
    // Entries stay in arrival order and pile up until a test clears the list, so a comparison with
    // a whole list also catches extra, repeated or reordered calls.
    QStringList calls;

    // Each handler writes its own name as a literal, so an event routed to the wrong handler shows
    // up as a wrong name even when the parameters match. The override keyword makes a changed
    // signature in the base class a compile error here, where it would otherwise leave a handler
    // that is silently never called.
    void OnVaxInitialize() override { add("OnVaxInitialize", {}); }
    void OnVaxUnInitialize() override { add("OnVaxUnInitialize", {}); }
    void OnConnectingToRegister() override { add("OnConnectingToRegister", {}); }
    void OnTryingToRegister() override { add("OnTryingToRegister", {}); }
    void OnFailToRegister(int c, const QString &r) override { add("OnFailToRegister", {s(c), r}); }
    void OnSuccessToRegister() override { add("OnSuccessToRegister", {}); }
    void OnConnectingToReRegister() override { add("OnConnectingToReRegister", {}); }
    void OnTryingToReRegister() override { add("OnTryingToReRegister", {}); }
    void OnFailToReRegister(int c, const QString &r) override { add("OnFailToReRegister", {s(c), r}); }
    void OnSuccessToReRegister() override { add("OnSuccessToReRegister", {}); }
    void OnTryingToUnRegister() override { add("OnTryingToUnRegister", {}); }
    void OnFailToUnRegister() override { add("OnFailToUnRegister", {}); }
    void OnSuccessToUnRegister() override { add("OnSuccessToUnRegister", {}); }
    void OnTryingToRegisterREC() override { add("OnTryingToRegisterREC", {}); }
    void OnFailToRegisterREC(int c, const QString &r) override { add("OnFailToRegisterREC", {s(c), r}); }
    void OnSuccessToRegisterREC() override { add("OnSuccessToRegisterREC", {}); }
    void OnTryingToReRegisterREC() override { add("OnTryingToReRegisterREC", {}); }
    void OnFailToReRegisterREC(int c, const QString &r) override { add("OnFailToReRegisterREC", {s(c), r}); }
    void OnSuccessToReRegisterREC() override { add("OnSuccessToReRegisterREC", {}); }
    void OnTryingToUnRegisterREC() override { add("OnTryingToUnRegisterREC", {}); }
    void OnFailToUnRegisterREC() override { add("OnFailToUnRegisterREC", {}); }
    void OnSuccessToUnRegisterREC() override { add("OnSuccessToUnRegisterREC", {}); }
    // Arguments are logged in declaration order, so two swapped strings change the text. Event 23
    // in the table uses four different values for this reason: 0, Agent, 8001 and 13800000000.
    void OnDialCallStarted(int l, const QString &n, const QString &i, const QString &d) override {
        add("OnDialCallStarted", {s(l), n, i, d});
    }
    void OnDialingCall(int l, int c, const QString &r) override { add("OnDialingCall", {s(l), s(c), r}); }
    void OnDialCallFailed(int l, int c, const QString &r, const QString &ct) override {
        add("OnDialCallFailed", {s(l), s(c), r, ct});
    }
    void OnConnectedCall(int l, const QString &ip, int port) override {
        add("OnConnectedCall", {s(l), ip, s(port)});
    }
    void OnHungupCall(int l) override { add("OnHungupCall", {s(l)}); }
    // Takes three values although the engine sends six with event 28; the last three have no place
    // in this signature and so cannot appear in the log.
    void OnIncomingCallStarted(const QString &id, const QString &n, const QString &c) override {
        add("OnIncomingCallStarted", {id, n, c});
    }
    void OnIncomingCallEnded(const QString &id) override { add("OnIncomingCallEnded", {id}); }
    void OnRingToneStarted(const QString &id) override { add("OnRingToneStarted", {id}); }
    void OnRingToneEnded(const QString &id) override { add("OnRingToneEnded", {id}); }
    void OnTransferCallAccepted(int l) override { add("OnTransferCallAccepted", {s(l)}); }
    void OnTransferCallFailed(int l, int c, const QString &r) override {
        add("OnTransferCallFailed", {s(l), s(c), r});
    }
    void OnPlayWaveDone(int l) override { add("OnPlayWaveDone", {s(l)}); }
    void OnDigitDTMF(int l, const QString &d) override { add("OnDigitDTMF", {s(l), d}); }
    // The second value is an int and not a bool, which lets the tests tell -1 from 1 when a true
    // flag is converted.
    void OnDetectedAMD(int l, int h) override { add("OnDetectedAMD", {s(l), s(h)}); }
    void OnServerConnectingREC(int l, int c, const QString &r) override {
        add("OnServerConnectingREC", {s(l), s(c), r});
    }
    void OnServerConnectedREC(int l) override { add("OnServerConnectedREC", {s(l)}); }
    void OnServerFailedREC(int l, int c, const QString &r) override {
        add("OnServerFailedREC", {s(l), s(c), r});
    }
    void OnServerHungupREC(int l) override { add("OnServerHungupREC", {s(l)}); }
    void OnAudioDeviceMicVU(int v) override { add("OnAudioDeviceMicVU", {s(v)}); }
    void OnAudioDeviceSpkVU(int v) override { add("OnAudioDeviceSpkVU", {s(v)}); }

private:
    // Joins without quoting or escaping. No arguments give "Name()", and three empty strings give
    // "Name(,,)", so the number of commas still shows how many arguments arrived. A comma inside
    // an argument would look like a separator, so test values should not contain one.
    void add(const QString &name, const QStringList &args) { calls << name + "(" + args.join(",") + ")"; }
};

// Wires a real user agent between a fake engine and a recording owner. A test raises an event on
// the engine, the agent converts and dispatches it, and the result is read from the target's calls
// or from the balloons.
class EventDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The raw pointer has to be taken before the move, because the unique_ptr is null once the
        // agent has received the engine.
        auto fake = std::make_unique<FakeSipEngine>();
        engine = fake.get();
        agent = std::make_unique<TVaxSIPUserAgent>(&target, std::move(fake));
        // The hook is set on the class and not on one agent, so it also receives balloons from
        // further agents that a test creates. It captures this fixture, so it must not outlive it.
        TVaxSIPUserAgent::SetTrayHintHook(
            [this](const QString &title, const QString &hint) { balloons << title + "|" + hint; });
    }
    // Clears the hook while the fixture still exists. Members are destroyed in reverse order, so
    // balloons goes before agent, and a hook left in place could append to a destroyed list or be
    // called by a later test.
    void TearDown() override { TVaxSIPUserAgent::SetTrayHintHook({}); }

    // Declared before the agent, which holds a pointer to it, so that it is destroyed after the
    // agent.
    RecordingTarget target;
    // Not owned: ownership went to the agent with the move in SetUp. Use it only while the agent
    // is alive.
    FakeSipEngine *engine = nullptr;
    std::unique_ptr<TVaxSIPUserAgent> agent;
    // One "title|text" entry for each balloon, in the order shown.
    QStringList balloons;
};

// One event as the engine raises it, paired with the owner call it must lead to, written in the
// format that RecordingTarget logs.
struct Row {
    int id;
    // Variants in the order the engine sends them, which may be more than the handler takes: event
    // 28 carries six and its handler receives three.
    QVariantList params;
    QString expected; // the owner's call, or empty when the event changes nothing
};

// Needs more than 32 bits: the value is 78187493530, while its low 32 bits alone would be
// 878082202. It stands in wherever a row needs a 64-bit parameter.
const qint64 kBig = Q_INT64_C(0x123456789A);

// One row per event number 1..71: the parameters as the engine sends them and the owner call they must give.
const std::vector<Row> &table() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and all tests read the same rows. An empty expected text means that the owner hears
    // nothing; the event may still have another effect, as event 71 does by showing a balloon.
    static const std::vector<Row> rows = {
        {1, {}, "OnVaxInitialize()"},
        {2, {}, "OnVaxUnInitialize()"},
        {3, {}, "OnConnectingToRegister()"},
        {4, {}, "OnTryingToRegister()"},
        {5, {401, "Unauthorized"}, "OnFailToRegister(401,Unauthorized)"},
        {6, {}, "OnSuccessToRegister()"},
        {7, {}, "OnConnectingToReRegister()"},
        {8, {}, "OnTryingToReRegister()"},
        {9, {408, "Request Timeout"}, "OnFailToReRegister(408,Request Timeout)"},
        {10, {}, "OnSuccessToReRegister()"},
        {11, {}, "OnTryingToUnRegister()"},
        {12, {}, "OnFailToUnRegister()"},
        {13, {}, "OnSuccessToUnRegister()"},
        {14, {}, "OnTryingToRegisterREC()"},
        {15, {403, "Forbidden"}, "OnFailToRegisterREC(403,Forbidden)"},
        {16, {}, "OnSuccessToRegisterREC()"},
        {17, {}, "OnTryingToReRegisterREC()"},
        {18, {500, "Server Error"}, "OnFailToReRegisterREC(500,Server Error)"},
        {19, {}, "OnSuccessToReRegisterREC()"},
        {20, {}, "OnTryingToUnRegisterREC()"},
        {21, {}, "OnFailToUnRegisterREC()"},
        {22, {}, "OnSuccessToUnRegisterREC()"},
        {23, {0, "Agent", "8001", "13800000000"}, "OnDialCallStarted(0,Agent,8001,13800000000)"},
        {24, {0, 180, "Ringing"}, "OnDialingCall(0,180,Ringing)"},
        {25, {1, 486, "Busy Here", "sip:x@h"}, "OnDialCallFailed(1,486,Busy Here,sip:x@h)"},
        {26, {0, "127.0.0.1", 40000}, "OnConnectedCall(0,127.0.0.1,40000)"},
        {27, {1}, "OnHungupCall(1)"},
        {28,
         {"cid-1", "Bob", "8002", "8001", "sip:8002@h", "sip:8001@h"},
         "OnIncomingCallStarted(cid-1,Bob,8002)"},
        {29, {"cid-1"}, "OnIncomingCallEnded(cid-1)"},
        {30, {"cid-2"}, "OnRingToneStarted(cid-2)"},
        {31, {"cid-2"}, "OnRingToneEnded(cid-2)"},
        {32, {0}, "OnTransferCallAccepted(0)"},
        {33, {0, 503, "Unavailable"}, "OnTransferCallFailed(0,503,Unavailable)"},
        {34, {3}, "OnPlayWaveDone(3)"},
        {35, {0, "#"}, "OnDigitDTMF(0,#)"},
        {36, {"msg"}, ""},
        {37, {true, 1, 2, 3, 4, "acc"}, ""},
        {38, {"INVITE ...", "10.0.0.1", 5060}, ""},
        {39, {"BYE ...", "10.0.0.1", 5060}, ""},
        {40, {0}, ""},
        {41, {0}, ""},
        {42, {0}, ""},
        {43, {0}, ""},
        {44, {0}, ""},
        {45, {0}, ""},
        {46, {0}, ""},
        {47, {"u", 1}, ""},
        {48, {"u", "t", 7}, ""},
        {49, {"u", 404, "nf", "t", 7}, ""},
        {50, {"u", 7}, ""},
        {51, {"u", 404, "nf", 7}, ""},
        {52, {"u", "t", true}, ""},
        {53, {"u"}, ""},
        {54, {"u"}, ""},
        {55, {0, kBig, 320}, ""},
        {56, {2, true}, "OnDetectedAMD(2,-1)"},
        {57, {0}, ""},
        {58, {0}, ""},
        {59, {0, kBig, 100, 10, 10}, ""},
        {60, {0, kBig, 100, 10, 10}, ""},
        {61, {0}, ""},
        {62, {0}, ""},
        {63, {0, 100, "Trying"}, "OnServerConnectingREC(0,100,Trying)"},
        {64, {1}, "OnServerConnectedREC(1)"},
        {65, {0, 404, "Not Found"}, "OnServerFailedREC(0,404,Not Found)"},
        {66, {1}, "OnServerHungupREC(1)"},
        {67, {true, "n", "c", "d", quint64(1), quint64(2), quint64(1), 0}, ""},
        {68, {true}, ""},
        {69, {55}, "OnAudioDeviceMicVU(55)"},
        {70, {66}, "OnAudioDeviceSpkVU(66)"},
        {71, {"HoldLine", "no call on line", 4}, ""},
    };
    return rows;
}

// Guards the table itself, since the loops in other tests check only the events that have a row.
// With 71 distinct integers, a smallest of 1 and a largest of 71, there can be no gap; if the row
// for 40 were dropped, the size would be 70.
TEST_F(EventDispatch, TableCoversEveryEventNumberOnce) {
    std::map<int, int> seen;
    for (const Row &row : table())
        ++seen[row.id];
    // Must stop the test on failure, because begin and rbegin may not be dereferenced on an empty
    // map.
    ASSERT_EQ(seen.size(), 71u);
    EXPECT_EQ(seen.begin()->first, 1);
    EXPECT_EQ(seen.rbegin()->first, 71);
}

TEST_F(EventDispatch, EachEventReachesItsHandlerWithItsParameters) {
    for (const Row &row : table()) {
        // Without this, calls from earlier rows would remain and each later comparison would fail.
        target.calls.clear();
        // The result is read straight after this line, so the test relies on the dispatch being
        // finished when raise returns.
        engine->raise(row.id, row.params);
        // An ignored event must give an empty list, not a list holding one empty string, hence the
        // two cases.
        const QStringList expected = row.expected.isEmpty() ? QStringList() : QStringList{row.expected};
        EXPECT_EQ(target.calls, expected) << "event " << row.id;
    }
}

TEST_F(EventDispatch, ParametersAreConvertedToTheirDeclaredTypes) {
    // Variants of other types, as an engine may send them: numbers as text or 64-bit, flags as numbers.
    engine->raise(VaxEvent::OnDialCallFailed, {QString("1"), qint64(404), QString("Not Found"), 7});
    // Covers an unsigned line and a port sent as text: "4000" must arrive as the number 4000.
    engine->raise(VaxEvent::OnConnectedCall, {quint32(0), QString("::1"), QString("4000")});
    // A flag reaches the owner as 0 or -1, not as 0 or 1. The number 0 gives 0, and the text
    // "true" in the next event gives -1, the same as the bool true in table row 56.
    engine->raise(VaxEvent::OnDetectedAMD, {1, 0});
    engine->raise(VaxEvent::OnDetectedAMD, {1, QString("true")});
    engine->raise(VaxEvent::OnDigitDTMF, {0, 5});
    EXPECT_EQ(target.calls, QStringList({"OnDialCallFailed(1,404,Not Found,7)", "OnConnectedCall(0,::1,4000)",
                                         "OnDetectedAMD(1,0)", "OnDetectedAMD(1,-1)", "OnDigitDTMF(0,5)"}));
}

// The three events differ only in what follows the caller's number: empty strings, filled values,
// or nothing at all. The owner must get the same call each time, so the trailing values neither
// leak through nor have to be present.
TEST_F(EventDispatch, IncomingCallDropsTheDialledNumberAndUris) {
    engine->raise(VaxEvent::OnIncomingCallStarted, {"id", "Name", "13800000000", "", "", ""});
    engine->raise(VaxEvent::OnIncomingCallStarted,
                  {"id", "Name", "13800000000", "8001", "sip:a@b", "sip:c@d"});
    engine->raise(VaxEvent::OnIncomingCallStarted, {"id", "Name", "13800000000"});
    // Checked with ASSERT because the lines below index the list, which is out of range if a call
    // is missing.
    ASSERT_EQ(target.calls.size(), 3);
    EXPECT_EQ(target.calls[0], "OnIncomingCallStarted(id,Name,13800000000)");
    EXPECT_EQ(target.calls[1], target.calls[0]);
    EXPECT_EQ(target.calls[2], target.calls[0]);
}

// The numbers cover zero, negatives, values above 71, and 67 and 68, which are in range but not
// passed to the owner. The value -71 would expose a dispatch that drops the sign and treats it as
// 71.
TEST_F(EventDispatch, IgnoredNumbersChangeNothingEvenWhenMalformed) {
    // Mixes a null, a text, a nested list and a 64-bit number, so that reading any of these as a
    // declared type would meet an unsuitable value. Each number is also raised with no parameters
    // at all.
    const QVariantList malformed = {QVariant(), QString("x"), QVariantList{1, 2}, kBig};
    for (int id : {0, -1, -71, 67, 68, 72, 73, 1000}) {
        engine->raise(id, malformed);
        engine->raise(id, {});
    }
    EXPECT_TRUE(target.calls.isEmpty());
    EXPECT_TRUE(balloons.isEmpty());
    // The event must not make the agent call back into the engine either.
    EXPECT_TRUE(engine->calls().isEmpty());
}

// A forwarded event is delivered even when its parameters are absent. Numbers become 0 and texts
// become empty, so event 25 without parameters gives "OnDialCallFailed(0,0,,)".
TEST_F(EventDispatch, ForwardedEventsWithMissingParametersArriveWithEmptyValues) {
    engine->raise(VaxEvent::OnDialCallFailed, {});
    engine->raise(VaxEvent::OnIncomingCallStarted, {});
    // Covers two kinds of gap at once: line and address are present but null, while the port is
    // missing from the list. They convert alike, giving "OnConnectedCall(0,,0)".
    engine->raise(VaxEvent::OnConnectedCall, {QVariant(), QVariant()});
    EXPECT_EQ(target.calls,
              QStringList({"OnDialCallFailed(0,0,,)", "OnIncomingCallStarted(,,)", "OnConnectedCall(0,,0)"}));
}

// With a null owner each forwarded event must be dropped without using the pointer. Balloons do
// not depend on the owner, so event 71 still produces one.
TEST_F(EventDispatch, AnAgentWithoutOwnerStillHandlesEveryEvent) {
    auto fake = std::make_unique<FakeSipEngine>();
    FakeSipEngine *raw = fake.get();
    TVaxSIPUserAgent lonely(nullptr, std::move(fake));
    for (const Row &row : table())
        raw->raise(row.id, row.params);
    // The balloon comes from the second agent but lands in the fixture's list, because the hook is
    // shared by the class. One entry for the whole table also shows that the other 70 events raise
    // no balloon.
    EXPECT_EQ(balloons, QStringList({"呼叫中心|no call on line"}));
}

// Pairs the operation name sent as the first parameter of the error event with the balloon it must
// give.
struct BalloonCase {
    QString funcName;
    QString expected; // "title|text", or empty for no balloon
};

// The operation name selects one of three outcomes: the two ring operations replace the engine's
// message with a text naming the missing wav file, the two REC operations show nothing, and other
// names, the empty one included, show the message as it came.
TEST_F(EventDispatch, ErrorMessagesBecomeBalloonsByOperationName) {
    const std::vector<BalloonCase> cases = {
        {"HoldLine", "呼叫中心|line is not connected"},
        {"BusyRingEnable", "呼叫中心|无法找到或访问BusyRing.wav文件"},
        {"DialRingEnable", "呼叫中心|无法找到或访问DialRing.wav文件"},
        {"OpenLineREC", ""},
        {"DialCallToREC", ""},
        {"busyringenable", "呼叫中心|line is not connected"}, // names compare with case
        {"openlinerec", "呼叫中心|line is not connected"},
        {"", "呼叫中心|line is not connected"},
    };
    for (const BalloonCase &c : cases) {
        // Each case expects at most one balloon of its own, so those from the case before have to
        // go first.
        balloons.clear();
        // The message is the same for each case, so a difference in the balloon can come only from
        // the name.
        engine->raise(VaxEvent::OnVaxErrorMsg, {c.funcName, "line is not connected", 12});
        const QStringList expected = c.expected.isEmpty() ? QStringList() : QStringList{c.expected};
        EXPECT_EQ(balloons, expected) << c.funcName.toStdString();
    }
    // Error messages go to the balloon alone; the owner must not hear of them.
    EXPECT_TRUE(target.calls.isEmpty());
}

// SetUp has installed a hook, so it is replaced by an empty one here. Raising the error must then
// return normally; an exception from calling an empty hook would fail the test.
TEST_F(EventDispatch, ErrorMessageWithoutHookIsHarmless) {
    TVaxSIPUserAgent::SetTrayHintHook({});
    engine->raise(VaxEvent::OnVaxErrorMsg, {"DialCall", "failed", 1});
    EXPECT_TRUE(balloons.isEmpty());
}

} // namespace

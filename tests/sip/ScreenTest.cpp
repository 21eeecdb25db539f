// The screen in front of the SIP engine, message by message: what comes through the server passes, what a
// forger or a broken sender makes is dropped before the engine parses it.
#include "sip/linphone/Screen.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

using namespace linphonebackend;

namespace {

// Builds SIP datagrams as byte strings, passes each to screenDatagram with a ScreenRules object
// and compares the verdict with the one its table row expects; a null return means passed, any
// other is the reason for the drop. Request() writes the message around a Request-URI from
// Phone(), which carries this token unless a row gives other parameters. The Screen fixture puts
// the same token and two Call-IDs into the rules before each test. A test may change the rules
// between tables, so the order of its expectAll calls matters.
constexpr const char *kToken = "Xy3_Token-Of-The-Phone";

// A request to the phone as the proxy relays it: {uri} is its Request-URI; extra headers and a body go in.
QByteArray Request(const QByteArray &method, const QByteArray &uri, const QByteArray &callId = "call-1",
                   const QByteArray &headers = {}, const QByteArray &body = {}, bool withLength = true) {
    // Extra headers go in after CSeq exactly as given, so a row must end each of them with its own
    // CRLF, or leave that out to break the message on purpose.
    QByteArray message = method + " " + uri +
                         " SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK77\r\n"
                         "From: \"Customer\" <sip:13800138000@10.0.0.1>;tag=a1\r\n"
                         "To: <sip:8001@10.0.0.1>\r\n"
                         "Call-ID: " +
                         callId + "\r\nCSeq: 1 " + method + "\r\n" + headers;
    // The length counts the body given here. A row that brings its own Content-Length passes
    // withLength as false, else the message would hold two and be dropped for that instead of for
    // the fault under test.
    if (withLength)
        message += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // The empty line closes the header block even when there is no body.
    return message + "\r\n" + body;
}

QByteArray Phone(const QByteArray &params = QByteArray(";tok=") + kToken + ";transport=udp") {
    return "sip:8001@10.0.0.2:5062" + params;
}

// The rows without an origin cut the o= line out by its exact text. If it changes here and not
// there, the replace finds nothing and the row sends a complete offer.
const QByteArray kSdp = "v=0\r\no=customer 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                        "m=audio 4000 RTP/AVP 0\r\n";

// One row of a table: a label for the failure message, the bytes to screen and the expected
// verdict.
struct Case {
    const char *what;
    QByteArray datagram;
    bool passes;
};

class Screen : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so a rule changed in one test does not carry
    // over to the next.
    void SetUp() override {
        rules.token = kToken;
        // These two Call-IDs let a BYE and an ACK without a token through below, while the same
        // kind of BYE with "no-such-call" is dropped.
        rules.dialogLive("known-call");
        rules.dialogOver("ended-call");
    }

    // Screens the rows under the rules as they stand at the call. A wrong verdict is reported with
    // its label and the loop goes on, so one run shows every row that fails.
    void expectAll(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            // The size is passed explicitly because a datagram may hold a NUL: in the row with
            // "a\0b" a view made from the pointer alone would end at the "a".
            const char *why =
                screenDatagram(std::string_view(c.datagram.constData(), size_t(c.datagram.size())), rules);
            EXPECT_EQ(why == nullptr, c.passes) << c.what << ": " << (why ? why : "passed");
        }
    }

    ScreenRules rules;
};

// Requests reach the engine when they carry the token the phone registered, or belong to a call it knows.
TEST_F(Screen, RequestsPassOnlyWithTheTokenOrInAKnownDialog) {
    // The near misses differ from the passing rows in one point each: the token's last letter, its
    // length, a "?" in place of the ";", or its place in a Contact header. TOK in capitals passes,
    // so the parameter's name is matched without regard to case.
    expectAll({
        {"a call through the proxy", Request("INVITE", Phone(), "new", "", kSdp), true},
        {"the token among other parameters",
         Request("OPTIONS", Phone(";transport=udp;TOK=Xy3_Token-Of-The-Phone")), true},
        {"a forged call to the bare address", Request("INVITE", Phone(""), "new", "", kSdp), false},
        {"OPTIONS of a port scan", Request("OPTIONS", Phone(";transport=udp")), false},
        {"another token", Request("INVITE", Phone(";tok=Xy3_Token-Of-The-Phonf"), "new", "", kSdp), false},
        {"the token's beginning only", Request("INVITE", Phone(";tok=Xy3_Token"), "new", "", kSdp), false},
        {"the token in a header of the URI", Request("INVITE", Phone("?tok=Xy3_Token-Of-The-Phone"), "new"),
         false},
        {"the token elsewhere than in the Request-URI",
         Request("NOTIFY", Phone(""), "new", "Contact: <" + Phone() + ">\r\n"), false},
        {"a BYE outside any dialog", Request("BYE", Phone(""), "no-such-call"), false},
        {"a BYE of a known call", Request("BYE", Phone(""), "known-call"), true},
        {"the ACK of a call that just ended", Request("ACK", Phone(""), "ended-call"), true},
        {"a request without a Call-ID", "OPTIONS " + Phone() + " SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\n", false},
        {"an answer", "SIP/2.0 200 OK\r\nCall-ID: anything\r\nContent-Length: 0\r\n\r\n", true},
        {"keep-alives before an answer", "\r\n\r\nSIP/2.0 180 Ringing\r\nCall-ID: x\r\n\r\n", true},
    });
    // The token registered before stays good until the registrar has the new one; a phone on its way down
    // takes answers only.
    rules.formerToken = rules.token;
    // Phone() still writes kToken, which is now only the former token, so the next row passes
    // through formerToken alone.
    rules.token = "the-new-one";
    expectAll({{"the former token", Request("INVITE", Phone(), "new", "", kSdp), true}});
    // This outranks the dialog rule: the BYE of "known-call" that passed above is now dropped,
    // while an answer still passes.
    rules.requests = false;
    expectAll({{"a request while stopping", Request("BYE", Phone(""), "known-call"), false},
               {"an answer while stopping", "SIP/2.0 200 OK\r\nCall-ID: x\r\n\r\n", true}});
}

// Shapes that would crash liblinphone 5.1 or make it take the sender's next datagrams as part of this
// one never reach it; legitimate long traffic does.
TEST_F(Screen, MessagesThatWouldBreakTheEngineAreDropped) {
    // Far above the 256 characters that pass in a caller's name. The folded row reaches 1,200 with
    // only 600 on each line, so the header has to be measured as a whole. Length alone does not
    // condemn a header: 3,000 characters pass in X-Route-Set, 30,000 in Subject do not.
    const QByteArray name1100(1100, 'A');
    // Rows come in pairs around a limit where they can. Two spare bytes after the counted body
    // pass, but a whole second request behind a Content-Length of 0 does not. The compact "l"
    // counts as a Content-Length too, so two of them are dropped even though both say 0. The
    // answer without an origin declares 5, the exact size of "v=0" and its CRLF, so that only the
    // missing line can be the reason.
    expectAll({
        {"a caller name of 1,100 characters",
         Request("INVITE", Phone(), "c", "", kSdp).replace("\"Customer\"", "\"" + name1100 + "\""), false},
        {"a long name folded over lines",
         Request("INVITE", Phone(), "c", "", kSdp)
             .replace("\"Customer\"", "\"" + QByteArray(600, 'A') + "\r\n " + QByteArray(600, 'A') + "\""),
         false},
        {"a caller name of 256 characters",
         Request("INVITE", Phone(), "c", "", kSdp).replace("Customer", QByteArray(256, 'A')), true},
        {"a long header that names nobody",
         Request("INVITE", Phone(), "c", "X-Route-Set: " + QByteArray(3000, 'r') + "\r\n", kSdp), true},
        {"a huge header",
         Request("INVITE", Phone(), "c", "Subject: " + QByteArray(30000, 's') + "\r\n", kSdp), false},
        {"a long SDP line is body",
         Request("INVITE", Phone(), "c", "Content-Type: application/sdp\r\n",
                 kSdp + "a=x-long:" + QByteArray(5000, 'v') + "\r\n"),
         true},
        {"a header without a name", Request("INVITE", Phone(), "c", ": value without a name\r\n", kSdp),
         false},
        {"a header without a colon", Request("INVITE", Phone(), "c", "Nonsense\r\n", kSdp), false},
        {"Content-Length beyond the datagram",
         Request("INVITE", Phone(), "c", "Content-Length: 5000\r\n", kSdp, false), false},
        {"Content-Length short of the body",
         Request("INVITE", Phone(), "c", "Content-Length: 10\r\n", kSdp, false), false},
        {"a body and no Content-Length", Request("INVITE", Phone(), "c", "", kSdp, false), false},
        {"a second message in the body",
         Request("INVITE", Phone(), "c", "Content-Length: 0\r\n", Request("INVITE", Phone(), "smuggled"),
                 false),
         false},
        {"line breaks after the body", Request("INVITE", Phone(), "c", "", kSdp) + "\r\n", true},
        {"two Content-Lengths", Request("INVITE", Phone(), "c", "Content-Length: 0\r\nl: 0\r\n", {}, false),
         false},
        {"a Content-Length that is no number", Request("INVITE", Phone(), "c", "l: ten\r\n", {}, false),
         false},
        {"no end of the header block",
         "INVITE " + Phone() + " SIP/2.0\r\nCall-ID: c\r\nContent-Length: 0\r\n", false},
        {"bare line feeds", "INVITE " + Phone() + " SIP/2.0\nCall-ID: c\nContent-Length: 0\n\n", false},
        {"NUL in a header", Request("INVITE", Phone(), "c", QByteArray("Subject: a\0b\r\n", 14), kSdp),
         false},
        {"an offer without its origin",
         Request("INVITE", Phone(), "c", "Content-Type: application/sdp\r\n",
                 QByteArray(kSdp).replace("o=customer 1 1 IN IP4 10.0.0.1\r\n", "")),
         false},
        {"an answer without its origin",
         "SIP/2.0 200 OK\r\nCall-ID: x\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n",
         false},
        {"multipart without its boundary",
         Request("INVITE", Phone(), "c", "Content-Type: multipart/mixed\r\n", "--b1\r\n\r\nx\r\n--b1--"),
         false},
        {"multipart with a boundary belle-sip does not see",
         Request("INVITE", Phone(), "c", "Content-Type: multipart/mixed;Boundary=b1\r\n",
                 "--b1\r\n\r\nx\r\n--b1--"),
         false},
        {"multipart with its boundary",
         Request("INVITE", Phone(), "c", "Content-Type: multipart/mixed; boundary=b1\r\n",
                 "--b1\r\n\r\nx\r\n--b1--"),
         true},
        {"not SIP at all", "THIS IS NOT SIP AT ALL\r\n\r\n", false},
        {"a Request-URI in angle brackets", Request("OPTIONS", "<" + Phone() + ">"), false},
        {"another version", Request("INVITE", Phone(), "c").replace("SIP/2.0\r\nVia", "SIP/3.0\r\nVia"),
         false},
        {"an empty datagram", "", false},
    });
}

} // namespace

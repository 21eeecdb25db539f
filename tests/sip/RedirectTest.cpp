// A far end that answers the phone's INVITE with a redirect: the dial fails with that answer, and the
// phone calls nobody else on the agent's account, wherever the redirect points.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <memory>

using namespace quortest;

namespace {

// The Call-IDs of the INVITEs a SIPp received (retransmissions of one INVITE count once).
QSet<QString> inviteCallIds(const Sipp &sipp) {
    static const QRegularExpression callId(
        "^Call-ID: *(\\S+)", QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    QSet<QString> ids;
    for (const QString &invite : sipp.received("INVITE"))
        ids << callId.match(invite).captured(1);
    return ids;
}

TEST(Redirect, ARedirectEndsTheDialWithItsCodeAndNoInviteFollowsIt) {
    struct Case {
        const char *what;
        int code;
        QString phrase;
        // The redirect's target; [local_port] is the SIP server's port, @OTHER@ the port of a second SIPp
        // on another loopback address.
        QString contact;
    };
    const Case cases[] = {
        {"another host", 302, "Moved Temporarily", "<sip:attacker@127.0.0.2:@OTHER@>"},
        {"a number the centre refuses", 302, "Moved Temporarily", "<sip:13900000099@127.0.0.1:[local_port]>"},
        {"an allowed number, for good", 301, "Moved Permanently", "<sip:13800000001@127.0.0.1:[local_port]>"},
        {"a choice of targets", 300, "Multiple Choices",
         "<sip:attacker@127.0.0.2:@OTHER@>, <sip:13800000001@127.0.0.1:[local_port]>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempWorkDir dir;
        // Whoever the redirect names would answer: a followed redirect would connect.
        Sipp other({.scenario = scenario("uas_answer.xml"),
                    .folder = dir.path(),
                    .label = "other",
                    .timeoutSeconds = 40,
                    .address = "127.0.0.2"});
        ASSERT_TRUE(other.start()) << other.diagnostics().toStdString();
        ScenarioSipp server(
            scenario("uas_redirect.xml", dir.path(),
                     {{"@CODE@", QString::number(c.code)},
                      {"@PHRASE@", c.phrase},
                      {"@CONTACT@", QString(c.contact).replace("@OTHER@", QString::number(other.port()))}}),
            dir.path());
        ASSERT_TRUE(server.start()) << server.diagnostics().toStdString();
        RecordingEngine engine(dir.path() + "/sipdata");
        ASSERT_TRUE(engine.start(server.port()));

        ASSERT_TRUE(engine->DialCall(0, "", "", "13800000000", 0, 0));
        EXPECT_TRUE(engine.waitFor(VaxEvent::OnDialCallFailed, 8000)) << server.diagnostics().toStdString();
        EXPECT_EQ(engine.params(VaxEvent::OnDialCallFailed).mid(0, 3), QVariantList({0, c.code, c.phrase}));
        EXPECT_FALSE(engine->IsLineBusy(0));
        // The far end got its acknowledgement; a followed redirect leaves in the same moment.
        EXPECT_TRUE(server.passed()) << server.diagnostics().toStdString();
        spin(500);
        EXPECT_EQ(engine.count(VaxEvent::OnConnectedCall), 0);
        EXPECT_EQ(engine.count(VaxEvent::OnDialingCall), 1);
        EXPECT_EQ(inviteCallIds(server).size(), 1) << server.diagnostics().toStdString();
        EXPECT_TRUE(other.received().isEmpty()) << other.diagnostics().toStdString();
    }
}

} // namespace

// Registration of the liblinphone backend against SIPp: digest challenge, refusal, refresh and un-REGISTER.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace quortest;

namespace {

// Registers the engine with a SIPp registrar on loopback, once with the right password and once
// with a wrong one, and checks both ends of the exchange: the events the engine recorded and the
// requests SIPp received. The registrar has to be running before the engine registers, because the
// engine is started with its port. Each wait runs the event loop until the awaited event is
// recorded, so the final checks read finished lists.
TEST(SipRegistration, AnswersTheDigestChallengeRefreshesAndUnregistersOnStop) {
    quortest::TempWorkDir dir;
    ScenarioSipp registrar(scenario("uas_register.xml"), dir.path());
    ASSERT_TRUE(registrar.start()) << registrar.diagnostics().toStdString();
    RecordingEngine engine(dir.path() + "/sipdata");
    ASSERT_TRUE(engine.start(registrar.port()));
    // A short lifetime makes liblinphone refresh within a few seconds.
    ASSERT_TRUE(engine->RegisterToProxy(4));
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnSuccessToRegister, 5000)) << registrar.diagnostics().toStdString();
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnSuccessToReRegister, 8000))
        << registrar.diagnostics().toStdString();
    engine->UnInitialize();
    ASSERT_TRUE(registrar.waitFinished(5000)) << registrar.diagnostics().toStdString();
    EXPECT_EQ(registrar.exitCode(), 0) << registrar.diagnostics().toStdString();
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnUnInitialized, 2000));

    // Taken only after OnUnInitialized has been seen, so the last three entries are the stop
    // sequence and not something still in progress.
    const QList<int> ids = engine.ids();
    const QList<int> expectedStart = {VaxEvent::OnInitialized, VaxEvent::OnConnectingToRegister,
                                      VaxEvent::OnTryingToRegister};
    EXPECT_EQ(ids.mid(0, 3), expectedStart);
    // A refresh is reported as OnSuccessToReRegister, so the first success stays the only one of
    // its kind however often the registration is renewed.
    EXPECT_EQ(engine.count(VaxEvent::OnSuccessToRegister), 1);
    EXPECT_EQ(engine.count(VaxEvent::OnFailToRegister), 0);
    EXPECT_GE(engine.count(VaxEvent::OnConnectingToReRegister), 1);
    EXPECT_GE(engine.count(VaxEvent::OnTryingToReRegister), 1);
    const QList<int> expectedEnd = {VaxEvent::OnTryingToUnRegister, VaxEvent::OnSuccessToUnRegister,
                                    VaxEvent::OnUnInitialized};
    EXPECT_EQ(ids.mid(ids.size() - 3), expectedEnd);

    const QStringList seen = registrar.received();
    // At least four requests: the bare REGISTER, its repeat with credentials, a refresh and the
    // un-REGISTER. It also guards the indexing below.
    ASSERT_GE(seen.size(), 4);
    EXPECT_TRUE(seen[0].startsWith("REGISTER sip:127.0.0.1"));
    EXPECT_FALSE(seen[0].contains("Authorization:"));
    EXPECT_TRUE(seen[1].contains(QRegularExpression("Authorization: +Digest ")));
    EXPECT_TRUE(seen[1].contains("username=\"8001\""));
    // Matches a lifetime of zero written either as the header "Expires: 0" or as the Contact
    // parameter "expires=0"; "Expires: 1800" does not match.
    EXPECT_TRUE(seen.last().contains(QRegularExpression("[Ee]xpires[:=] *0\\b")));
}

TEST(SipRegistration, WrongPasswordEndsInFailureWithCodeAndPhrase) {
    quortest::TempWorkDir dir;
    ScenarioSipp registrar(scenario("uas_register.xml"), dir.path());
    ASSERT_TRUE(registrar.start());
    RecordingEngine engine(dir.path() + "/sipdata");
    ASSERT_TRUE(engine.start(registrar.port(), "8001", "wrong"));
    ASSERT_TRUE(engine->RegisterToProxy(1800));
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnFailToRegister, 5000)) << registrar.diagnostics().toStdString();
    EXPECT_EQ(engine.params(VaxEvent::OnFailToRegister), QVariantList({403, QString("Forbidden")}));
    EXPECT_EQ(engine.count(VaxEvent::OnSuccessToRegister), 0);
    ASSERT_TRUE(registrar.waitFinished(5000));
    engine->UnInitialize();
}

} // namespace

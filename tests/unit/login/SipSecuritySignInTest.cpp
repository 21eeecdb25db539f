// The transport and encryption settings at sign-in: what the phone cannot run with is refused with its
// reason before the server hears of the login, and what it can run with reaches the engine.
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QFile>
#include <QLabel>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

// Signs in once for each row of a table of transport and encryption settings and checks the one
// outcome that row expects. The row's keys go into the ini before the program starts, and its
// refusal text picks the branch. With an empty refusal the login must succeed and the fake engine
// must report the same settings. Otherwise the text must appear on the login form, with no login
// request, no user and no engine.
struct Settings {
    const char *what;
    QMap<QString, QString> keys;
    QString refusal; // empty: signed in
};

class SipSecuritySignIn : public AppFixture, public ::testing::WithParamInterface<Settings> {
protected:
    // googletest makes GetParam() available in the constructor, so the keys are in ini before
    // SetUp() runs.
    SipSecuritySignIn() {
        for (auto it = GetParam().keys.begin(); it != GetParam().keys.end(); ++it)
            ini[it.key()] = it.value();
        // The name is relative, so the file lands in the directory that is current when the hook
        // runs. One header line is enough, because TlsWithSrtp needs a file that can be read.
        beforeWindows = [] {
            QFile ca("ca.pem");
            if (ca.open(QIODevice::WriteOnly))
                ca.write("-----BEGIN CERTIFICATE-----\n");
        };
    }
};

TEST_P(SipSecuritySignIn, RefusedWithItsReasonOrHandedToTheEngine) {
    const Settings &c = GetParam();
    if (c.refusal.isEmpty()) {
        ASSERT_TRUE(login("1001"));
        ASSERT_NE(fake(), nullptr);
        // Keys a row leaves out are expected at their defaults: UdpWithDtls gives "udp
        // /etc/ssl/certs/ca-certificates.crt dtls".
        EXPECT_EQ(fake()->security, c.keys.value("sipTransport", "udp") + " " +
                                        c.keys.value("sipTlsCaFile", "/etc/ssl/certs/ca-certificates.crt") +
                                        " " + c.keys.value("mediaEncryption", "none"));
        return;
    }
    submitLogin("1001", "1001pass");
    EXPECT_EQ(loginForm->MessageArea->text(), c.refusal);
    EXPECT_TRUE(loginForm->isVisible());
    EXPECT_TRUE(server->requests("/client/api/login.json").empty());
    EXPECT_EQ(ctrlForm->GetUser(), nullptr);
    EXPECT_EQ(fake(), nullptr) << "the phone started";
}

// SrtpOverTcp writes "SRTP" in capitals and expects the lower-case message, so the value is
// matched without regard to case. The first field becomes the test's name and must be unique, with
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, SipSecuritySignIn,
    ::testing::Values(
        Settings{"Defaults", {}, {}},
        Settings{"TlsWithSrtp",
                 {{"sipTransport", "tls"}, {"sipTlsCaFile", "ca.pem"}, {"mediaEncryption", "srtp"}},
                 {}},
        Settings{"UdpWithDtls", {{"mediaEncryption", "dtls"}}, {}},
        Settings{"SrtpOverUdp",
                 {{"mediaEncryption", "srtp"}},
                 "配置错误：mediaEncryption=srtp 的通话密钥只能经TLS传送，请设置 sipTransport=tls"},
        Settings{"SrtpOverTcp",
                 {{"sipTransport", "tcp"}, {"mediaEncryption", "SRTP"}},
                 "配置错误：mediaEncryption=srtp 的通话密钥只能经TLS传送，请设置 sipTransport=tls"},
        Settings{"TlsWithoutItsCaFile",
                 {{"sipTransport", "tls"}, {"sipTlsCaFile", "/nonexistent/ca.pem"}},
                 "配置错误：无法读取 sipTlsCaFile 根证书文件 /nonexistent/ca.pem"},
        Settings{
            "UnknownTransport", {{"sipTransport", "quic"}}, "配置错误：sipTransport 只能是 udp、tcp 或 tls"},
        Settings{"UnknownEncryption",
                 {{"mediaEncryption", "zrtp"}},
                 "配置错误：mediaEncryption 只能是 none、srtp 或 dtls"}),
    [](const ::testing::TestParamInfo<Settings> &info) { return std::string(info.param.what); });

} // namespace

// Signing in with the real SIP engine: the extension registers with a registrar on loopback (SIPp).
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "sip/VaxVoIPSIP.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using quortest::waitFor;

namespace {

class LoginSip : public quortest::AppFixture {
protected:
    LoginSip() : sipPort(quortest::FreeUdpPort()) { ini["defaultSipPort"] = QString::number(sipPort); }
    void SetUp() override {
        AppFixture::SetUp();
        // The real engine instead of the fake one.
        TVaxVoIPSIP::SetBackendFactory({});
    }

    // SIPp as the registrar on the port quor.ini names.
    bool startRegistrar() {
        registrar = std::make_unique<quortest::Sipp>(quortest::Sipp::Options{
            .scenario = quortest::SourceDir() + "/tests/sipapp/scenarios/registrar.xml",
            .folder = workDir->path(),
            .label = "sipp",
            .port = sipPort});
        return registrar->start();
    }
    QString messages() const {
        QFile file(registrar->messageLog());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString diagnostics() { return registrar ? registrar->diagnostics() : QString(); }

    int sipPort;
    std::unique_ptr<quortest::Sipp> registrar;
};

TEST_F(LoginSip, SignInRegistersTheExtensionAndSignOutUnregistersIt) {
    ASSERT_GT(sipPort, 0);
    ASSERT_TRUE(startRegistrar()) << diagnostics().toStdString();
    ASSERT_TRUE(login("1001")) << loginForm->MessageArea->text().toStdString()
                               << boxTexts().join("|").toStdString();

    // The registrar challenges, then accepts the authorised REGISTER for 1800 seconds.
    const QRegularExpression accepted("message sent[^\\n]*\\n\\s*SIP/2.0 200 OK");
    ASSERT_TRUE(waitFor([&] { return messages().contains(accepted); }, 10000)) << diagnostics().toStdString();
    const QString log = messages();
    EXPECT_TRUE(log.contains(QRegularExpression("Authorization: +Digest [^\\n]*username=\"8001\"")));
    EXPECT_TRUE(log.contains(QRegularExpression("[Ee]xpires[:=] *1800")));
    EXPECT_TRUE(log.contains("REGISTER sip:127.0.0.1"));

    // Signing out ends the registration, which ends the registrar's scenario successfully.
    mainForm->Logout();
    ASSERT_TRUE(registrar->waitFinished(10000)) << diagnostics().toStdString();
    EXPECT_EQ(registrar->exitCode(), 0) << diagnostics().toStdString();
}

} // namespace

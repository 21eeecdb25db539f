// Signing in with the real SIP engine: the extension registers with a registrar on loopback (SIPp).
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "sip/VaxVoIPSIP.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"

#include <QFile>
#include <QProcess>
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
    ~LoginSip() override {
        if (sipp.state() != QProcess::NotRunning) {
            sipp.kill();
            sipp.waitForFinished(2000);
        }
    }
    void SetUp() override {
        AppFixture::SetUp();
        // The real engine instead of the fake one.
        TVaxVoIPSIP::SetBackendFactory({});
    }

    bool startRegistrar() {
        const QString scenario =
            qEnvironmentVariable("QUOR_SOURCE_DIR") + "/tests/sipapp/scenarios/registrar.xml";
        messageLog = workDir->path() + "/sipp-messages.log";
        sipp.setProcessChannelMode(QProcess::MergedChannels);
        sipp.setWorkingDirectory(workDir->path());
        sipp.start("sipp",
                   {"-sf", scenario, "-i", "127.0.0.1", "-p", QString::number(sipPort), "-m", "1", "-nostdin",
                    "-trace_msg", "-message_file", messageLog, "-timeout", "40s", "-timeout_error"});
        return sipp.waitForStarted(5000) &&
               waitFor(
                   [this] { return quortest::UdpPortTaken(sipPort) || sipp.state() == QProcess::NotRunning; },
                   5000) &&
               sipp.state() == QProcess::Running;
    }
    QString messages() const {
        QFile file(messageLog);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString diagnostics() { return QString::fromUtf8(sipp.readAll()) + "\n" + messages().right(4000); }

    int sipPort;
    QProcess sipp;
    QString messageLog;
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
    ASSERT_TRUE(waitFor([&] { return sipp.state() == QProcess::NotRunning; }, 10000))
        << diagnostics().toStdString();
    EXPECT_EQ(sipp.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sipp.exitCode(), 0) << diagnostics().toStdString();
}

} // namespace

// A carousel task on the real SIP engine: SIPp plays the centre's SIP server with numbers that answer, ring
// out and are busy; the in-process server records what the panel reported.
#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "sip/VaxSIPUserAgent.h"
#include "sip/VaxVoIPSIP.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <QTimer>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using quortest::waitFor;

namespace {

class CampaignSip : public quortest::AppFixture {
protected:
    CampaignSip() : sipPort(quortest::FreeUdpPort()) {
        ini["defaultSipPort"] = QString::number(sipPort);
        // The last digit tells the SIP server what to do: 1 answers, 2 rings out, 3 is busy.
        serverOptions.data.tasks.push_back(
            {"41", "线路", {{"4101", "13600000011"}, {"4102", "13600000012"}, {"4103", "13600000013"}}});
    }
    void SetUp() override {
        AppFixture::SetUp();
        if (HasFatalFailure())
            return;
        TVaxVoIPSIP::SetBackendFactory({});
        rtp.bind(QHostAddress::LocalHost, 0);
    }

    void TearDown() override {
        if (mainForm && mainForm->FVaxSIP)
            mainForm->FVaxSIP->UnInitialize();
        AppFixture::TearDown();
    }

    // SIPp as the centre's SIP server on the port quor.ini names, serving calls until the test ends.
    bool StartSipServer() {
        sipp = std::make_unique<quortest::Sipp>(quortest::Sipp::Options{
            .scenario = quortest::SourceDir() + "/tests/sipapp/scenarios/campaign_world.xml",
            .folder = workDir->path(),
            .label = "sipp",
            .port = sipPort,
            .calls = 0,
            .keys = {"rtp_port", QString::number(rtp.localPort())},
            .timeoutSeconds = 120});
        return sipp->start();
    }

    std::string Diagnostics() { return sipp ? sipp->diagnostics().toStdString() : std::string(); }

    QStringList Reports() const {
        QStringList out;
        for (const auto &r : server->detailReports("41"))
            out << QString::fromStdString(r.detailId + "/" + r.status + "/" + r.fini);
        return out;
    }

    int sipPort;
    std::unique_ptr<quortest::Sipp> sipp;
    QUdpSocket rtp;
};

TEST_F(CampaignSip, TaskAgainstNumbersThatAnswerRingOutAndAreBusy) {
    ASSERT_GT(sipPort, 0);
    ASSERT_TRUE(StartSipServer()) << Diagnostics();
    ASSERT_TRUE(login("1001")) << loginForm->MessageArea->text().toStdString();
    finishWrapUp();
    TAutoCallPanel *panel = autoCallPanel.get();
    panel->SetRingTimeout(2);
    // Only the engine's own report of the cancelled dial may end it here.
    panel->EndWaitTimer->setInterval(60000);

    panel->ShowPanel("41", BaseUrl, "1001", ctrlForm->GetUser()->GetPassword());
    panel->StartButton->click();
    // 13600000011 rings, answers, and hangs up itself.
    ASSERT_TRUE(waitFor([&] { return panel->FTalking; }, 10000)) << Diagnostics();
    EXPECT_EQ(panel->CallSuccessValue->text(), "1");
    ASSERT_TRUE(waitFor([&] { return Reports().size() == 1; }, 10000)) << Diagnostics();
    EXPECT_EQ(Reports(), QStringList{"4101/2/0"});
    EXPECT_TRUE(panel->StartButton->isVisibleTo(panel));
    EXPECT_FALSE(panel->FCalling);

    // 13600000012 rings out: the panel cancels it after two seconds and goes on; 13600000013 is busy.
    ASSERT_TRUE(waitFor([&] { return !mainForm->IsBusy(); }, 5000));
    panel->StartButton->click();
    ASSERT_TRUE(waitFor([&] { return Reports().size() == 3; }, 15000)) << Diagnostics();
    EXPECT_EQ(Reports(), (QStringList{"4101/2/0", "4102/4/0", "4103/3/1"}));
    EXPECT_EQ(panel->CallFailValue->text(), "2");
    EXPECT_EQ(panel->TotalCallValue->text(), "3");
    ASSERT_TRUE(waitFor([&] { return !panel->StartButton->isEnabled(); }, 5000));
    EXPECT_EQ(panel->RingStatusBarLabel->text(), "请关闭此面板以结束该轮播任务");
    EXPECT_NE(panel->AllCallTimeValue->text(), "00:00");
    const std::string log = Diagnostics();
    EXPECT_NE(log.find("CANCEL sip:13600000012@"), std::string::npos) << log;
}

} // namespace

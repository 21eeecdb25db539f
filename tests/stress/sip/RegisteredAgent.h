// The fixture of the SIP fault tests: the whole client with the real liblinphone engine, agent 1001 signed
// in and its extension 8001 registered to a Kamailio on loopback that grants short registrations.
#pragma once

#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "sip/VaxSIPEvents.h"
#include "sip/VaxSIPUserAgent.h"
#include "sip/VaxVoIPSIP.h"
#include "softphone/FAnswer.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

namespace quortest {

class RegisteredAgent : public AppFixture {
protected:
    // Seconds Kamailio grants a registration; the client asks for 1800, so this is its refresh interval.
    static constexpr int kRegistrationSeconds = 10;

    struct Event {
        int id;
        QVariantList params;
    };

    RegisteredAgent() {
        for (devserver::Agent &agent : serverOptions.data.agents)
            agent.arrangeSeconds = 3;
    }

    // The proxy starts first, on a port of its own choosing (tried again should another program take it
    // meanwhile); the client's settings then name that port.
    void SetUp() override {
        ASSERT_TRUE(proxyFolder.isValid());
        proxy = std::make_unique<Kamailio>(
            Kamailio::Options{.config = SourceDir() + "/tests/stress/sip/kamailio.cfg",
                              .folder = proxyFolder.path(),
                              .defines = {"REG_EXPIRES=" + QString::number(kRegistrationSeconds)}});
        ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
        proxyPort = proxy->port();
        ini["defaultSipPort"] = QString::number(proxyPort);
        AppFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The real engine instead of the fake one.
        TVaxVoIPSIP::SetBackendFactory({});
    }

    void TearDown() override {
        if (mainForm && mainForm->FVaxSIP)
            mainForm->FVaxSIP->UnInitialize();
        AppFixture::TearDown();
        proxy.reset();
    }

    // Signs agent 1001 in, lets the first wrap-up end, taps the engine's events and waits until the
    // proxy accepted the extension's registration.
    void SignInRegistered() {
        ASSERT_TRUE(login("1001")) << loginForm->MessageArea->text().toStdString();
        finishWrapUp();
        TapEvents();
        ASSERT_TRUE(waitFor([this] { return !Registrations().isEmpty(); }, 10000))
            << proxy->diagnostics().toStdString();
    }

    // Records every engine event before the user agent handles it as usual.
    void TapEvents() {
        TVaxSIPUserAgent *agent = mainForm->FVaxSIP.get();
        agent->Backend()->setEventSink([this, agent](int id, const QVariantList &params) {
            events.append({id, params});
            agent->InvokeEvent(id, params);
        });
    }

    int Count(int id, int from = 0) const {
        int n = 0;
        for (int i = from; i < events.size(); ++i)
            n += events[i].id == id;
        return n;
    }

    // Source ports of the registrations the proxy accepted since it (last) started, in order.
    QList<int> Registrations() const {
        static const QRegularExpression line("registered 8001 from 127\\.0\\.0\\.1:(\\d+)");
        QList<int> ports;
        const QString log = proxy->output();
        const int start = log.lastIndexOf(kStartMark);
        for (auto it = line.globalMatch(log, std::max(0, start)); it.hasNext();)
            ports << it.next().captured(1).toInt();
        return ports;
    }

    // The URI parameters of the Contact the extension registered last (its token among them): what the
    // proxy puts after the client's address in the Request-URI of what it routes to the client.
    QString RegisteredContactParams() const {
        static const QRegularExpression line("registered 8001 from \\S+ contact ([^\\n]*)");
        QString contact;
        for (auto it = line.globalMatch(proxy->output()); it.hasNext();)
            contact = it.next().captured(1);
        return ContactParams("Contact: " + contact);
    }

    QStringList Statuses() const {
        // The wrap-up's status goes without waiting: those handed over are in once the sender is idle.
        quortest::waitFor([this] { return !mainForm || mainForm->StatusesSettled(); }, 10000);
        QStringList codes;
        for (const std::string &code : server->statusHistory("1001"))
            codes << QString::fromStdString(code);
        return codes;
    }

    // The softphone is idle and holds no call on either line.
    bool Idle() const {
        return !mainForm->IsBusy() && mainForm->CallOutBtn->isVisible() &&
               !mainForm->HangupBtn->isVisible() && !answerForm->isVisible() &&
               !mainForm->FVaxSIP->IsLineBusy(0) && !mainForm->FVaxSIP->IsLineBusy(1);
    }

    // The call state the softphone shows and holds, for failure messages.
    std::string State() const {
        return QString(
                   "busy %1, call button %2, hang-up button %3, alert %4, line 0 %5, line 1 %6, talking %7")
            .arg(mainForm->IsBusy())
            .arg(mainForm->CallOutBtn->isVisible())
            .arg(mainForm->HangupBtn->isVisible())
            .arg(answerForm->isVisible())
            .arg(mainForm->FVaxSIP->IsLineBusy(0))
            .arg(mainForm->FVaxSIP->IsLineBusy(1))
            .arg(mainForm->FCallTalking)
            .toStdString();
    }

    // A customer (SIPp) calls the extension through the proxy; the agent answers from the alert window;
    // the customer hangs up after a second.
    void TakeCallThroughProxy(const QString &label) {
        Sipp customer({.scenario = SourceDir() + "/tests/stress/sip/call_agent.xml",
                       .folder = workDir->path(),
                       .label = label,
                       .target = "127.0.0.1:" + QString::number(proxyPort),
                       .keys = {"caller", "13800138000"},
                       .timeoutSeconds = 30,
                       .media = true,
                       .extraArgs = {"-s", "8001"}});
        ASSERT_TRUE(customer.start()) << customer.diagnostics().toStdString();
        const QStringList before = Statuses();
        ASSERT_TRUE(waitFor([this] { return answerForm->isVisible(); }, 10000))
            << customer.diagnostics().toStdString() << proxy->diagnostics().toStdString();
        EXPECT_EQ(answerForm->PhoneLabel->text(), "13800138000");
        answerForm->AnswerBtn->click();
        ASSERT_TRUE(waitFor([this] { return mainForm->FCallTalking; }, 8000))
            << customer.diagnostics().toStdString();
        ASSERT_TRUE(waitFor([this] { return Idle(); }, 8000)) << customer.diagnostics().toStdString();
        ASSERT_TRUE(customer.passed()) << customer.diagnostics().toStdString();
        EXPECT_EQ(Statuses().mid(before.size()), QStringList({"110", "100", "70"}));
    }

    // Written to the proxy's log at each start, so that registrations are counted per run of it.
    static constexpr const char *kStartMark = "Listening on";

    QTemporaryDir proxyFolder;
    int proxyPort = 0;
    std::unique_ptr<Kamailio> proxy;
    QList<Event> events;
};

} // namespace quortest

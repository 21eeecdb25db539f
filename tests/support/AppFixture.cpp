// The whole-client test fixture: working folder, server, fake engine, recorded boxes and the windows.
#include "tests/support/AppFixture.h"

#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "reminders/FRemind.h"
#include "settings/FOptionSet.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FAnswer.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"
#include "softphone/Sounds.h"
#include "tests/support/FakeSipEngine.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTimer>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quortest {

namespace {

// A loopback port nobody listens on, for runs without a server.
int closedPort() {
    QTcpServer probe;
    // Port 0 makes the system pick a free port. Closing the socket gives it back, so a client told
    // to use that number finds no listener there.
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// The lock is a file of this build's own, not one in the shared temporary folder that any user of the
// machine could hold for ever or put in place first; nested turns of this process share the one lock.
ListenPortTurn::ListenPortTurn() {
    // Only the outermost turn goes on to lock: the depth goes from 0 to 1 and the file is opened,
    // while a turn inside it finds 1, raises it to 2 and returns.
    if (s_depth++ > 0)
        return;
    const QByteArray path = QFile::encodeName(BuildDir() + "/quor-tests-listen-port.lock");
    // O_CLOEXEC keeps the descriptor out of programs started from the test; an inherited copy
    // would hold the lock after this process closed its own.
    s_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s_fd >= 0)
        ::flock(s_fd, LOCK_EX);
}

ListenPortTurn::~ListenPortTurn() {
    // An inner turn leaves the lock alone. The outermost closes the descriptor, which also ends
    // the flock; the file itself stays, so that all processes keep locking the same one.
    if (--s_depth > 0 || s_fd < 0)
        return;
    ::close(s_fd);
    s_fd = -1;
}

int ListenPortTurn::s_depth = 0;
int ListenPortTurn::s_fd = -1;

namespace {

QStringList &soundRequests() {
    static QStringList requests;
    return requests;
}

} // namespace

AppFixture::AppFixture() = default;

AppFixture::~AppFixture() = default;

QStringList SoundLog::History() {
    return soundRequests();
}

void SoundLog::Clear() {
    soundRequests().clear();
}

void SoundLog::Listen() {
    // The listener captures no fixture, only reaching the process-wide list, so it stays valid
    // between tests.
    Sounds::SetListener([](const QString &request) { soundRequests() << request; });
}

void AppFixture::SetUp() {
    workDir = std::make_unique<TempWorkDir>();
    server = std::make_unique<devserver::DevServer>(serverOptions);
    if (startServer) {
        // A failed ASSERT leaves only this function, so a derived SetUp has to check
        // HasFatalFailure before it uses the windows.
        ASSERT_GT(server->start(), 0) << "the in-process server did not start";
    }
    // Comes after the server's start because the port written is the one the server got.
    writeIni();

    TVaxVoIPSIP::SetBackendFactory([this] {
        auto engine = std::make_unique<FakeSipEngine>();
        if (onFakeCreated)
            onFakeCreated(*engine);
        return engine;
    });
    Dialogs::SetHandler([this](const Dialogs::Box &box) {
        // Recorded before the answer is worked out, so answerQuestion already finds the box at the
        // end of boxes.
        boxes.push_back(box);
        if (box.kind != Dialogs::Kind::Question)
            return true;
        return answerQuestion ? answerQuestion(box) : true;
    });
    TCtrlForm::BalloonObserver = [this](const QString &title, const QString &hint) {
        balloons.append({title, hint});
    };
    SoundLog::Listen();
    SoundLog::Clear();

    if (beforeWindows)
        beforeWindows();
    createWindows();
}

void AppFixture::TearDown() {
    // The windows go while the server and the hooks still exist, so whatever their closing
    // triggers still has its counterparts.
    destroyWindows();
    // The server is null when a derived SetUp failed before calling this class's; TearDown runs
    // even then.
    if (server)
        server->stop();
    // The factory, the dialog handler and the observer captured this fixture and must not outlive
    // it.
    TVaxVoIPSIP::SetBackendFactory({});
    Dialogs::SetHandler({});
    TCtrlForm::BalloonObserver = {};
    BaseUrl.clear();
    Sounds::Stop();
    Sounds::SetVolume(0xFFFFFFFFu);
    SoundLog::Clear();
    // Deferred deletions of the destroyed windows run while the working folder still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    workDir.reset();
}

QString AppFixture::serverHostField() const {
    return QString::fromStdString(server->hostField());
}

void AppFixture::writeIni() {
    QMap<QString, QString> values;
    values["defaultHost"] = "127.0.0.1";
    values["defaultPort"] = QString::number(startServer ? server->port() : closedPort());
    values["defaultSipHost"] = "127.0.0.1";
    values["defaultSipPort"] = "5060";
    if (serverOptions.signKey != devserver::kDefaultSignKey)
        values["signKey"] = QString::fromStdString(serverOptions.signKey);
    if (serverOptions.project != "crm")
        values["porject"] = QString::fromStdString(serverOptions.project);
    // Applied last so that a test's entry wins: RegisteredAgent's defaultSipPort replaces the 5060
    // set above.
    for (auto it = ini.cbegin(); it != ini.cend(); ++it)
        values[it.key()] = it.value();

    QByteArray text = "[base]\n";
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        text += it.key().toUtf8() + "=" + it.value().toUtf8() + "\n";
    workDir->writeFile("quor.ini", text);
}

void AppFixture::createWindows() {
    ctrlForm = std::make_unique<TCtrlForm>();
    loginForm = std::make_unique<TLoginForm>();
    answerForm = std::make_unique<TAnswerForm>();
    optionSetForm = std::make_unique<TOptionSetForm>();
    remindForm = std::make_unique<TRemindForm>();
    autoCallPanel = std::make_unique<TAutoCallPanel>();
    mainForm = std::make_unique<TMainForm>();
    transferForm = std::make_unique<TTransferForm>();
    loginForm->show();
}

void AppFixture::destroyWindows() {
    // The listener's port is given back here: not while another test reads the ports in use.
    const ListenPortTurn turn;
    transferForm.reset();
    mainForm.reset();
    autoCallPanel.reset();
    remindForm.reset();
    optionSetForm.reset();
    answerForm.reset();
    loginForm.reset();
    ctrlForm.reset();
    // Deletions the windows put off run here, still within the turn, without waiting for an event
    // loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Server, hooks and recorded boxes carry over; only the windows and the address held in BaseUrl
// start afresh.
void AppFixture::restart() {
    destroyWindows();
    BaseUrl.clear();
    createWindows();
}

void AppFixture::submitLogin(const QString &loginId, const QString &password, const QString &host) {
    // Only a null host means the default; an empty, non-null string is typed as it is, which lets
    // a test submit a blank field.
    loginForm->SetFieldValue(loginForm->hostField, host.isNull() ? serverHostField() : host);
    loginForm->SetFieldValue(loginForm->loginIdField, loginId);
    loginForm->SetFieldValue(loginForm->passwordField, password);
    const ListenPortTurn turn;
    loginForm->Loginbtn->click();
}

bool AppFixture::login(const QString &loginId, const QString &password) {
    submitLogin(loginId, password.isNull() ? loginId + "pass" : password);
    return mainForm->isVisible() && !loginForm->isVisible() && ctrlForm->GetUser() &&
           ctrlForm->GetUser()->GetLoginId() == loginId;
}

void AppFixture::finishWrapUp() {
    // Calls the tick handler directly instead of waiting for the timer; the guard ends the loop
    // after 1000 ticks should the timer never stop.
    for (int guard = 0; mainForm->StatusTimer->isActive() && guard < 1000; ++guard)
        mainForm->StatusTimerTimer();
}

FakeSipEngine *AppFixture::fake() const {
    if (!mainForm || !mainForm->FVaxSIP)
        return nullptr;
    // The cast gives null when the backend is another engine, as in fixtures that clear the
    // factory after SetUp.
    return dynamic_cast<FakeSipEngine *>(mainForm->FVaxSIP->Backend());
}

QStringList AppFixture::boxTexts() const {
    QStringList texts;
    for (const Dialogs::Box &box : boxes)
        texts << box.text;
    return texts;
}

} // namespace quortest

// The embedded browser as a page of the centre's, or a page sent there by someone else, would try to use
// it: it shows no local file, data: document or resource of the program's own, hands unknown schemes to no
// other program, downloads nothing, sends a web link the agent opens in a new window to the system's browser
// (a few a minute) and nothing a script opens on its own, and shows a page's dialogs without holding up
// anything.
#include "browser/BrowserView.h"
#include "sip/VaxSIPEvents.h"
#include "softphone/FAnswer.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using quortest::spin;
using quortest::waitFor;

// Records the addresses handed to the system, one scheme at a time, in place of the desktop's programs.
class SystemOpener : public QObject {
    Q_OBJECT
public:
    explicit SystemOpener(const QStringList &schemes) : m_schemes(schemes) {
        for (const QString &scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~SystemOpener() override {
        for (const QString &scheme : m_schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QStringList opened;

public slots:
    void open(const QUrl &url) { opened << url.toString(); }

private:
    QStringList m_schemes;
};

// Notes every application-modal box that shows while it watches (such a box, in a nested event loop,
// keeps the agent from every other window) and closes it after a second, so that the test goes on.
class ModalWatch : public QObject {
public:
    ModalWatch() {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget *box = QApplication::activeModalWidget();
            if (box != m_box) {
                m_box = box;
                m_since.start();
                if (box)
                    seen << box->windowTitle();
            } else if (box && m_since.elapsed() > 1000) {
                box->close();
            }
        });
        m_timer.start();
    }
    QStringList seen;

private:
    QTimer m_timer;
    QPointer<QWidget> m_box;
    QElapsedTimer m_since;
};

// The notices a page's dialogs became, shown now.
QList<QMessageBox *> shownNotices() {
    QList<QMessageBox *> notices;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            notices << box;
    return notices;
}

// The centre's server on loopback: a start page with links at fixed places, and the paths it was asked for.
class PageServer {
public:
    PageServer() {
        m_server.Get("/start.html", [this](const httplib::Request &, httplib::Response &res) {
            record("/start.html");
            const std::string base = "http://127.0.0.1:" + std::to_string(m_port);
            res.set_content(
                "<html><head><title>start</title><style>a{position:absolute;left:10px;width:200px;"
                "height:30px;display:block}</style></head><body>"
                "<a id='scheme' style='top:10px' href='quortest:call?phone=1'>app</a>"
                "<a id='download' style='top:60px' href='/file.bin'>file</a>"
                "<a id='blank' style='top:110px' target='_blank' href='" +
                    base +
                    "/elsewhere.html'>web</a>"
                    "<a id='blankfile' style='top:160px' target='_blank' "
                    "href='file:///etc/hostname'>local</a>"
                    // Every click asks for a pile of windows; the clicks are counted.
                    "<a id='burst' style='top:210px' href='#' onclick=\"event.preventDefault(); clicks++;"
                    " for (let i = 0; i < 20; i++) window.open('" +
                    base +
                    "/elsewhere.html?click=' + clicks + '.' + i); return false;\">burst</a>"
                    "<script>var clicks = 0;</script>"
                    "</body></html>",
                "text/html");
        });
        m_server.Get("/elsewhere.html", [this](const httplib::Request &, httplib::Response &res) {
            record("/elsewhere.html");
            res.set_content("<title>elsewhere</title>", "text/html");
        });
        // Thousands of windows and dialogs from a page's load, without the agent doing anything.
        m_server.Get("/flood.html", [this](const httplib::Request &, httplib::Response &res) {
            const std::string base = "http://127.0.0.1:" + std::to_string(m_port);
            res.set_content("<html><head><title>flooding</title></head><body><script>"
                            "let opened = 0;"
                            "for (let i = 0; i < 50; i++) if (window.open('" +
                                base +
                                "/elsewhere.html?flood=' + i)) opened++;"
                                "for (let i = 0; i < 1600; i++) if (window.open('')) opened++;"
                                "document.title = 'opened ' + opened;"
                                "</script></body></html>",
                            "text/html");
        });
        // A page and a third party's frame in it that ask question after question.
        m_server.Get("/dialogs.html", [this](const httplib::Request &, httplib::Response &res) {
            const std::string other = "http://localhost:" + std::to_string(m_port);
            res.set_content("<html><head><title>asking</title></head><body><iframe src='" + other +
                                "/frame.html'></iframe><script>"
                                "for (let i = 1; i <= 1000; i++) alert('第' + i + '条');"
                                "const sure = confirm('确定吗？');"
                                "const typed = prompt('密码', 'x');"
                                "document.title = 'done ' + sure + ' ' + typed;"
                                "</script></body></html>",
                            "text/html; charset=utf-8");
        });
        m_server.Get("/keep.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<html><head><title>keep</title></head>"
                            "<body style='margin:0' onclick='clicked = true'><div style='height:300px'></div>"
                            "<script>var clicked = false;"
                            "onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'stay'; };"
                            "</script></body></html>",
                            "text/html");
        });
        m_server.Get("/frame.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<script>for (let i = 0; i < 1000; i++) alert('frame');</script>", "text/html");
        });
        // A customer page that never stops asking, in alerts and questions, from its own script and from a
        // third party's frame.
        m_server.Get("/pop.html", [this](const httplib::Request &, httplib::Response &res) {
            const std::string other = "http://localhost:" + std::to_string(m_port);
            res.set_content("<html><head><title>pop</title></head><body><iframe src='" + other +
                                "/frame.html'></iframe><script>"
                                "setTimeout(() => {"
                                "  alert('客户资料');"
                                // Tells the server, before going on, that the first alert is over.
                                "  const asked = new XMLHttpRequest();"
                                "  asked.open('GET', '/asked' + location.search, false);"
                                "  asked.send();"
                                "  for (;;) { alert('客户资料'); confirm('保存吗？'); }"
                                "}, 0);"
                                "</script></body></html>",
                            "text/html; charset=utf-8");
        });
        m_server.Get("/asked", [this](const httplib::Request &req, httplib::Response &res) {
            record(QString::fromStdString("/asked:" + req.get_param_value("phone")));
            res.set_content("", "text/plain");
        });
        // The program's own pictures, asked for by a web page.
        m_server.Get("/resources.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<html><head><title>resources</title></head><body>"
                            "<img id='picture' src='qrc:/calls/answer.svg'>"
                            "</body></html>",
                            "text/html");
        });
        m_server.Get("/file.bin", [this](const httplib::Request &, httplib::Response &res) {
            record("/file.bin");
            res.set_header("Content-Disposition", "attachment; filename=\"file.bin\"");
            res.set_content(std::string(4096, 'x'), "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~PageServer() {
        m_server.stop();
        m_thread.join();
    }
    QString url(const QString &path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    QStringList requested() {
        QMutexLocker lock(&m_mutex);
        return m_requested;
    }

private:
    void record(const QString &path) {
        QMutexLocker lock(&m_mutex);
        m_requested << path;
    }
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    QMutex m_mutex;
    QStringList m_requested;
};

class EmbeddedBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(downloads.isValid());
        view.reset(Browser::NewView(nullptr));
        page = qobject_cast<QWebEnginePage *>(view->Page());
        ASSERT_NE(page, nullptr);
        previousDownloads = page->profile()->downloadPath();
        page->profile()->setDownloadPath(downloads.path());
        view->resize(400, 300);
        view->show();
        ASSERT_TRUE(LoadStart());
    }
    void TearDown() override {
        if (page)
            page->profile()->setDownloadPath(previousDownloads);
        view.reset();
    }

    bool LoadStart() {
        bool finished = false;
        const auto c = QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) { finished = ok; });
        page->load(QUrl(server.url("/start.html")));
        const bool ok = waitFor([&] { return finished && page->title() == "start"; }, 20000);
        QObject::disconnect(c);
        return ok;
    }

    void RunScript(const QString &script) { Evaluate(script); }

    // The value of a script run in the page (invalid when it gave none in time).
    QVariant Evaluate(const QString &script) {
        // The answer may come after the wait gave up, when this frame is gone.
        auto result = std::make_shared<std::optional<QVariant>>();
        page->runJavaScript(script, [result](const QVariant &v) { *result = v; });
        waitFor([&] { return result->has_value(); }, 5000);
        return result->value_or(QVariant());
    }

    // A click of the agent's on the link at (x, y) of the page: a real input event, as the browser counts a
    // user's action.
    void Click(int x, int y) {
        QWidget *target = view.get();
        while (target->focusProxy())
            target = target->focusProxy();
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
    }

    // The page shown is still the centre's start page.
    void ExpectStillOnStart() {
        EXPECT_EQ(page->title(), "start");
        EXPECT_EQ(page->url().toString(), server.url("/start.html"));
    }

    PageServer server;
    QTemporaryDir downloads;
    QString previousDownloads;
    std::unique_ptr<BrowserView> view;
    QPointer<QWebEnginePage> page;
};

TEST_F(EmbeddedBrowser, LocalFilesDataDocumentsAndTheProgramsResourcesAreNeverShownAsThePage) {
    QTemporaryDir local;
    const QString file = local.path() + "/local.html";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<title>local</title>");
    }
    const QString fileUrl = QUrl::fromLocalFile(file).toString();
    const QString dataUrl = QStringLiteral("data:text/html,<title>planted</title>");
    const QString resourceUrl = QStringLiteral("qrc:/calls/answer.svg");
    ASSERT_TRUE(QFile::exists(":/calls/answer.svg"));
    const struct {
        const char *what;
        std::function<void()> act;
    } cases[] = {
        {"a local file, loaded into the page", [&] { page->load(QUrl(fileUrl)); }},
        {"a local file, from the page", [&] { RunScript("location.href = '" + fileUrl + "'"); }},
        {"a data: document, loaded into the page", [&] { page->load(QUrl(dataUrl)); }},
        {"a data: document, from the page", [&] { RunScript("location.href = '" + dataUrl + "'"); }},
        {"a resource of the program's, loaded into the page", [&] { page->load(QUrl(resourceUrl)); }},
        {"a resource of the program's, from the page",
         [&] { RunScript("location.href = '" + resourceUrl + "'"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        spin(1000);
        ExpectStillOnStart();
    }
}

TEST_F(EmbeddedBrowser, NewWindowLinksOpenInTheSystemBrowserOnlyWhenTheAgentAsksAndTheyAreWebAddresses) {
    SystemOpener system({"http", "https", "file", "data", "quortest"});
    // A window a script opens by itself, on any address: nowhere.
    RunScript("window.open('" + server.url("/elsewhere.html?by=script") + "')");
    RunScript("window.open('data:text/html,<title>planted</title>')");
    RunScript("window.open('file:///etc/hostname')");
    spin(1500);
    EXPECT_TRUE(system.opened.isEmpty()) << system.opened.join(" ").toStdString();
    ExpectStillOnStart();

    // A web link with a target: to the system's browser, and the embedded browser does not fetch it.
    Click(60, 125);
    ASSERT_TRUE(waitFor([&] { return !system.opened.isEmpty(); }, 10000));
    EXPECT_EQ(system.opened, QStringList{server.url("/elsewhere.html")});
    ExpectStillOnStart();
    // A local file with a target, even on a click: nowhere.
    system.opened.clear();
    Click(60, 175);
    spin(1500);
    EXPECT_TRUE(system.opened.isEmpty()) << system.opened.join(" ").toStdString();
    EXPECT_FALSE(server.requested().contains("/elsewhere.html"));
    ExpectStillOnStart();
}

TEST_F(EmbeddedBrowser, APageOpensNoWindowsByItselfAndTheAgentsClicksOpenAFewAMinute) {
    SystemOpener system({"http", "https"});
    const int pages = Browser::LivePages();
    // A page that asks for 50 web windows and 1,600 blank ones as it loads gets none, and no page is made.
    page->load(QUrl(server.url("/flood.html")));
    ASSERT_TRUE(waitFor([&] { return page->title().startsWith("opened"); }, 20000))
        << page->title().toStdString();
    EXPECT_EQ(page->title(), "opened 0");
    EXPECT_EQ(Browser::LivePages(), pages);
    spin(1000);
    EXPECT_TRUE(system.opened.isEmpty()) << system.opened.join(" ").toStdString();
    EXPECT_FALSE(server.requested().contains("/elsewhere.html"));

    // Each click of the agent's opens one window of the twenty its script asks for, and three a minute.
    ASSERT_TRUE(LoadStart());
    for (int click = 1; click <= 5; ++click) {
        // A click that comes before the page takes input is lost: click again until the page counted it.
        ASSERT_TRUE(waitFor(
            [&] {
                Click(60, 225);
                return waitFor([&] { return Evaluate("clicks").toInt() >= click; }, 1000);
            },
            15000))
            << "click " << click;
    }
    ASSERT_TRUE(waitFor([&] { return system.opened.size() >= 3; }, 10000));
    spin(1500);
    EXPECT_EQ(system.opened,
              (QStringList{server.url("/elsewhere.html?click=1.0"), server.url("/elsewhere.html?click=2.0"),
                           server.url("/elsewhere.html?click=3.0")}));
    EXPECT_EQ(Browser::LivePages(), pages);
    ExpectStillOnStart();
}

TEST_F(EmbeddedBrowser, APagesDialogsNeverHoldUpTheProgramAndOnlyAFewAreShown) {
    ModalWatch modal;
    // The page's script runs through a thousand alerts (and its frame's thousand), a question and a prompt
    // without waiting for anyone: the questions are answered "cancel".
    page->load(QUrl(server.url("/dialogs.html")));
    ASSERT_TRUE(waitFor([&] { return page->title().startsWith("done"); }, 30000))
        << page->title().toStdString();
    EXPECT_EQ(page->title(), "done false null");
    EXPECT_TRUE(modal.seen.isEmpty()) << modal.seen.join(" | ").toStdString();
    // One notice over the page's window, not modal, showing the page's text as plain text; it is the first
    // alerts' (three a load), whichever frame they came from.
    const QList<QMessageBox *> notices = shownNotices();
    ASSERT_EQ(notices.size(), 1);
    QMessageBox *notice = notices.first();
    EXPECT_EQ(notice->windowTitle(), "网页消息");
    EXPECT_EQ(notice->windowModality(), Qt::NonModal);
    EXPECT_EQ(notice->parentWidget(), view->window());
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    EXPECT_TRUE(notice->text() == "第3条" || notice->text() == "frame") << notice->text().toStdString();

    // A page that asks to be kept, after the agent clicked in it, is left all the same when the program
    // loads the next one.
    page->load(QUrl(server.url("/keep.html")));
    ASSERT_TRUE(waitFor([&] { return page->title() == "keep"; }, 20000));
    ASSERT_TRUE(waitFor(
        [&] {
            Click(60, 25);
            return waitFor([&] { return Evaluate("clicked").toBool(); }, 1000);
        },
        15000));
    ASSERT_TRUE(LoadStart());
    EXPECT_TRUE(modal.seen.isEmpty()) << modal.seen.join(" | ").toStdString();

    // The notice goes with the page.
    ASSERT_EQ(shownNotices().size(), 1);
    QPointer<QMessageBox> gone = shownNotices().first();
    view->ReleasePage();
    page = nullptr;
    EXPECT_TRUE(gone.isNull());
}

TEST_F(EmbeddedBrowser, APageCannotShowTheProgramsPictures) {
    ASSERT_TRUE(QFile::exists(":/calls/answer.svg"));
    bool finished = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) { finished = ok; });
    page->load(QUrl(server.url("/resources.html")));
    ASSERT_TRUE(waitFor([&] { return finished; }, 20000));
    const QString width = "(() => { const p = document.getElementById('picture');"
                          " return p.complete ? p.naturalWidth : -1; })()";
    ASSERT_TRUE(waitFor([&] { return Evaluate(width).toInt() >= 0; }, 10000));
    EXPECT_EQ(Evaluate(width).toInt(), 0) << "the program's picture showed in the page";
}

TEST_F(EmbeddedBrowser, UnknownSchemesAndDownloadsGoNowhereEvenOnAClick) {
    SystemOpener system({"quortest"});
    Click(60, 25);
    spin(1500);
    EXPECT_TRUE(system.opened.isEmpty()) << system.opened.join(" ").toStdString();
    ExpectStillOnStart();

    Click(60, 75);
    ASSERT_TRUE(waitFor([&] { return server.requested().contains("/file.bin"); }, 10000));
    spin(1500);
    EXPECT_TRUE(QDir(downloads.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
    ExpectStillOnStart();
}

// The phone with screen pops whose customer page asks without end: the calls' buttons keep working.
class PagesAndCalls : public quortest::AppFixture {
protected:
    PagesAndCalls() { ini["bombScreenUrl"] = server.url("/pop.html") + "?phone={phone}"; }
    void TearDown() override {
        // A pop's page takes its notice with it: collect the pops before closing any.
        QList<QPointer<TBombScreenForm>> pops;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *pop = qobject_cast<TBombScreenForm *>(w))
                pops << pop;
        for (const QPointer<TBombScreenForm> &pop : pops)
            if (pop)
                pop->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppFixture::TearDown();
    }

    // A click of the agent's on button a moment later, while the page asks on: through the window system and
    // from the event loop, where a box modal to the application would stop it. True once done() holds.
    static bool Click(QWidget *button, const std::function<bool()> &done) {
        QPointer<QWidget> target = button;
        QTimer::singleShot(300, [target] {
            if (QWidget *window = target ? target->window() : nullptr; window && window->windowHandle())
                QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                                  target->mapTo(window, target->rect().center()));
        });
        return waitFor(done, 5000);
    }

    // The pop of the current call, once its page, opened for phone, is past its first alert and asking on.
    TBombScreenForm *AskingPop(const QString &phone) {
        TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
        const bool asking = waitFor([&] { return server.requested().contains("/asked:" + phone); }, 20000);
        return asking ? pop : nullptr;
    }

    PageServer server;
};

TEST_F(PagesAndCalls, CallsAreHungUpAndAnsweredWhileTheCustomerPagesAskWithoutEnd) {
    ModalWatch modal;
    ASSERT_TRUE(login("1001"));
    finishWrapUp();
    mainForm->BaseCalloutBombScreen = true;
    mainForm->BaseCallinBombScreen = true;

    // A dial's pop asks; its hang-up cancels the dial.
    ASSERT_TRUE(mainForm->CallOutRequest("13800138000", false));
    TBombScreenForm *pop = AskingPop("13800138000");
    ASSERT_NE(pop, nullptr);
    EXPECT_TRUE(Click(pop->HangupBtn, [&] { return fake()->count("DisconnectCall") == 1; }));
    EXPECT_FALSE(mainForm->IsBusy());
    finishWrapUp();

    // A connected call whose pop asks is ended from the softphone.
    ASSERT_TRUE(mainForm->CallOutRequest("13800138001", false));
    ASSERT_NE(AskingPop("13800138001"), nullptr);
    fake()->raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    EXPECT_TRUE(Click(mainForm->HangupBtn, [&] { return fake()->count("DisconnectCall") == 2; }));
    EXPECT_FALSE(mainForm->IsBusy());
    finishWrapUp();

    // A customer calls while both pages go on asking: the call alert answers it, and so does nothing else.
    fake()->raise(VaxEvent::OnIncomingCallStarted,
                  {QString("c1"), QString("name"), QString("13900139000"), QString("8001"),
                   QString("sip:13900139000@x"), QString("sip:8001@x")});
    ASSERT_NE(AskingPop("13900139000"), nullptr);
    ASSERT_TRUE(answerForm->isVisible());
    EXPECT_TRUE(Click(answerForm->AnswerBtn, [&] { return fake()->count("AcceptCall") == 1; }));
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_TRUE(modal.seen.isEmpty()) << modal.seen.join(" | ").toStdString();
}

} // namespace

#include "EmbeddedBrowserTest.moc"

// The embedded browser as a page of the centre's, or a page sent there by someone else, would try to use
// it: it shows no local file or data: document, hands unknown schemes to no other program, downloads
// nothing, and sends a web link that asks for a new window to the system's browser.
#include "browser/BrowserView.h"
#include "tests/support/TestSupport.h"

#include <QDesktopServices>
#include <QDir>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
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
                    "</body></html>",
                "text/html");
        });
        m_server.Get("/elsewhere.html", [this](const httplib::Request &, httplib::Response &res) {
            record("/elsewhere.html");
            res.set_content("<title>elsewhere</title>", "text/html");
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

    void RunScript(const QString &script) {
        bool done = false;
        page->runJavaScript(script, [&](const QVariant &) { done = true; });
        waitFor([&] { return done; }, 5000);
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

TEST_F(EmbeddedBrowser, LocalFilesAndDataDocumentsAreNeverShownAsThePage) {
    QTemporaryDir local;
    const QString file = local.path() + "/local.html";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<title>local</title>");
    }
    const QString fileUrl = QUrl::fromLocalFile(file).toString();
    const QString dataUrl = QStringLiteral("data:text/html,<title>planted</title>");
    const struct {
        const char *what;
        std::function<void()> act;
    } cases[] = {
        {"a local file, loaded into the page", [&] { page->load(QUrl(fileUrl)); }},
        {"a local file, from the page", [&] { RunScript("location.href = '" + fileUrl + "'"); }},
        {"a data: document, loaded into the page", [&] { page->load(QUrl(dataUrl)); }},
        {"a data: document, from the page", [&] { RunScript("location.href = '" + dataUrl + "'"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        spin(1000);
        ExpectStillOnStart();
    }
}

TEST_F(EmbeddedBrowser, NewWindowLinksOpenInTheSystemBrowserOnlyWhenTheyAreWebAddresses) {
    SystemOpener system({"http", "https", "file", "data", "quortest"});
    // A web link with a target: to the system's browser, and the embedded browser does not fetch it.
    Click(60, 125);
    ASSERT_TRUE(waitFor([&] { return !system.opened.isEmpty(); }, 10000));
    EXPECT_EQ(system.opened, QStringList{server.url("/elsewhere.html")});
    EXPECT_FALSE(server.requested().contains("/elsewhere.html"));
    ExpectStillOnStart();

    // A local file with a target, or a window a script opens on a data: document or a local file: nowhere.
    system.opened.clear();
    Click(60, 175);
    RunScript("window.open('data:text/html,<title>planted</title>')");
    RunScript("window.open('file:///etc/hostname')");
    spin(1500);
    EXPECT_TRUE(system.opened.isEmpty()) << system.opened.join(" ").toStdString();
    ExpectStillOnStart();
    // The script's window.open on a web address goes the same way as the link.
    RunScript("window.open('" + server.url("/elsewhere.html?by=script") + "')");
    EXPECT_TRUE(waitFor([&] { return !system.opened.isEmpty(); }, 10000));
    EXPECT_EQ(system.opened, QStringList{server.url("/elsewhere.html?by=script")});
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

} // namespace

#include "EmbeddedBrowserTest.moc"

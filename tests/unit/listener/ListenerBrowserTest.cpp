// The listener against a real browser: a page of another site, opened in the same browser profile the
// phone uses, sends the listener every cross-site request a page can make (an image, a script, a fetch, a
// form) and the phone does nothing; a page of an origin the centre allows still dials.
#include "browser/BrowserView.h"
#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <string>
#include <thread>

using namespace quortest;

namespace {

// A web site on another loopback port. Its pages are written when asked for, once the agent's listener
// port is known.
class SiteServer {
public:
    SiteServer() {
        // Every way a page can make the browser send a request to another site without asking the user.
        m_server.Get("/everything.html", [this](const httplib::Request &, httplib::Response &res) {
            const std::string listener = "http://127.0.0.1:" + std::to_string(listenPort.load());
            res.set_content(
                "<html><head><title>loading</title></head><body>"
                "<img src='" +
                    listener +
                    "/call?phone=13800138000'>"
                    "<script src='" +
                    listener +
                    "/call?phone=13800138001'></script>"
                    "<iframe name='sink'></iframe>"
                    "<form id='task' method='GET' target='sink' action='" +
                    listener +
                    "/calltask'><input name='id' value='17'></form>"
                    "<script>"
                    "document.getElementById('task').submit();"
                    // An opaque answer still means the request reached the listener and was answered.
                    "fetch('" +
                    listener +
                    "/call?phone=13800138002', {mode: 'no-cors'})"
                    ".then(() => { document.title = 'answered'; },"
                    "      () => { document.title = 'unreachable'; });"
                    "</script></body></html>",
                "text/html");
        });
        m_server.Get("/image.html", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content("<html><head><title>image</title></head><body><img src='http://127.0.0.1:" +
                                std::to_string(listenPort.load()) + "/call?phone=13800138000'></body></html>",
                            "text/html");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~SiteServer() {
        m_server.stop();
        m_thread.join();
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QUrl url(const QString &path) const { return QUrl(origin() + path); }

    std::atomic<int> listenPort{0};

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

class ListenerBrowserTest : public AppFixture {
protected:
    void TearDown() override {
        view.reset();
        AppFixture::TearDown();
    }

    // Signs an agent in and points the site's pages at the agent's listener.
    void signIn() {
        ASSERT_TRUE(login("1001"));
        // Without the outbound screen pop a dial shows no browser window of its own.
        mainForm->SetOptionSet(QStringLiteral("base.callout.bomb.screen"), QStringLiteral("0"));
        site.listenPort = ctrlForm->GetHttpListenPort();
        ASSERT_GE(site.listenPort.load(), 12000);
    }

    // Opens a page of the site in a browser of the phone's own profile, as the agent would open a link.
    bool open(const QString &path) {
        view.reset(Browser::NewView(nullptr));
        page = qobject_cast<QWebEnginePage *>(view->Page());
        if (!page)
            return false;
        view->resize(400, 300);
        view->show();
        bool finished = false;
        QObject::connect(page, &QWebEnginePage::loadFinished, [&finished](bool ok) { finished = ok; });
        page->load(site.url(path));
        const bool loaded = waitFor([&] { return finished; }, 20000);
        QObject::disconnect(page, &QWebEnginePage::loadFinished, nullptr, nullptr);
        return loaded;
    }

    SiteServer site;
    std::unique_ptr<BrowserView> view;
    QWebEnginePage *page = nullptr;
};

TEST_F(ListenerBrowserTest, AnotherSitesPageCannotMakeThePhoneDialOpenATaskOrShowABox) {
    signIn();
    ASSERT_TRUE(open("/everything.html"));
    // The page's fetch settles only once the listener has answered it: the requests did leave the browser.
    ASSERT_TRUE(waitFor([&] { return page->title() != "loading"; }, 10000));
    EXPECT_EQ(page->title(), "answered");
    spin(1000);

    EXPECT_EQ(fake()->count("DialCall"), 0);
    EXPECT_TRUE(server->requests("/client/api/validate_phone.json").empty());
    EXPECT_FALSE(autoCallPanel->isVisible());
    EXPECT_TRUE(boxTexts().isEmpty());
}

// A deployment whose web pages live on another origin names it in quor.ini.
class ListenerBrowserAllowedTest : public ListenerBrowserTest {
protected:
    ListenerBrowserAllowedTest() { ini["listenerOrigins"] = site.origin(); }
};

TEST_F(ListenerBrowserAllowedTest, AnAllowedSitesPageStillDials) {
    signIn();
    ASSERT_TRUE(open("/image.html"));
    ASSERT_TRUE(waitFor([&] { return fake()->count("DialCall") == 1; }, 10000));
    EXPECT_TRUE(fake()->lastCall("DialCall").join(',').contains("13800138000"));
    EXPECT_EQ(server->requests("/client/api/validate_phone.json").size(), 1u);
    EXPECT_TRUE(boxTexts().isEmpty());
}

} // namespace

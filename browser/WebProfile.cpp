// The shared browser profile and the pages made on it. The embedded browser is there for the centre's pages
// only: it hands no address to other programs except a web link the page asked to open in a new window
// (which goes to the system's browser), shows no local file or data: document as a page, and downloads
// nothing.
#include "browser/WebProfile.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace {

// How long a page asked for as a new window waits for its address before it is dropped.
constexpr int kNewWindowWaitMs = 10000;

bool isWebAddress(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Documents a page must never show in place of the centre's page: a local file, or a document made up
// from the address itself.
bool refusedTopLevel(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("file") || scheme == QLatin1String("data");
}

// The stand-in for a new window a page asked for (a link with a target, window.open): it is never shown.
// Its first address goes to the system's browser when it is a web address and is dropped otherwise.
class NewWindowPage : public QWebEnginePage {
public:
    NewWindowPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent) {
        QTimer::singleShot(kNewWindowWaitMs, this, &QObject::deleteLater);
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override {
        if (isMainFrame && !m_done) {
            m_done = true;
            if (isWebAddress(url))
                QDesktopServices::openUrl(url);
            deleteLater();
        }
        return false;
    }

private:
    bool m_done = false;
};

class SafePage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override {
        if (isMainFrame && refusedTopLevel(url))
            return false;
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

    QWebEnginePage *createWindow(WebWindowType) override { return new NewWindowPage(profile(), this); }
};

struct ProfileState {
    QPointer<QWebEngineProfile> profile;
    QList<QPointer<QWebEnginePage>> pages;
};

ProfileState &shared() {
    static ProfileState s;
    return s;
}

// A profile must outlive its pages: at quit, pages of windows still open go first, then the profile.
void release() {
    ProfileState &s = shared();
    for (const QPointer<QWebEnginePage> &page : std::as_const(s.pages))
        delete page.data();
    s.pages.clear();
    delete s.profile.data();
}

} // namespace

QWebEngineProfile *WebProfile::Shared() {
    auto &s = shared();
    if (!s.profile) {
        // No storage name: an in-memory profile, nothing written to disk.
        s.profile = new QWebEngineProfile();
        s.profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        s.profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        // An address of a scheme the browser does not know (mailto:, tel:, an application's own) is not
        // passed on to the program the system has for it, not even on a click.
        s.profile->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
        QObject::connect(s.profile, &QWebEngineProfile::downloadRequested, s.profile,
                         [](QWebEngineDownloadRequest *download) { download->cancel(); });
        if (auto *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, release);
    }
    return s.profile;
}

QWebEnginePage *WebProfile::NewPage(QObject *parent) {
    auto *page = new SafePage(Shared(), parent);
    auto &pages = shared().pages;
    pages.removeAll(nullptr);
    pages.append(page);
    return page;
}

int WebProfile::LivePages() {
    auto &pages = shared().pages;
    pages.removeAll(nullptr);
    return int(pages.size());
}

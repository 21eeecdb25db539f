// The shared browser profile and the pages made on it. The embedded browser is there for the centre's pages
// only: it shows and fetches web addresses (http, https) and nothing else, hands no address to other
// programs except a web link the agent asked to open in a new window (which goes to the system's browser, a
// few times a minute at most), downloads nothing, and never lets a page's dialogs hold up the program.
#include "browser/WebProfile.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlScheme>

namespace {

// Dialogs (alert) a page may show from one load; later ones are dropped without a word.
constexpr int kNoticesPerLoad = 3;
// New windows a page may send to the system's browser within a minute.
constexpr int kLaunchesPerMinute = 3;
constexpr qint64 kMinuteMs = 60000;
// A page's message is shown cut to this length.
constexpr int kNoticeChars = 500;

bool isWebAddress(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A frame shows web addresses only; an inner frame may also start blank (about:blank, about:srcdoc).
bool mayShow(const QUrl &url, bool isMainFrame) {
    return isWebAddress(url) ||
           (!isMainFrame && url.scheme().compare(QLatin1String("about"), Qt::CaseInsensitive) == 0);
}

// Every request of the profile's pages leaves for a web address (or a web socket) or not at all.
class WebOnly final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        const QString scheme = info.requestUrl().scheme().toLower();
        if (!isWebAddress(info.requestUrl()) && scheme != QLatin1String("ws") &&
            scheme != QLatin1String("wss"))
            info.block(true);
    }
};

// The browser serves the program's own resources as qrc: with no restriction; as a local scheme (like
// file:) no web page can show, embed or fetch them. It has to be said before the browser starts.
void registerSchemes() {
    const QByteArray qrc = QByteArrayLiteral("qrc");
    if (QWebEngineUrlScheme::schemeByName(qrc).name().isEmpty()) {
        QWebEngineUrlScheme scheme(qrc);
        scheme.setFlags(QWebEngineUrlScheme::LocalScheme);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}

// The question the browser asks through javaScriptConfirm before a page that asked for it is left.
QString leavePageQuestion() {
    return QCoreApplication::translate(
        "QWebEnginePage",
        "Are you sure you want to leave this page? Changes that you made may not be saved.");
}

class SafePage : public QWebEnginePage {
public:
    SafePage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent) {
        m_clock.start();
        connect(this, &QWebEnginePage::loadStarted, this, [this] { m_notices = 0; });
        connect(this, &QWebEnginePage::newWindowRequested, this, &SafePage::newWindow);
    }
    ~SafePage() override { delete m_notice.data(); }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override {
        if (!mayShow(url, isMainFrame))
            return false;
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

    // No page is made for a new window: the request itself says whether the agent asked for it.
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

    // The browser waits for these to return while the page's script stands still. Qt's own boxes are
    // application-modal in a nested event loop: calls could be neither answered nor hung up, and a wait
    // for the server started before would not end until the box is closed. So nothing here waits: an
    // alert becomes a notice beside the page, and a question is answered "cancel" at once.
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override {
        notice(securityOrigin, msg);
    }
    bool javaScriptConfirm(const QUrl &, const QString &msg) override {
        // Leaving a page is never held up by it, so the program can always load the next one.
        return msg == leavePageQuestion();
    }
    bool javaScriptPrompt(const QUrl &, const QString &, const QString &, QString *) override {
        return false;
    }

private:
    // One non-modal notice per page whose text the latest alert replaces, a few per load.
    void notice(const QUrl &origin, const QString &msg) {
        if (++m_notices > kNoticesPerLoad)
            return;
        if (!m_notice) {
            auto *host = qobject_cast<QWidget *>(parent());
            m_notice = new QMessageBox(QMessageBox::Information, QStringLiteral("网页消息"), QString(),
                                       QMessageBox::Ok, host ? host->window() : nullptr);
            m_notice->setWindowModality(Qt::NonModal);
            m_notice->setTextFormat(Qt::PlainText);
            m_notice->setAttribute(Qt::WA_ShowWithoutActivating);
            connect(m_notice, &QDialog::finished, m_notice, &QObject::deleteLater);
        }
        m_notice->setText(msg.left(kNoticeChars));
        m_notice->setInformativeText(QStringLiteral("来自 %1").arg(origin.toDisplayString()));
        m_notice->show();
    }

    // A web link the agent opened in a new window goes to the system's browser, a few a minute; what a
    // script opens on its own, and any other address, goes nowhere.
    void newWindow(QWebEngineNewWindowRequest &request) {
        const QUrl url = request.requestedUrl();
        if (!request.isUserInitiated() || !isWebAddress(url))
            return;
        const qint64 now = m_clock.elapsed();
        while (!m_launches.isEmpty() && now - m_launches.first() >= kMinuteMs)
            m_launches.removeFirst();
        if (m_launches.size() >= kLaunchesPerMinute)
            return;
        m_launches.append(now);
        QDesktopServices::openUrl(url);
    }

    int m_notices = 0;
    QPointer<QMessageBox> m_notice;
    QElapsedTimer m_clock;
    QList<qint64> m_launches;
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
        registerSchemes();
        // No storage name: an in-memory profile, nothing written to disk.
        s.profile = new QWebEngineProfile();
        s.profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        s.profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        s.profile->setUrlRequestInterceptor(new WebOnly(s.profile));
        QWebEngineSettings *settings = s.profile->settings();
        // An address of a scheme the browser does not know (mailto:, tel:, an application's own) is not
        // passed on to the program the system has for it, not even on a click.
        settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
        // A script opens a window only right after the agent's click or key.
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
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

// The shared browser profile and the pages made on it.
#include "softphone/WebProfile.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace {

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
        if (auto *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, release);
    }
    return s.profile;
}

QWebEnginePage *WebProfile::NewPage(QObject *parent) {
    auto *page = new QWebEnginePage(Shared(), parent);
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

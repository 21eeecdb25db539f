// Loading of the browser plugin: begun on a worker thread ahead of the first page, waited for by the first
// view made.
#include "browser/BrowserView.h"
#include "core/PluginFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QStringList>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using Entry = const BrowserPlugin *(*)();

struct PluginLoad {
    std::once_flag once;
    std::shared_future<const BrowserPlugin *> entries;
};

PluginLoad &plugin() {
    static PluginLoad load;
    return load;
}

const QString kPluginName = QStringLiteral("quor-browser.so");

QStringList candidates() {
    return PluginFile::Candidates("QUOR_BROWSER_PLUGIN", kPluginName, true);
}

const BrowserPlugin *load(const QStringList &paths) {
    const auto entry = reinterpret_cast<Entry>(
        PluginFile::Resolve(paths, "quor_browser_plugin", kPluginName, "web pages stay blank"));
    return entry ? entry() : nullptr;
}

// What a window shows where the page would be when there is no browser.
class BlankView final : public BrowserView {
public:
    using BrowserView::BrowserView;
    void Load(const QUrl &url) override { m_url = url; }
    QUrl RequestedUrl() const override { return m_url; }
    void ReleasePage() override { m_url.clear(); }
    QObject *Page() const override { return nullptr; }

private:
    QUrl m_url;
};

// The files a first page reads: the plugin, the libraries it brings (Qt WebEngine on Qt Quick and QML, with
// NSS and ICU), the browser process and its resources. A name that is not there is skipped.
QStringList browserFiles() {
    QStringList files = candidates();
    const QString libs = QLibraryInfo::path(QLibraryInfo::LibrariesPath);
    for (const char *name :
         {"libQt6WebEngineCore.so.6", "libQt6WebEngineWidgets.so.6", "libQt6Quick.so.6", "libQt6Qml.so.6",
          "libQt6QmlModels.so.6", "libQt6OpenGL.so.6", "libQt6Positioning.so.6", "libQt6WebChannel.so.6",
          "libQt6QuickWidgets.so.6", "libQt6PrintSupport.so.6", "libnss3.so", "libnssutil3.so",
          "libsmime3.so", "libnspr4.so"})
        files << libs + '/' + QLatin1String(name);
    files << QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
    const QDir resources(QLibraryInfo::path(QLibraryInfo::DataPath) + "/resources");
    for (const QString &name : resources.entryList(QDir::Files))
        files << resources.filePath(name);
    return files;
}

void readAhead(const QStringList &files) {
    for (const QString &path : files) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
        ::close(fd);
    }
}

const BrowserPlugin *entries() {
    Browser::Preload();
    return plugin().entries.get();
}

} // namespace

void Browser::WarmUp() {
    static std::once_flag once;
    std::call_once(once, [] { std::thread(readAhead, browserFiles()).detach(); });
}

void Browser::Preload() {
    PluginLoad &state = plugin();
    std::call_once(state.once,
                   [&state] { state.entries = std::async(std::launch::async, load, candidates()); });
}

BrowserView *Browser::NewView(QWidget *parent) {
    const BrowserPlugin *e = entries();
    return e ? e->newView(parent) : new BlankView(parent);
}

int Browser::LivePages() {
    const BrowserPlugin *e = entries();
    return e ? e->livePages() : 0;
}

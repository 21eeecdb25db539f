// The embedded browser as the windows see it: a widget that shows one web page. The browser itself (Qt
// WebEngine with Qt Quick, QML, NSS and ICU) lives in a plugin, quor-browser.so beside the program, so that
// neither start-up nor an idle day carries it; it is loaded when the first page is about to be needed.
#pragma once

#include <QUrl>
#include <QWidget>

class BrowserView : public QWidget {
public:
    explicit BrowserView(QWidget *parent) : QWidget(parent) {}
    ~BrowserView() override = default;

    virtual void Load(const QUrl &url) = 0;
    // The address last asked for (empty before the first load and after the page is released).
    virtual QUrl RequestedUrl() const = 0;
    // Stops the page and lets it go at once, and its renderer process with it; the view stays, blank.
    virtual void ReleasePage() = 0;
    // The browser's own page object (a QWebEnginePage), or nullptr once released or without a browser.
    virtual QObject *Page() const = 0;
};

// What the plugin offers, through its one entry point quor_browser_plugin().
struct BrowserPlugin {
    // A new view on the one profile, owned by parent.
    BrowserView *(*newView)(QWidget *parent);
    // Pages of the profile that still exist.
    int (*livePages)();
};

namespace Browser {

// Asks the system to read the browser's files (the plugin, Qt WebEngine and its libraries, the browser
// process and its resources) into its file cache, in the background and once per run. Nothing is mapped, so
// the program's memory does not grow; the first page then loads from memory rather than from disk.
void WarmUp();
// Begins loading the browser plugin on a worker thread, once per run; later calls do nothing.
void Preload();
// A new view on the program's one browser profile, owned by parent. Waits for the plugin if it is still
// loading. Without the plugin the view stays blank (the reason is logged once).
BrowserView *NewView(QWidget *parent);
// Pages of the browser profile that still exist.
int LivePages();

} // namespace Browser

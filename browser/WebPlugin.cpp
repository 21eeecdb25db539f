// The browser plugin: Qt WebEngine views on the program's one profile, made for the windows through
// BrowserView.
#include "browser/BrowserView.h"
#include "browser/WebProfile.h"

#include <QPointer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

// Puts a QWebEngineView and one page from WebProfile behind BrowserView, and hands the program a
// function table to make such views and count pages. The page can go before its view, so the
// methods that use it check for null first.
class WebView final : public BrowserView {
public:
    explicit WebView(QWidget *parent) : BrowserView(parent) {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_view = new QWebEngineView(this);
        layout->addWidget(m_view);
        m_page = WebProfile::NewPage(m_view);
        m_view->setPage(m_page);
        // Clicks and keys go to the browser's own widget.
        setFocusProxy(m_view);
    }

    void Load(const QUrl &url) override {
        if (m_page)
            m_page->load(url);
    }

    QUrl RequestedUrl() const override { return m_page ? m_page->requestedUrl() : QUrl(); }

    void ReleasePage() override {
        if (!m_page)
            return;
        m_page->triggerAction(QWebEnginePage::Stop);
        // Deletion empties the guarded pointer: a later Load does nothing, RequestedUrl is empty
        // and a second release returns early.
        delete m_page.data();
    }

    QObject *Page() const override { return m_page.data(); }

private:
    QWebEngineView *m_view = nullptr;
    QPointer<QWebEnginePage> m_page;
};

} // namespace

// C linkage keeps the name unmangled for lookup by string; the static table outlives the call.
extern "C" Q_DECL_EXPORT const BrowserPlugin *quor_browser_plugin() {
    static const BrowserPlugin plugin{[](QWidget *parent) -> BrowserView * { return new WebView(parent); },
                                      [] { return WebProfile::LivePages(); }};
    return &plugin;
}

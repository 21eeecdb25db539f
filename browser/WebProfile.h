// The program's one browser profile, shared by every embedded browser (screen pops, the campaign panel).
#pragma once

class QObject;
class QWebEngineProfile;
class QWebEnginePage;

class WebProfile {
public:
    // The shared profile, created on first use. It keeps cookies and cache in memory for the run, so
    // the web system's session is shared between windows; it is released when the application quits.
    // It passes no address of an unknown scheme to the system, refuses every download, and fetches only
    // http and https (and web sockets): the program's own qrc: resources and local files are out of reach.
    static QWebEngineProfile *Shared();
    // A new page on the shared profile, owned by parent (usually the view that shows it). It shows web
    // addresses only. A web link the agent opens in a new window goes to the system's browser, three a
    // minute at most; a window a script opens by itself goes nowhere, and no page is made for either. The
    // page's dialogs never wait: an alert becomes a non-modal notice over parent's window (three per load,
    // one at a time), a question or prompt is answered "cancel", and leaving the page is never held up.
    static QWebEnginePage *NewPage(QObject *parent);
    // Pages of the shared profile that still exist.
    static int LivePages();
};

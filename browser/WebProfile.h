// The program's one browser profile, shared by every embedded browser (screen pops, the campaign panel).
#pragma once

class QObject;
class QWebEngineProfile;
class QWebEnginePage;

class WebProfile {
public:
    // The shared profile, created on first use. It keeps cookies and cache in memory for the run, so
    // the web system's session is shared between windows; it is released when the application quits.
    // It passes no address of an unknown scheme to the system and refuses every download.
    static QWebEngineProfile *Shared();
    // A new page on the shared profile, owned by parent (usually the view that shows it). It refuses to show
    // a local file or a data: document, and sends a web link that asks for a new window to the system's
    // browser (anything else asking for a new window goes nowhere).
    static QWebEnginePage *NewPage(QObject *parent);
    // Pages of the shared profile that still exist.
    static int LivePages();
};

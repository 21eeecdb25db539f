// The floor of start-up on this machine: an empty window of the login window's size and nothing else, built
// once against Qt Widgets alone and once also loading every library quor links (not its plugins).
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench-floor"));
    window.resize(419, 450);
    window.show();
    return app.exec();
}

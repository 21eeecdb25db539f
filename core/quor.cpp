// Entry point: one running copy per user, the windows created once in their fixed order, then the event loop.
#include "campaign/FAutoCallPanel.h"
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/LinkHandOff.h"
#include "core/PluginFile.h"
#include "reminders/FRemind.h"
#include "settings/FOptionSet.h"
#include "sip/VaxVoIPSIP.h"
#include "softphone/FAnswer.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <unistd.h>

int main(int argc, char **argv) {
    // Qt WebEngine refuses to start its sandbox as root.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The embedded browser composes its pages in software unless told otherwise: customer pages are plain
    // forms, and without a GL context at start the program neither loads the GL driver (about 50 MB and a
    // third of a second on a machine without a GPU) nor holds it all day. Setting either variable brings
    // back GPU composition.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") &&
        !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
        qputenv("QT_QUICK_BACKEND", "software");
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Set before any window exists: the desktop matches windows to the menu entry quor.desktop by these.
    QApplication::setApplicationName(QStringLiteral("quor"));
    QApplication::setApplicationVersion(QStringLiteral(QUOR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quor"));
    QApplication app(argc, argv);

    // The single-instance lock "one", in the user's own runtime folder: two agents on one terminal server
    // do not block each other, and no other user can lock an agent out. Without a runtime folder it goes to
    // the user's data folder, which is as private. A lock left by a crashed copy is recovered.
    QString lockFolder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (lockFolder.isEmpty()) {
        lockFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/quor";
        QDir().mkpath(lockFolder);
    }
    // Qt's own texts (the boxes' 确定 and 取消) in Chinese like the program's.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);

    // A tel:, sip: or callto: link the desktop started the program with.
    QString linkNumber;
    const bool link = LinkHandOff::FindLink(QApplication::arguments().mid(1), &linkNumber);
    const QString linkSocket = lockFolder + "/one.sock";
    QLockFile lock(lockFolder + "/one.lock");
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        // A link goes to the running copy, which dials it; the agent sees that copy, not a box.
        if (link) {
            if (!linkNumber.isEmpty())
                LinkHandOff::HandOver(linkSocket, linkNumber);
            return 0;
        }
        Dialogs::ShowMessage(QStringLiteral("呼叫中心客户端已运行，请勿重复打开！"), QStringLiteral("提示"));
        return 0;
    }

    // A run that was killed left its engine's plugin folder (and perhaps a picture download) behind.
    PluginFile::RemoveLeftovers();

    QApplication::setQuitOnLastWindowClosed(false);

    // Each window exists once for the whole run; the hub comes first (it reads the ini file and opens the
    // database), the login window next (it reads the remembered login).
    TCtrlForm ctrl;
    TLoginForm login;
    TAnswerForm answer;
    TOptionSetForm optionSet;
    TRemindForm remind;
    TAutoCallPanel autoCallPanel;
    TMainForm mainForm;
    TTransferForm transfer;

    // Later starts hand their links over here; this start's own link waits for the sign-in.
    LinkHandOff::Listen(linkSocket);
    if (!linkNumber.isEmpty())
        LinkHandOff::Dial(linkNumber);

    login.show();
    // The SIP engine loads while the agent types; signing in then finds it ready.
    QTimer::singleShot(0, [] { TVaxVoIPSIP::Preload(); });
    return app.exec();
}

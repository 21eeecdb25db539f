// Entry point: one running copy per user, the windows created once in their fixed order, then the event loop.
#include "campaign/FAutoCallPanel.h"
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "reminders/FRemind.h"
#include "settings/FOptionSet.h"
#include "softphone/FAnswer.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"

#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <unistd.h>

int main(int argc, char **argv) {
    // Qt WebEngine refuses to start its sandbox as root.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    // The single-instance lock "one"; a lock left by a crashed copy is recovered.
    QLockFile lock(QDir::tempPath() + "/one.lock");
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        Dialogs::ShowMessage(QStringLiteral("呼叫中心客户端已运行，请勿重复打开！"), QStringLiteral("提示"));
        return 0;
    }

    QApplication::setApplicationName(QStringLiteral("quor"));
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

    login.show();
    return app.exec();
}

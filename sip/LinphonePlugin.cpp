// Loading of the liblinphone backend plugin: begun in the background at start, waited for by the first
// engine made.
#include "sip/VaxVoIPSIP.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>
#include <future>
#include <mutex>

namespace {

using CreateEngine = SipEngine *(*)(const QString &);

const QString kPluginName = QStringLiteral("quor-sip-linphone.so");

struct PluginLoad {
    std::once_flag once;
    std::shared_future<CreateEngine> entry;
};

PluginLoad &plugin() {
    static PluginLoad load;
    return load;
}

// QUOR_SIP_PLUGIN names the plugin file; otherwise it sits beside the program (or one folder up, for the
// test programs of a build tree).
QStringList candidates() {
    QStringList paths;
    const QString named = qEnvironmentVariable("QUOR_SIP_PLUGIN");
    if (!named.isEmpty())
        paths << named;
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString(".");
    paths << dir + '/' + kPluginName << dir + "/../" + kPluginName;
    return paths;
}

CreateEngine load(const QStringList &paths) {
    QStringList errors;
    for (const QString &path : paths) {
        if (!QFileInfo::exists(path))
            continue;
        QLibrary library(path);
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (auto entry = reinterpret_cast<CreateEngine>(library.resolve("quor_create_sip_engine")))
            return entry;
        errors << library.errorString();
    }
    qWarning("The SIP engine plugin %s could not be loaded: %s", qPrintable(kPluginName),
             qPrintable(errors.isEmpty() ? QStringLiteral("not found") : errors.join("; ")));
    return nullptr;
}

} // namespace

void TVaxVoIPSIP::Preload() {
    PluginLoad &state = plugin();
    std::call_once(state.once,
                   [&state] { state.entry = std::async(std::launch::async, load, candidates()); });
}

std::unique_ptr<SipEngine> CreateLinphoneSipEngine(const QString &dataFolder) {
    TVaxVoIPSIP::Preload();
    const CreateEngine entry = plugin().entry.get();
    return entry ? std::unique_ptr<SipEngine>(entry(dataFolder)) : nullptr;
}

// Loading of the liblinphone backend plugin: begun in the background at start, waited for by the first
// engine made.
#include "core/PluginFile.h"
#include "sip/VaxVoIPSIP.h"

#include <QStringList>
#include <future>
#include <mutex>

namespace {

using CreateEngine = SipEngine *(*)(const QString &);

// Looks up the plugin's factory function once on a background thread and gives every engine
// request that one result.
const QString kPluginName = QStringLiteral("quor-sip-linphone.so");

struct PluginLoad {
    std::once_flag once;
    std::shared_future<CreateEngine> entry;
};

PluginLoad &plugin() {
    // Created on first use, so it is ready even for callers that run during static initialization.
    static PluginLoad load;
    return load;
}

QStringList candidates() {
    return PluginFile::Candidates("QUOR_SIP_PLUGIN", kPluginName, false);
}

CreateEngine load(const QStringList &paths) {
    return reinterpret_cast<CreateEngine>(
        PluginFile::Resolve(paths, "quor_create_sip_engine", kPluginName, "the phone cannot register"));
}

} // namespace

void TVaxVoIPSIP::Preload() {
    PluginLoad &state = plugin();
    // Only the first call starts the load; candidates() still runs on the calling thread.
    std::call_once(state.once,
                   [&state] { state.entry = std::async(std::launch::async, load, candidates()); });
}

std::unique_ptr<SipEngine> CreateLinphoneSipEngine(const QString &dataFolder) {
    TVaxVoIPSIP::Preload();
    // Blocks until the load ends; a shared_future can be read again for later engines.
    const CreateEngine entry = plugin().entry.get();
    return entry ? std::unique_ptr<SipEngine>(entry(dataFolder)) : nullptr;
}

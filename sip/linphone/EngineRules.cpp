// How a call's end is reported, and the configuration text a core is made from.
#include "sip/linphone/EngineRules.h"

#include "sip/VaxSIPEvents.h"

namespace linphonebackend {

int callEndEvent(const CallEndFacts &call) {
    // The end of a call the program ended itself (hung up, cancelled, or the engine stopped) is not
    // reported back: the program already knows, and by the time the report came its line may hold the
    // next call. A refused incoming call is the exception: its end is reported as the end of a ringing
    // call, by its own id, which the program judges by that id.
    if (call.localEnd && !call.rejected)
        return 0;
    if (call.line < 0)
        return call.incoming ? VaxEvent::OnIncomingCallEnded : 0;
    if (call.connected || call.incoming)
        return VaxEvent::OnHungupCall;
    // An outbound call that never connected ends in a failed dial.
    return VaxEvent::OnDialCallFailed;
}

DialFailure dialFailure(int protocolCode, const QString &phrase) {
    // Without an answer's code the dial's transaction timed out.
    if (protocolCode > 0)
        return {protocolCode, phrase};
    return {408, QStringLiteral("Request Timeout")};
}

QString engineConfigText(const QString &bindAddress, int keepAliveMs, const QString &holdMusic) {
    QString config;
    config += "[sip]\n";
    if (!bindAddress.isEmpty())
        config += "bind_address=" + bindAddress + "\n";
    // A call that says it replaces one of ours rings like any other: the agent answers it or not.
    config += "auto_answer_replacing_calls=0\n";
    config += "keepalive_period=" + QString::number(keepAliveMs) + "\n";
    config += "auto_net_state_mon=0\n";
    config += "register_only_when_network_is_up=0\n";
    config += "ping_with_options=0\n";
    config += "store_auth_info=0\n";
    config += "use_ipv6=0\n";
    config += "[rtp]\n";
    if (!bindAddress.isEmpty())
        config += "bind_address=" + bindAddress + "\n";
    config += "[storage]\nuri=null\ncall_logs_db_uri=null\nzrtp_secrets_db_uri=null\n";
    // The program keeps no call history of liblinphone's: no database of the customers' numbers on disk,
    // and none read before a call rings; the few it keeps in memory are capped.
    config += "[misc]\nfriends_db_uri=null\ncall_logs_db_uri=null\nhistory_max_size=5\nuuid=0\n"
              "log_collection_upload_server_url=\n";
    config += "[sound]\n";
    if (!holdMusic.isEmpty())
        config += "hold_music=" + holdMusic + "\n";
    config += "[net]\nfirewall_policy=0\n";
    config += "[video]\nautomatically_initiate=0\nautomatically_accept=0\ncapture=0\ndisplay=0\n";
    return config;
}

} // namespace linphonebackend

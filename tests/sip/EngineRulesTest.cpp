// The liblinphone backend's rules that need no engine: which call ends the program hears of and how a
// failed dial says why, and the configuration liblinphone reads when the engine starts.
#include "sip/linphone/EngineRules.h"
#include "sip/VaxSIPEvents.h"

#include <gtest/gtest.h>

#include <linphone++/linphone.hh>

#include <string>

using namespace linphonebackend;

namespace {

// The program hears of every end it did not cause, and of none it caused but a refusal: a report of
// the agent's own hang-up could land on the next call on that line.
TEST(EngineRules, CallEndsTheProgramHearsOf) {
    struct Case {
        const char *what;
        CallEndFacts call; // line, incoming, connected, localEnd, rejected
        int event;         // 0: not reported
    };
    const Case cases[] = {
        {"a dial the far end refused or never answered",
         {0, false, false, false, false},
         VaxEvent::OnDialCallFailed},
        {"a connected dial the far end hung up", {1, false, true, false, false}, VaxEvent::OnHungupCall},
        {"an answered call the caller hung up", {0, true, true, false, false}, VaxEvent::OnHungupCall},
        {"an answered call lost before its audio ran",
         {1, true, false, false, false},
         VaxEvent::OnHungupCall},
        {"a ringing call the caller gave up", {-1, true, false, false, false}, VaxEvent::OnIncomingCallEnded},
        {"a ringing call the agent refused", {-1, true, false, true, true}, VaxEvent::OnIncomingCallEnded},
        {"a dial the agent cancelled", {0, false, false, true, false}, 0},
        {"a connected dial the agent hung up", {1, false, true, true, false}, 0},
        {"an answered call the agent hung up", {0, true, true, true, false}, 0},
        {"a ringing call ended by the engine's stop", {-1, true, false, true, false}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(callEndEvent(c.call), c.event);
    }
}

// A failed dial carries the far end's answer; one that got none timed out.
TEST(EngineRules, FailedDialSaysWhy) {
    struct Case {
        int protocolCode;
        const char *phrase;
        int code;
        const char *shown;
    };
    const Case cases[] = {
        {486, "Busy Here", 486, "Busy Here"},
        {404, "Not Found", 404, "Not Found"},
        {503, "Service Unavailable", 503, "Service Unavailable"},
        {0, "", 408, "Request Timeout"},
        {0, "io error", 408, "Request Timeout"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocolCode);
        const DialFailure failure = dialFailure(c.protocolCode, QString::fromUtf8(c.phrase));
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.phrase, QString::fromUtf8(c.shown));
    }
}

// The configuration as liblinphone itself reads it.
std::shared_ptr<linphone::Config> parsed(const QString &text) {
    return linphone::Factory::get()->createConfigFromString(text.toStdString());
}

// SIP and RTP listen where they are told, or everywhere when not told; the silence a held customer hears
// is the file named, whatever the agent's folder is called.
TEST(EngineRules, ConfigurationListensWhereToldAndHoldsWithTheFileNamed) {
    struct Case {
        const char *bind;
        int keepAliveMs;
        const char *holdMusic;
    };
    const Case cases[] = {
        {"127.0.0.5", 3000, "/home/agent/.local/share/quor/sip/silence.wav"},
        {"::1", 15000, "/home/坐席 01/my files/silence.wav"},
        {"", 3000, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bind);
        const QString bind = QString::fromUtf8(c.bind), hold = QString::fromUtf8(c.holdMusic);
        const auto config = parsed(engineConfigText(bind, c.keepAliveMs, hold));
        ASSERT_TRUE(config);
        for (const char *section : {"sip", "rtp"}) {
            EXPECT_EQ(config->hasEntry(section, "bind_address") != 0, !bind.isEmpty()) << section;
            EXPECT_EQ(config->getString(section, "bind_address", ""), c.bind) << section;
        }
        EXPECT_EQ(config->getInt("sip", "keepalive_period", -1), c.keepAliveMs);
        EXPECT_EQ(config->hasEntry("sound", "hold_music") != 0, !hold.isEmpty());
        EXPECT_EQ(config->getString("sound", "hold_music", ""), c.holdMusic);
    }
}

// Whatever else the engine is told: nothing it learns is stored, it never answers for the agent, places
// no video, and follows the network only as the program tells it.
TEST(EngineRules, ConfigurationStoresNothingAndDecidesNothingForTheAgent) {
    const auto config = parsed(engineConfigText("127.0.0.1", 3000, ""));
    ASSERT_TRUE(config);
    struct Entry {
        const char *section;
        const char *key;
        const char *value; // empty: nothing set
    };
    const Entry entries[] = {
        {"storage", "uri", "null"},
        {"storage", "call_logs_db_uri", "null"},
        {"storage", "zrtp_secrets_db_uri", "null"},
        {"misc", "friends_db_uri", "null"},
        {"misc", "call_logs_db_uri", "null"},
        {"misc", "history_max_size", "5"},
        {"misc", "log_collection_upload_server_url", ""},
        {"sip", "store_auth_info", "0"},
        {"sip", "auto_answer_replacing_calls", "0"},
        {"sip", "auto_net_state_mon", "0"},
        {"sip", "register_only_when_network_is_up", "0"},
        {"sip", "ping_with_options", "0"},
        {"sip", "use_ipv6", "0"},
        {"net", "firewall_policy", "0"},
        {"video", "automatically_initiate", "0"},
        {"video", "automatically_accept", "0"},
        {"video", "capture", "0"},
        {"video", "display", "0"},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(std::string(e.section) + "/" + e.key);
        // An empty value is no value at all to liblinphone: the entry is left out and its default is none.
        const std::string unset = *e.value ? "(unset)" : "";
        EXPECT_EQ(config->getString(e.section, e.key, unset), e.value);
    }
}

} // namespace

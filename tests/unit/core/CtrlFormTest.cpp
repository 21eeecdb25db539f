// The hub's configuration, request location, template rule and database start-up.
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/UHttpUtil.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

struct HubFixture : ::testing::Test {
    quortest::TempWorkDir dir;
    QStringList boxes;
    void SetUp() override {
        Dialogs::SetHandler([this](const Dialogs::Box &b) {
            boxes << b.text;
            return true;
        });
    }
    void TearDown() override {
        Dialogs::SetHandler(nullptr);
        HttpUtil::SetSignKey(HttpUtil::DefaultSignKey());
    }
};

} // namespace

TEST_F(HubFixture, DefaultsWithoutIniAndRequestLocation) {
    TCtrlForm hub;
    EXPECT_EQ(hub.getProjectName(), "crm");
    EXPECT_EQ(hub.getHttpType(), "http");
    EXPECT_EQ(hub.getDefaultPort(), "8080");
    EXPECT_EQ(hub.getDefaultSipPort(), "5060");
    EXPECT_EQ(HttpUtil::SignKey(), HttpUtil::DefaultSignKey());

    hub.SetDefaultHost("10.0.0.5");
    EXPECT_EQ(hub.getRequestLocation(), "http://10.0.0.5:8080/crm");
    hub.SetDefaultHost("10.0.0.5:9090");
    EXPECT_EQ(hub.getDefaultHost(), "10.0.0.5");
    EXPECT_EQ(hub.getDefaultPort(), "9090");
    EXPECT_EQ(hub.getRequestLocation(), "http://10.0.0.5:9090/crm");
    // A host without a port keeps the port set by the previous call, so 9090 stays and 8080 does
    // not return.
    hub.SetDefaultHost("10.0.0.6");
    EXPECT_EQ(hub.getRequestLocation(), "http://10.0.0.6:9090/crm");
    // Only the first colon separates host and port; the rest, "b:c", is taken as the port
    // unchecked.
    hub.SetDefaultHost("a:b:c");
    EXPECT_EQ(hub.getDefaultHost(), "a");
    EXPECT_EQ(hub.getDefaultPort(), "b:c");
    EXPECT_EQ(hub.getRequestLocation(), "http://a:b:c/crm");

    // The folder, the file and both tables exist afterwards.
    ASSERT_NE(hub.GetDB(), nullptr);
    EXPECT_TRUE(QFile::exists("db/data.db"));
    EXPECT_EQ(hub.GetDB()->QueryLong("select count(*) from sqlite_master where name in "
                                     "('user_remenber','user_options')"),
              2);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(HubFixture, IniValuesEmptyValuesAndGarbage) {
    // Only [base] counts, so defaultPort=1 under [other] is ignored. The project name is read from
    // the key spelled porject, and project=wrong has no effect.
    dir.writeFile("quor.ini",
                  "garbage line\n[other]\ndefaultPort=1\n[base]\nporject=proj\nproject=wrong\n"
                  "defaultHttpType=https\ndefaultPort=\nsignKey=ZZZZZZZZZZZ\n"
                  "webSystemUrl=http://{host}:{port}/{project}/x?t={token}&t2={token}&l={httpListenPort}\n");
    TCtrlForm hub;
    EXPECT_EQ(hub.getProjectName(), "proj");
    EXPECT_EQ(hub.getDefaultPort(), ""); // present but empty is not the default
    EXPECT_EQ(HttpUtil::SignKey(), "ZZZZZZZZZZZ");
    hub.SetDefaultHost("h:1");
    EXPECT_EQ(hub.getRequestLocation(), "https://h:1/proj");
    // No user yet: the token is empty text, in every place it appears.
    EXPECT_EQ(hub.ApplyUrlTemplate(hub.getWebSystemUrl()), "http://h:1/proj/x?t=&t2=&l=0");
}

TEST_F(HubFixture, TemplateRuleAndScreenPopAddress) {
    TCtrlForm hub;
    hub.SetDefaultHost("h:1");
    EXPECT_EQ(hub.ApplyUrlTemplate(hub.getWebSystemUrl()), "http://h:1/crm/index.html?token=");
    // Placeholder names are case-sensitive, and those the rule does not know stay in the text as
    // written.
    EXPECT_EQ(hub.ApplyUrlTemplate("{HOST}{phone}{unknown}"), "{HOST}{phone}{unknown}");
    // The number comes from outside: it cannot add parameters or change the path.
    EXPECT_EQ(hub.GetBombScreenUrl("138&x=1/../#"),
              "http://h:1/crm/customer/customer/bomb_screen.html?phone=138%26x%3D1%2F..%2F%23&token=");
}

TEST_F(HubFixture, UnopenableDatabaseShowsErrorAndRunsOn) {
    // mkpath creates db and a directory named data.db inside it, which SQLite cannot open as a
    // file.
    QDir().mkpath("db/data.db"); // a folder where the file should be
    TCtrlForm hub;
    EXPECT_EQ(hub.GetDB(), nullptr);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith("SQLite3 error: ")) << boxes[0].toStdString();
}

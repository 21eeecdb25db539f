// tel:, sip: and callto: links: the number each names, and a link that came before the sign-in dialled
// once the agent is signed in, as the dial pad would.
#include "core/LinkHandOff.h"
#include "tests/unit/calls/CallsFixture.h"

#include <gtest/gtest.h>

using namespace quortest;

namespace {

TEST(LinkNumber, EachSchemeGivesItsNumberAndNothingElseDials) {
    const struct {
        const char *link;
        const char *number;
    } cases[] = {
        {"tel:+86-138-0000-0006", "+8613800000006"},
        {"tel:010.6552.9988;phone-context=+86", "01065529988"},
        {"TEL:13800000006", "13800000006"},
        {"sip:13800000006@pbx.example.com;user=phone", "13800000006"},
        {"callto://13800000006/", "13800000006"},
        {"callto:%2B8613800000006", "+8613800000006"},
        {"sip:alice@example.com", ""},
        {"tel:1380000;x=<script>", "1380000"},
        {"tel:", ""},
        {"mailto:13800000006", ""},
        {"13800000006", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LinkHandOff::NumberOfLink(c.link), QString(c.number)) << c.link;
    QString number;
    EXPECT_FALSE(LinkHandOff::FindLink({"--verbose", "13800000006"}, &number));
    ASSERT_TRUE(LinkHandOff::FindLink({"sip:bob@example.com"}, &number));
    EXPECT_EQ(number, "") << "a link without a number is still a link: no box for it";
}

class Link : public CallsFixture {};

TEST_F(Link, ALinkBeforeTheSignInIsDialledOnceAfterIt) {
    LinkHandOff::Dial("13911112222");
    EXPECT_EQ(LinkHandOff::Pending(), "13911112222");
    ASSERT_TRUE(login());
    EXPECT_TRUE(waitFor([&] { return fake()->count("DialCall") > 0 || !Checked().isEmpty(); }, 5000))
        << "the waiting link was not dialled";
    spin(50);
    // The number check asked, the number dialled with the check's "0", once.
    EXPECT_EQ(Checked(), QStringList{"13911112222"});
    EXPECT_EQ(fake()->count("DialCall"), 1);
    EXPECT_EQ(fake()->lastCall("DialCall").value(3), "013911112222");
    EXPECT_EQ(LinkHandOff::Pending(), "");

    // Signed in and busy: a link is refused like the dial pad would be.
    LinkHandOff::Dial("13800138000");
    spin(50);
    EXPECT_EQ(fake()->count("DialCall"), 1);
}

} // namespace

#include "callbacks/callback_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrel::callbacks {
namespace {

// What a submit's callbackUrl meets at the door, under one list of hosts: refused (with the
// reason given) or let through to the delivery.
TEST(RefuseCallbackUrl, TheDoorUnderOneList) {
    const config::CallbackHosts hosts =
        config::ParseCallbackHosts("hooks.example.com 127.0.0.1 10.0.0.0/8 fd00::/8");
    const std::string notAUrl = "callbackUrl must be an http or https URL with a host";
    const std::string notListed = "callbackUrl names a host this service does not call back";
    const struct {
        std::string url;
        std::optional<std::string> refusal;
    } cases[] = {
        {"http://127.0.0.1:8080/hook?x=1", std::nullopt},
        {"https://hooks.example.com/a", std::nullopt},
        {"https://HOOKS.Example.com./a", std::nullopt},
        {"http://10.1.2.3/", std::nullopt},
        {"http://0x7f.1/", std::nullopt},        // libcurl's 127.0.0.1
        {"http://2130706433/", std::nullopt},    // the same
        {"http://[fd00::5]:81/", std::nullopt},  // in fd00::/8
        {"http://[::ffff:127.0.0.1]/", std::nullopt},
        // A name not listed passes while ranges are listed: its address is checked at connect.
        {"http://other.example/", std::nullopt},
        {"http://127.0.0.2/", notListed},
        {"http://[::1]/", notListed},
        {"http://11.0.0.1/", notListed},
        {"http://127.0.0.1\\@11.0.0.1/", notListed},  // libcurl reads host 11.0.0.1
        {"ftp://127.0.0.1/", notAUrl},
        {"file:///etc/passwd", notAUrl},
        {"gopher://127.0.0.1/", notAUrl},
        {"127.0.0.1/hook", notAUrl},  // no scheme
        {"http://", notAUrl},
        {"http://[fe80::1%25eth0]/", notAUrl},
        {"http://a b/", notAUrl},
        {"http://caf\xc3\xa9.example/", notAUrl},
        {"http://127.0.0.1/" + std::string(2048, 'a'), "callbackUrl is longer than 2048 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RefuseCallbackUrl(c.url, hosts), c.refusal);
    }
    // Names alone: an unlisted name has no range to be checked against.
    const config::CallbackHosts names = config::ParseCallbackHosts("hooks.example.com");
    EXPECT_EQ(RefuseCallbackUrl("http://hooks.example.com/", names), std::nullopt);
    EXPECT_EQ(RefuseCallbackUrl("http://other.example/", names), notListed);
    EXPECT_EQ(RefuseCallbackUrl("http://127.0.0.1/", names), notListed);
    // Off: the same answer whatever the URL.
    for (const char* url : {"http://127.0.0.1/", "nonsense"}) {
        EXPECT_EQ(RefuseCallbackUrl(url, config::CallbackHosts{}),
                  "callbackUrl is not accepted by this service");
    }
}

// Which resolved addresses a delivery may connect to: a name listed by name a public one or one
// in a range; everything else only inside a range.
TEST(MayConnect, ByNameOrByRange) {
    const config::CallbackHosts hosts =
        config::ParseCallbackHosts("hooks.example.com localhost 10.0.0.0/8 127.0.0.1/32");
    const auto address = [](const char* text) { return config::ParseIPAddress(text).value(); };
    const struct {
        std::string url;
        std::string resolved;
        bool allowed;
    } cases[] = {
        {"http://hooks.example.com/", "93.184.216.34", true},
        {"http://hooks.example.com/", "2606:2800:220:1::248", true},
        {"http://hooks.example.com/", "127.0.0.2", false},
        {"http://hooks.example.com/", "::1", false},
        {"http://hooks.example.com/", "192.168.1.1", false},
        {"http://hooks.example.com/", "127.0.0.1", true},  // the listed range holds it
        {"http://hooks.example.com/", "10.1.2.3", true},
        {"http://localhost/", "127.0.0.1", true},
        {"http://localhost/", "::1", false},
        {"http://other.example/", "10.9.9.9", true},
        {"http://other.example/", "93.184.216.34", false},
        {"http://other.example/", "127.0.0.2", false},
        {"http://10.0.0.1/", "10.0.0.1", true},
        {"http://[::ffff:10.0.0.1]/", "10.0.0.1", true},
        {"http://93.184.216.34/", "93.184.216.34", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " -> " + c.resolved);
        auto target = ParseCallbackUrl(c.url);
        ASSERT_TRUE(target.ok());
        EXPECT_EQ(MayConnect(target.value(), hosts, address(c.resolved.c_str())), c.allowed);
    }
}

// The addresses a name listed by name may lead to without a range: public unicast only, in
// either family and in every form that embeds an IPv4 address.
TEST(IsPublicAddress, Table) {
    const struct {
        std::string address;
        bool isPublic;
    } cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"1.0.0.1", true},
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"172.15.255.255", true},
        {"172.32.0.0", true},
        {"169.253.255.255", true},
        {"192.167.255.255", true},
        {"223.255.255.255", true},
        {"2606:2800:220:1::248", true},
        {"2001:db9::1", true},
        {"fe00::1", true},
        {"::ffff:8.8.8.8", true},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"10.0.0.1", false},
        {"10.255.255.255", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"169.254.169.254", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.0.1", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:169.254.169.254", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},
        {"::192.168.0.1", false},
        {"64:ff9b::a00:1", false},
        {"64:ff9b::808:808", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = config::ParseIPAddress(c.address);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(IsPublicAddress(*address), c.isPublic);
    }
}

// What the logs show of a URL: no user, password, query or fragment.
TEST(ParseCallbackUrl, ShownWithoutSecrets) {
    const struct {
        std::string url;
        std::string shown;
        std::string host;
    } cases[] = {
        {"https://user:pw@Hooks.Example.com/p/q?token=abc#frag", "https://Hooks.Example.com/p/q",
         "hooks.example.com"},
        {"http://127.0.0.1:8080/hook?x=1", "http://127.0.0.1:8080/hook", "127.0.0.1"},
        {"http://[::1]:81", "http://[::1]:81/", "::1"},
        {"http://example.com.", "http://example.com./", "example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto target = ParseCallbackUrl(c.url);
        ASSERT_TRUE(target.ok());
        EXPECT_EQ(target.value().shown, c.shown);
        EXPECT_EQ(target.value().host, c.host);
    }
    EXPECT_EQ(AddressText(config::ParseIPAddress("::ffff:10.0.0.1").value()), "10.0.0.1");
    EXPECT_EQ(AddressText(config::ParseIPAddress("fd00::1").value()), "fd00::1");
}

}  // namespace
}  // namespace tavrel::callbacks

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

// Which resolved addresses a delivery may connect to: a name listed by name any; everything else
// only inside a range.
TEST(MayConnect, ByNameOrByRange) {
    const config::CallbackHosts hosts = config::ParseCallbackHosts("hooks.example.com 10.0.0.0/8");
    const auto address = [](const char* text) { return config::ParseIPAddress(text).value(); };
    const struct {
        std::string url;
        std::string resolved;
        bool allowed;
    } cases[] = {
        {"http://hooks.example.com/", "127.0.0.1", true},
        {"http://hooks.example.com/", "::1", true},
        {"http://other.example/", "10.9.9.9", true},
        {"http://other.example/", "127.0.0.1", false},
        {"http://localhost/", "127.0.0.1", false},
        {"http://10.0.0.1/", "10.0.0.1", true},
        {"http://[::ffff:10.0.0.1]/", "10.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " -> " + c.resolved);
        auto target = ParseCallbackUrl(c.url);
        ASSERT_TRUE(target.ok());
        EXPECT_EQ(MayConnect(target.value(), hosts, address(c.resolved.c_str())), c.allowed);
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

/*
 * Reads callback URLs with libcurl's parser and decides where a callback may go. The decision has
 * two stages: RefuseCallbackUrl judges the URL's text without resolving anything, and MayConnect
 * judges each address the host turned out to have. Both rely on the CallbackTarget from
 * ParseCallbackUrl, whose `address` is set only when the URL holds a literal address. Addresses
 * are 16 bytes long, with IPv4 in its mapped form ::ffff:a.b.c.d.
 */
#include "callbacks/callback_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "utils/strings.hpp"

namespace tavrel::callbacks {
namespace {

constexpr std::string_view kNotAUrlText = "callbackUrl must be an http or https URL with a host";
constexpr std::string_view kNotListedText =
    "callbackUrl names a host this service does not call back";

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Strings from curl_url_get are libcurl's allocations and must go back through curl_free.
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// One part of a parsed URL; none when the URL lacks it.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(handle, which, &raw, flags) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    // Owned before the copy is made, so the text is freed even if building the std::string throws.
    const Text text(raw);
    return std::string(text.get());
}

}  // namespace

Result<CallbackTarget> ParseCallbackUrl(std::string_view url) {
    // Accepts bytes 0x21 to 0x7e. Spaces, control characters and non-ASCII bytes fail, and so does
    // an embedded NUL, which would otherwise cut the text short at c_str() below.
    const bool printable = std::all_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (url.empty() || !printable) {
        return Error{std::string(kNotAUrlText)};
    }
    if (url.size() > kMaxCallbackUrlBytes) {
        return Error{"callbackUrl is longer than " + std::to_string(kMaxCallbackUrlBytes) +
                     " bytes"};
    }
    const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    // With no flags libcurl guesses no scheme, so "example.com/cb" fails here.
    if (!handle ||
        curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return Error{std::string(kNotAUrlText)};
    }
    const auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    auto full = part(handle.get(), CURLUPART_URL);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty() || !full ||
        part(handle.get(), CURLUPART_ZONEID)) {
        return Error{std::string(kNotAUrlText)};
    }
    CallbackTarget target;
    target.url = std::move(*full);
    target.shown = *scheme + "://" + *host;
    if (const auto port = part(handle.get(), CURLUPART_PORT)) {
        target.shown += ":" + *port;
    }
    target.shown += part(handle.get(), CURLUPART_PATH).value_or("/");
    // A view into `host`, which must stay unchanged until target.host has been made from it.
    std::string_view name = *host;
    // Brackets must enclose an address: "[::1]" is parsed as "::1", and anything that does not
    // parse is an error instead of being taken for a name.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
        target.address = config::ParseIPAddress(name);
        if (!target.address) {
            return Error{std::string(kNotAUrlText)};
        }
    } else {
        // libcurl writes every numeric IPv4 form ("0x7f.1", "2130706433") as dotted quads.
        target.address = config::ParseIPAddress(name);
    }
    // "example.com." and "example.com" are the same host and must match the same list entry.
    // back() is valid because an empty host was turned away above.
    if (!target.address && name.back() == '.') {
        name.remove_suffix(1);
    }
    target.host = utils::ToAsciiLower(name);
    // A host of just "." is empty once its dot is removed.
    if (target.host.empty()) {
        return Error{std::string(kNotAUrlText)};
    }
    return target;
}

std::optional<std::string> RefuseCallbackUrl(std::string_view url,
                                             const config::CallbackHosts& hosts) {
    if (hosts.Empty()) {
        return std::string(kCallbacksOffText);
    }
    auto target = ParseCallbackUrl(url);
    if (!target) {
        return target.error().message;
    }
    const CallbackTarget& t = target.value();
    // A literal address is judged by the ranges alone. A name may still resolve into a listed
    // range, so with any range configured it passes for now.
    const bool allowed =
        t.address ? hosts.Contains(*t.address) : (hosts.ListsName(t.host) || !hosts.Ranges.empty());
    if (allowed) {
        return std::nullopt;
    }
    return std::string(kNotListedText);
}

bool MayConnect(const CallbackTarget& target, const config::CallbackHosts& hosts,
                const config::CallbackHosts::Address& address) {
    // Listed ranges come first, so a private address is reachable when the configuration lists it.
    if (hosts.Contains(address)) {
        return true;
    }
    return !target.address && hosts.ListsName(target.host) && IsPublicAddress(address);
}

bool IsPublicAddress(const config::CallbackHosts::Address& address) {
    // Compares the first `bits` bits with `prefix`, which must hold enough bytes to cover them.
    // For 10 bits the first byte is compared whole and the second under the mask 0xc0, so {0xfe,
    // 0x80} matches fe80 to febf. For 7 bits the mask is 0xfe, so {0xfc} matches both fc and fd.
    const auto in = [&](std::initializer_list<std::uint8_t> prefix, int bits) {
        const auto* p = prefix.begin();
        for (int i = 0; bits > 0; ++i, bits -= 8) {
            const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
            if ((address[static_cast<std::size_t>(i)] & mask) != (p[i] & mask)) {
                return false;
            }
        }
        return true;
    };
    // IPv4-mapped (::ffff:0:0/96), -compatible (::/96, which holds :: and ::1 too) and NAT64
    // (64:ff9b::/96) lead where their last four bytes do.
    const bool v4 = in({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) ||
                    in({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96) ||
                    in({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96);
    if (!v4) {
        return !in({0xfe, 0x80}, 10) &&  // link-local
               !in({0xfe, 0xc0}, 10) &&  // site-local
               !in({0xfc}, 7) &&         // unique local
               !in({0xff}, 8);           // multicast
    }
    const std::uint8_t a = address[12];
    const std::uint8_t b = address[13];
    // The masks select ranges of the second byte: (b & 0xc0) == 64 holds for 64 to 127, and (b &
    // 0xf0) == 16 holds for 16 to 31. The IPv6 addresses :: and ::1 also arrive here, with a equal
    // to 0, and fail the first test.
    return a != 0 &&                           // this network, unspecified
           a != 10 &&                          // private
           !(a == 100 && (b & 0xc0) == 64) &&  // shared (carrier-grade NAT)
           a != 127 &&                         // loopback
           !(a == 169 && b == 254) &&          // link-local
           !(a == 172 && (b & 0xf0) == 16) &&  // private
           !(a == 192 && b == 168) &&          // private
           a < 224;                            // multicast, reserved, broadcast
}

std::string AddressText(const config::CallbackHosts::Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only the mapped form is written as dotted quads; a NAT64 address keeps its IPv6 spelling.
    if (std::equal(address.begin(), address.begin() + 12, kMapped)) {
        inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, address.data(), text, sizeof text);
    }
    return text;
}

}  // namespace tavrel::callbacks

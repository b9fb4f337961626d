#include "callbacks/callback_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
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
    const Text text(raw);
    return std::string(text.get());
}

}  // namespace

Result<CallbackTarget> ParseCallbackUrl(std::string_view url) {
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
    std::string_view name = *host;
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
    if (!target.address && name.back() == '.') {
        name.remove_suffix(1);
    }
    target.host = utils::ToAsciiLower(name);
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
    const bool allowed =
        t.address ? hosts.Contains(*t.address) : (hosts.ListsName(t.host) || !hosts.Ranges.empty());
    if (allowed) {
        return std::nullopt;
    }
    return std::string(kNotListedText);
}

bool MayConnect(const CallbackTarget& target, const config::CallbackHosts& hosts,
                const config::CallbackHosts::Address& address) {
    if (!target.address && hosts.ListsName(target.host)) {
        return true;
    }
    return hosts.Contains(address);
}

std::string AddressText(const config::CallbackHosts::Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(address.begin(), address.begin() + 12, kMapped)) {
        inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, address.data(), text, sizeof text);
    }
    return text;
}

}  // namespace tavrel::callbacks

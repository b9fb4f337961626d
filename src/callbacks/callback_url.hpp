#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "utils/result.hpp"

namespace tavrel::callbacks {

// The longest callbackUrl a submit may carry.
inline constexpr std::size_t kMaxCallbackUrlBytes = 2048;

// The answer to every callbackUrl while CALLBACK_HOSTS is empty.
inline constexpr std::string_view kCallbacksOffText = "callbackUrl is not accepted by this service";

// A callback URL as libcurl's own parser reads it, so that the host checked here is the host
// the delivery connects to.
struct CallbackTarget {
    std::string url;   // normalized, as the delivery requests it
    std::string host;  // lower case, without brackets or a final dot
    // The host's address when the URL names one instead of a name.
    std::optional<config::CallbackHosts::Address> address;
    // scheme://host[:port]/path, for the logs: no user, password, query or fragment.
    std::string shown;
};

// Reads an http or https URL with a host (ASCII only, no zone id). Fails with the reason, for
// the client.
Result<CallbackTarget> ParseCallbackUrl(std::string_view url);

// Why a submit may not carry `url` under `hosts`, or none when it may: callbacks are off, the
// URL is not one ParseCallbackUrl reads, or its host is neither listed by name nor (for an
// address) in a listed range. A name that is not listed passes while ranges are listed: where
// it leads is checked when the delivery connects (MayConnect).
std::optional<std::string> RefuseCallbackUrl(std::string_view url,
                                             const config::CallbackHosts& hosts);

// Whether a delivery to `target` may open a connection to `address`, which its host resolved
// to: one in a listed range always; for a host listed by name, also any public unicast address
// (the operator trusts the name, not whatever it may be made to resolve to); nothing else.
bool MayConnect(const CallbackTarget& target, const config::CallbackHosts& hosts,
                const config::CallbackHosts::Address& address);

// False for the addresses that lead inside a host or its networks rather than to the Internet:
// unspecified, loopback, link-local, private, shared (100.64/10), multicast, broadcast and
// reserved IPv4, in either family and in the IPv4-mapped, -compatible and NAT64 forms.
bool IsPublicAddress(const config::CallbackHosts::Address& address);

// The address as it is usually written ("127.0.0.1", "::1"), for the logs.
std::string AddressText(const config::CallbackHosts::Address& address);

}  // namespace tavrel::callbacks

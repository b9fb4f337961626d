#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "callbacks/callback_url.hpp"
#include "config/config.hpp"

namespace tavrel::callbacks {

// How one attempt went.
struct Attempt {
    enum class Outcome {
        kAnswered,  // an HTTP status came back (`status`)
        kFailed,    // no answer: the connection failed or the attempt ran out of time
        kRefused,   // every address the host resolved to is outside CALLBACK_HOSTS
        kStopped,   // cut short because the deliverers are stopping
    };
    Outcome outcome = Outcome::kFailed;
    long status = 0;
    std::string detail;  // for the logs: libcurl's reason, or the refused addresses
};

// "sha256=" and the lowercase hex HMAC-SHA256 of `body` keyed with `secret`.
std::string SignatureHeaderValue(std::string_view secret, std::string_view body);

// Makes single POSTs of result bytes with libcurl: no redirects followed, http and https only,
// no proxy from the environment, no signals, every attempt within the configured limit, and a
// connection opened only to an address that MayConnect allows (checked on the address libcurl
// resolved, so a name cannot lead elsewhere). libcurl's global state must be set up first
// (CallbackDispatcher does).
class CallbackPoster {
  public:
    // `stopping` cuts an attempt short (checked about once a second while it runs).
    CallbackPoster(const config::CallbackConfig& config, const std::atomic<bool>& stopping);

    // POSTs `body` to `target` with Content-Type: application/json and, with a secret, its
    // X-Signature-256.
    Attempt Post(const CallbackTarget& target, const std::string& body);

  private:
    const config::CallbackConfig& config_;
    const std::atomic<bool>& stopping_;
};

}  // namespace tavrel::callbacks

#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.hpp"

namespace tavrel::http {

// The access-token check. Tokens are kept only as digests and compared in constant time, so
// neither the time a check takes nor anything the service says tells a token apart from
// another; none is ever logged or echoed.
class AccessTokens {
  public:
    // `tokens` empty: every request is admitted without a check.
    explicit AccessTokens(const std::vector<std::string>& tokens);

    bool Enabled() const { return !digests_.empty(); }

    // When the request carries an accepted token, in its Authorization header as "Bearer TOKEN"
    // or, if `fromQuery`, as the query parameter "token": the caller's identity, "token:"
    // followed by the token's digest (the same on every instance, and not the token). Empty when
    // it carries none of them.
    std::optional<std::string> Admit(const Request& request, std::string_view rawQuery,
                                     bool fromQuery) const;

  private:
    using Digest = std::array<unsigned char, 16>;
    static Digest digestOf(std::string_view token);
    // Compares with every accepted digest, never stopping early.
    bool accepted(const Digest& candidate) const;

    std::vector<Digest> digests_;
};

// The refusal of a request without an accepted token: 401 "Unauthorized" as a plain-text error
// reply, with "WWW-Authenticate: Bearer".
void WriteUnauthorized(Response& response);

}  // namespace tavrel::http

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace tavrel::http {

// The access-token check. A candidate is compared with every accepted token, in time that does
// not depend on where it differs; none is ever logged or echoed.
class AccessTokens {
  public:
    // `tokens` empty: every request is admitted without a check.
    explicit AccessTokens(std::vector<std::string> tokens);

    bool Enabled() const { return !tokens_.empty(); }

    // True when the request carries an accepted token: in its Authorization header as
    // "Bearer TOKEN" or, if `fromQuery`, as the query parameter "token". The token found goes to
    // `found` when it is given.
    bool Admits(const Request& request, std::string_view rawQuery, bool fromQuery,
                std::string* found = nullptr) const;

    // A client's identity by its token: "token:" and a digest of it, the same on every
    // instance, from which the token cannot be read back (so it may be stored).
    static std::string Identity(std::string_view token);

  private:
    bool accepted(std::string_view candidate) const;

    std::vector<std::string> tokens_;
};

// The refusal of a request without an accepted token: 401 "Unauthorized" as a plain-text error
// reply, with "WWW-Authenticate: Bearer".
void WriteUnauthorized(Response& response);

}  // namespace tavrel::http

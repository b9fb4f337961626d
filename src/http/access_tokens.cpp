#include "http/access_tokens.hpp"

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "http/path.hpp"
#include "utils/strings.hpp"

namespace tavrel::http {
namespace {

namespace bhttp = beast::http;

// The namespace of the identities (a fixed, random v4 id): a token's identity is the
// name-based (SHA-1) id of the token in it.
constexpr boost::uuids::uuid kTokenNamespace{{0x3b, 0x6f, 0x0d, 0x52, 0x8e, 0x1a, 0x4c, 0x7e, 0x9f,
                                              0x21, 0x5a, 0xd4, 0x60, 0xc8, 0x13, 0xb7}};

// The token of an "Authorization: Bearer TOKEN" value: the scheme in any letter case, then one
// or more blanks; empty when the value is not of that form.
std::string_view bearerToken(std::string_view value) {
    value = utils::TrimBlanks(value);
    constexpr std::string_view kScheme = "Bearer";
    if (value.size() <= kScheme.size() ||
        !utils::EqualsIgnoreCase(value.substr(0, kScheme.size()), kScheme) ||
        (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t')) {
        return {};
    }
    return utils::TrimBlanks(value.substr(kScheme.size()));
}

// Equal in time that depends on the lengths only, never on the bytes or where they differ (a
// plain loop over the shorter length, which the compiler vectorises).
bool equalInConstantTime(std::string_view accepted, std::string_view candidate) {
    const std::size_t n = std::min(accepted.size(), candidate.size());
    const auto* a = reinterpret_cast<const unsigned char*>(accepted.data());
    const auto* c = reinterpret_cast<const unsigned char*>(candidate.data());
    unsigned char difference = 0;
    for (std::size_t i = 0; i < n; ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ c[i]);
    }
    return difference == 0 && accepted.size() == candidate.size();
}

}  // namespace

AccessTokens::AccessTokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

bool AccessTokens::accepted(std::string_view candidate) const {
    bool found = false;
    for (const std::string& token : tokens_) {
        found = equalInConstantTime(token, candidate) || found;  // every token, no early exit
    }
    return found && !candidate.empty();
}

bool AccessTokens::Admits(const Request& request, std::string_view rawQuery, bool fromQuery,
                          std::string* found) const {
    // A scan comparing the parsed field codes: a fraction of the cost of Beast's lookup by name,
    // which every request with a token pays.
    for (const auto& field : request) {
        if (field.name() != bhttp::field::authorization) {
            continue;
        }
        const std::string_view token = bearerToken(field.value());
        if (accepted(token)) {
            if (found != nullptr) {
                found->assign(token);
            }
            return true;
        }
    }
    if (fromQuery && !rawQuery.empty()) {
        for (std::string& token : QueryValues(rawQuery, "token")) {
            if (accepted(token)) {
                if (found != nullptr) {
                    *found = std::move(token);
                }
                return true;
            }
        }
    }
    return false;
}

std::string AccessTokens::Identity(std::string_view token) {
    return "token:" + boost::uuids::to_string(boost::uuids::name_generator_sha1(kTokenNamespace)(
                          token.data(), token.size()));
}

void WriteUnauthorized(Response& response) {
    WriteError(response, bhttp::status::unauthorized, "Unauthorized");
    response.set(bhttp::field::www_authenticate, "Bearer");
}

}  // namespace tavrel::http

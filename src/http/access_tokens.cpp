#include "http/access_tokens.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "http/path.hpp"
#include "utils/strings.hpp"

namespace tavrel::http {
namespace {

namespace bhttp = beast::http;

// The namespace of the digests (a fixed, random v4 id): a token's digest is the name-based id
// of the token in it.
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

}  // namespace

AccessTokens::AccessTokens(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
        digests_.push_back(digestOf(token));
    }
}

AccessTokens::Digest AccessTokens::digestOf(std::string_view token) {
    const boost::uuids::uuid id =
        boost::uuids::name_generator_sha1(kTokenNamespace)(token.data(), token.size());
    Digest digest{};
    std::copy(id.begin(), id.end(), digest.begin());
    return digest;
}

bool AccessTokens::accepted(const Digest& candidate) const {
    unsigned found = 0;
    for (const Digest& digest : digests_) {
        unsigned difference = 0;
        for (std::size_t i = 0; i < digest.size(); ++i) {
            difference |= static_cast<unsigned>(digest[i] ^ candidate[i]);
        }
        found |= static_cast<unsigned>(difference == 0);
    }
    return found != 0;
}

std::optional<std::string> AccessTokens::Admit(const Request& request, std::string_view rawQuery,
                                               bool fromQuery) const {
    auto identity = [](const Digest& digest) {
        boost::uuids::uuid id{};
        std::copy(digest.begin(), digest.end(), id.begin());
        return "token:" + boost::uuids::to_string(id);
    };
    for (auto [it, end] = request.equal_range(bhttp::field::authorization); it != end; ++it) {
        const std::string_view token = bearerToken(it->value());
        if (token.empty()) {
            continue;
        }
        const Digest digest = digestOf(token);
        if (accepted(digest)) {
            return identity(digest);
        }
    }
    if (fromQuery) {
        for (const std::string& token : QueryValues(rawQuery, "token")) {
            const Digest digest = digestOf(token);
            if (!token.empty() && accepted(digest)) {
                return identity(digest);
            }
        }
    }
    return std::nullopt;
}

void WriteUnauthorized(Response& response) {
    WriteError(response, bhttp::status::unauthorized, "Unauthorized");
    response.set(bhttp::field::www_authenticate, "Bearer");
}

}  // namespace tavrel::http

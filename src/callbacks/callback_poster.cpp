/*
 * Makes one POST with libcurl and sorts what came of it into an Attempt. Post builds a fresh
 * handle and lends an AttemptState on its own stack to two callbacks: openSocket asks MayConnect
 * about each address and records what it refused or let through, and progress aborts the transfer
 * once the stop flag is set. When the transfer ends, libcurl's result code and those records
 * decide the outcome. The poster holds references to the configuration and the flag, so both must
 * outlive it.
 */
#include "callbacks/callback_poster.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "utils/hex.hpp"

namespace tavrel::callbacks {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// What the socket and progress callbacks of one attempt share with it.
struct AttemptState {
    const CallbackTarget& target;
    const config::CallbackHosts& hosts;
    const std::atomic<bool>& stopping;
    // A set, so an address tried twice is listed once in the log line.
    std::set<std::string> refused;  // the addresses refused
    int opened = 0;                 // sockets opened to addresses allowed
};

std::optional<config::CallbackHosts::Address> addressOf(const curl_sockaddr& socket) {
    config::CallbackHosts::Address address{};
    if (socket.family == AF_INET && socket.addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in v4{};
        std::memcpy(&v4, &socket.addr, sizeof v4);
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(address.data() + 12, &v4.sin_addr, 4);
        return address;
    }
    if (socket.family == AF_INET6 && socket.addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &socket.addr, sizeof v6);
        std::memcpy(address.data(), &v6.sin6_addr, 16);
        return address;
    }
    return std::nullopt;
}

// Opens the socket for an address libcurl resolved, or refuses it (libcurl then tries the
// next one). Close-on-exec: the workers' child processes must not inherit it.
curl_socket_t openSocket(void* data, curlsocktype purpose, curl_sockaddr* socket) {
    auto& state = *static_cast<AttemptState*>(data);
    const auto address = addressOf(*socket);
    if (purpose != CURLSOCKTYPE_IPCXN || !address ||
        !MayConnect(state.target, state.hosts, *address)) {
        state.refused.insert(address ? AddressText(*address) : std::string("an unknown address"));
        return CURL_SOCKET_BAD;
    }
    // Counted even if socket() then fails: it records that some address was allowed, which keeps
    // Post from reporting kRefused.
    ++state.opened;
    return ::socket(socket->family, socket->socktype | SOCK_CLOEXEC, socket->protocol);
}

int progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Post
    // reports as kStopped.
    return static_cast<AttemptState*>(data)->stopping.load() ? 1 : 0;
}

// The answer's body is not read.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    // The full size has to be returned: libcurl treats a smaller count as a write error and would
    // fail an attempt that was answered.
    return size * count;
}

}  // namespace

std::string SignatureHeaderValue(std::string_view secret, std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    // A SHA-256 digest has 32 bytes, so the value is the 7-character prefix followed by 64 hex
    // digits.
    return "sha256=" +
           utils::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

CallbackPoster::CallbackPoster(const config::CallbackConfig& config,
                               const std::atomic<bool>& stopping)
    : config_(config), stopping_(stopping) {}

Attempt CallbackPoster::Post(const CallbackTarget& target, const std::string& body) {
    // A new handle for each attempt means no connection is carried over from an earlier one, so
    // openSocket judges the address every time.
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!easy || !url ||
        curl_url_set(url.get(), CURLUPART_URL, target.url.c_str(), 0) != CURLUE_OK) {
        return {Attempt::Outcome::kFailed, 0, "libcurl could not start the request"};
    }
    // Appending to a non-empty list returns the same head, so `headers` owns the whole list while
    // `raw` shows whether the last append worked. A failed append returns null and leaves the old
    // list intact, and `headers` still frees it.
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);
    // No "Expect: 100-continue": a large body would wait a second for an interim reply.
    raw = raw == nullptr ? nullptr : curl_slist_append(raw, "Expect:");
    if (raw != nullptr && !config_.Secret.empty()) {
        const std::string signature =
            "X-Signature-256: " + SignatureHeaderValue(config_.Secret, body);
        raw = curl_slist_append(raw, signature.c_str());
    }
    if (raw == nullptr) {
        return {Attempt::Outcome::kFailed, 0, "libcurl could not start the request"};
    }
    AttemptState state{target, config_.Hosts, stopping_, {}};
    // The limit must come to at least one millisecond, because libcurl takes a total timeout of 0
    // as no timeout.
    const long limitMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(config_.AttemptLimit).count());
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Without this libcurl may use signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the bytes, so `body` must stay unchanged until
    // the transfer ends. The explicit size below spares libcurl from looking for a terminating
    // NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &state);
    // Progress reports are off by default; left so, `progress` would not be called and a stop
    // could not cut the attempt short.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode done = curl_easy_perform(h);
    // CURLE_OK means that an answer arrived, whatever its status: 404 and 500 come through here
    // too, and the dispatcher judges them.
    if (done == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return {Attempt::Outcome::kAnswered, status, {}};
    }
    if (done == CURLE_ABORTED_BY_CALLBACK) {
        return {Attempt::Outcome::kStopped, 0, "stopped"};
    }
    // One allowed address is enough to make this a failure instead of a refusal. If a host
    // resolves to a refused address and an allowed one that does not answer, `opened` is 1 and the
    // result is kFailed, which the dispatcher may retry; kRefused ends the delivery.
    if (!state.refused.empty() && state.opened == 0) {
        std::string addresses;
        for (const auto& address : state.refused) {
            addresses += (addresses.empty() ? "" : ", ") + address;
        }
        return {Attempt::Outcome::kRefused, 0, addresses};
    }
    return {Attempt::Outcome::kFailed, 0, curl_easy_strerror(done)};
}

}  // namespace tavrel::callbacks

#include "api/handler.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>

#include "api/store_call.hpp"
#include "callbacks/callback_url.hpp"
#include "config/config.hpp"
#include "config/run_limits.hpp"
#include "http/path.hpp"
#include "http/peer_watch.hpp"
#include "metrics/exposition.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "utils/uuid.hpp"

namespace tavrel::api {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using http::Exchange;

// A client over its bound waits for one of its runs to end: most take a few seconds, and each
// worker pauses 5 s after a run.
constexpr std::string_view kClientLimitRetrySeconds = "5";

// The label a store's "try again" refusal of a submit is counted under.
metrics::SubmitRefusal countedAs(Error::Refusal refusal) {
    switch (refusal) {
        case Error::Refusal::kBusy:
            return metrics::SubmitRefusal::kBusy;
        case Error::Refusal::kDatabaseBusy:
            return metrics::SubmitRefusal::kDatabaseBusy;
        default:
            return metrics::SubmitRefusal::kDatabaseUnavailable;
    }
}

void writeJSON(Exchange& exchange, std::string body) {
    exchange.response().set(bhttp::field::content_type, "application/json");
    exchange.response().body() = std::move(body);
}

// Waits, without holding the I/O thread, until the executor has the submission on its queue.
// The admission itself runs through the store's call threads (it may wait on the database).
// While it waits for room, `socket` (when known) is watched: a client that leaves withdraws its
// submission, and `withdrawn` says so (a store that no longer can withdraw it has admitted it,
// and it runs).
asio::awaitable<Result<std::string>> submitAndWait(executor::CodeExecutor& executor,
                                                   const store::SubmissionPtr& submission,
                                                   asio::ip::tcp::socket* socket, bool& withdrawn) {
    auto executorOfThisCoroutine = co_await asio::this_coro::executor;
    // Resumes this coroutine once `call` is set; held by the admission callback alone, so that a
    // store dropping the callback (closed) ends the suspended frame instead of keeping it.
    struct Resume {
        std::function<void()> call;
    };
    // Shared with the admission callback, which may run on another thread (possibly before the
    // store's call returns, or, at process end, after this frame has gone), and with the watch.
    // Touched on this coroutine's executor only, but for `admittedSoon`.
    struct Wait {
        std::string id;
        bool settled = false;
        bool withdrawn = false;
        std::atomic<bool> admittedSoon{false};
        std::weak_ptr<Resume> resume;
    };
    auto wait = std::make_shared<Wait>();
    std::function<void(const std::string&)> admitted;
    {
        auto resume = std::make_shared<Resume>();
        wait->resume = resume;
        admitted = [wait, resume, executorOfThisCoroutine](const std::string& id) {
            wait->admittedSoon = true;
            asio::post(executorOfThisCoroutine, [wait, resume, id] {
                if (!wait->settled) {
                    wait->settled = true;
                    wait->id = id;
                    if (resume->call) {
                        resume->call();
                    }
                }
            });
        };
    }
    store::CallPool* calls = executor.StoreCalls();
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such a temporary
    // twice.
    auto submit = [&executor, submission, admitted = std::move(admitted)]() mutable {
        return executor.SubmitCodeAsync(submission, std::move(admitted));
    };
    // A store in memory is asked inline, without a frame more: its path stays as it was.
    Result<void> stored;
    if (calls == nullptr) {
        stored = submit();
    } else {
        stored = co_await StoreCall(calls, std::move(submit));
    }
    if (!stored) {
        co_return stored.error();
    }
    std::optional<http::PeerWatch> watch;
    if (!wait->settled) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
                auto resume = wait->resume.lock();
                if (!resume) {
                    // The store dropped the callback (closed): nothing will resume this frame.
                    asio::post(executorOfThisCoroutine,
                               [gone = std::make_shared<decltype(handler)>(std::move(handler))] {});
                    return;
                }
                resume->call = [handler = std::make_shared<decltype(handler)>(std::move(handler))] {
                    (*handler)();
                };
                if (socket == nullptr || wait->admittedSoon) {
                    return;
                }
                watch.emplace(*socket, [wait, &executor, calls, submission,
                                        executorOfThisCoroutine] {
                    // Taken before withdrawing, which drops the admission callback that holds it.
                    auto resume = wait->resume.lock();
                    if (!resume || wait->settled) {
                        return;
                    }
                    auto withdraw = [wait, resume, &executor, submission, executorOfThisCoroutine] {
                        if (!executor.Store().Withdraw(submission)) {
                            return;
                        }
                        // Posted: this frame, the watch's owner, must not resume inside its
                        // callback; and the withdrawal may run on a call thread.
                        asio::post(executorOfThisCoroutine, [wait, resume] {
                            // Admitted meanwhile (a waiter check that ran while the row was
                            // being deleted): that resumption came first.
                            if (wait->settled) {
                                return;
                            }
                            wait->settled = true;
                            wait->withdrawn = true;
                            resume->call();
                        });
                    };
                    if (calls == nullptr) {
                        withdraw();
                        return;
                    }
                    // Never refused for the waiting bound: the open connections bound the
                    // withdrawals.
                    (void)calls->Post(
                        [withdraw](Result<void> start) {
                            if (start) {
                                withdraw();
                            }
                        },
                        store::CallPool::Admission::kAlways);
                });
            },
            asio::use_awaitable);
    }
    watch.reset();
    withdrawn = wait->withdrawn;
    co_return wait->id;
}

// The language table as /api/languages lists it, in the table's order; `details` adds each
// row's editor mode and sample.
std::string languagesBody(const config::Config& config, bool details) {
    std::string body = "[";
    for (const std::string& key : config.LanguageOrder) {
        const auto row = config.Languages.find(key);
        if (row == config.Languages.end()) {
            continue;
        }
        body += body.size() == 1 ? "{" : ",{";
        const auto member = [&body](std::string_view name, std::string_view value) {
            if (body.back() != '{') {
                body += ',';
            }
            models::AppendJSONString(body, name);
            body += ':';
            models::AppendJSONString(body, value);
        };
        member("id", key);
        member("name", row->second.Name);
        member("version", row->second.Version);
        if (details) {
            member("editorMode", row->second.EditorMode);
            member("sample", row->second.Sample);
        }
        body += '}';
    }
    return body + "]\n";
}

// True when the query asks for the details ("details=1").
bool wantsDetails(std::string_view rawQuery) {
    const auto values = http::QueryValues(rawQuery, "details");
    return std::find(values.begin(), values.end(), "1") != values.end();
}

}  // namespace

Handler::Handler(std::shared_ptr<executor::CodeExecutor> executor,
                 std::vector<std::string> allowedOrigins, IdSource newId)
    : executor_(std::move(executor)),
      upgrader_{std::move(allowedOrigins)},
      newId_(std::move(newId)),
      tokens_(executor_->Config().Server.AuthTokens),
      languages_(languagesBody(executor_->Config(), false)),
      languageDetails_(languagesBody(executor_->Config(), true)) {
    if (executor_->StoreCalls() != nullptr) {
        statusLanes_ = std::make_shared<StatusLanes>(executor_);
    }
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<executor::CodeExecutor> executor,
                                    std::vector<std::string> allowedOrigins) {
    return std::make_shared<Handler>(std::move(executor), std::move(allowedOrigins),
                                     utils::NewUUID);
}

void Handler::RegisterRoutes(http::Router& router) {
    auto bind = [this](auto member) {
        return [this, member](Exchange& exchange) { return (this->*member)(exchange); };
    };
    router.Handle("/api/submit", {"POST"}, guarded(bind(&Handler::SubmitCodeHandler), false, true));
    router.Handle("/api/submit/batch", {"POST"},
                  guarded(bind(&Handler::SubmitBatchHandler), false, true));
    router.Handle("/api/status/{id}", {"GET"},
                  guarded(bind(&Handler::StatusHandler), false, false));
    router.Handle("/api/result/{id}", {"GET"},
                  guarded(bind(&Handler::ResultHandler), false, false));
    // Browsers cannot set headers on a WebSocket handshake: the token may come in the query.
    router.Handle("/api/ws/terminal/{id}", {},
                  guarded(bind(&Handler::TerminalWebSocketHandler), true, false));
    router.Handle("/api/languages", {"GET"},
                  guarded(bind(&Handler::SupportedLanguagesHandler), false, false));
    router.Handle("/api/health", {"GET"}, bind(&Handler::HealthCheckHandler));
    router.Handle("/metrics", {"GET"}, guarded(bind(&Handler::MetricsHandler), false, false));
}

http::Handler Handler::guarded(http::Handler route, bool fromQuery, bool isSubmit) {
    if (!tokens_.Enabled()) {
        return route;  // no check, and not a byte more on the way
    }
    // Not a coroutine itself: an admitted request costs the check and nothing else, no frame of
    // its own.
    return [this, route = std::move(route), fromQuery, isSubmit](Exchange& exchange) {
        std::string token;
        // Submits and terminals (the routes that take a token from the query) count per client.
        const bool identify = isSubmit || fromQuery;
        if (!tokens_.Admits(exchange.request(), exchange.rawQuery(), fromQuery,
                            identify ? &token : nullptr)) {
            return refuseUnauthorized(exchange, isSubmit);
        }
        if (identify) {
            exchange.SetClient(http::AccessTokens::Identity(token));
        }
        return route(exchange);
    };
}

asio::awaitable<void> Handler::refuseUnauthorized(Exchange& exchange, bool isSubmit) {
    http::WriteUnauthorized(exchange.response());
    if (isSubmit) {
        executor_->Metrics().Refused(metrics::SubmitRefusal::kUnauthorized);
    }
    co_return;
}

namespace {

// Why the request's own limits cannot apply to its language, if they cannot. An unknown language
// is left to the run, which fails it by name.
std::optional<std::string> limitsRefusal(const config::Config& config,
                                         const models::CodeSubmission& record) {
    if (!record.Limits) {
        return std::nullopt;
    }
    const auto row = config.Languages.find(config::LanguageKey(record.Language));
    if (row == config.Languages.end()) {
        return std::nullopt;
    }
    const models::RunLimits& l = *record.Limits;
    auto bounds = config::ResolveRunBounds(row->second, config.Executor.LimitMaxima,
                                           {l.TimeSeconds, l.Memory, l.OutputBytes, l.Processes});
    if (!bounds) {
        return bounds.error().message;
    }
    return std::nullopt;
}

// Why the record's test cases cannot run, if they cannot: `unreadable`, the decoder's word on
// the member, or a member they do not go with. Each case has its own input, closed after it, on
// pipes: the members that set the run's input or its terminal do not go with them.
std::optional<std::string> testCasesRefusal(const std::optional<Error>& unreadable,
                                            const models::CodeSubmission& record) {
    if (unreadable) {
        return unreadable->message;
    }
    if (!record.TestCases) {
        return std::nullopt;
    }
    const std::pair<bool, std::string_view> conflicts[] = {
        {!record.Input.empty(), "input"},
        {record.CloseInput, "closeInput"},
        {record.Tty, "tty"},
    };
    for (const auto& [set, member] : conflicts) {
        if (set) {
            return "testCases cannot be combined with " + std::string(member) +
                   ": each case runs with its own input, on pipes, closed after it";
        }
    }
    return std::nullopt;
}

// A file of the request named as its language's source file, or inside it, where that name is
// known before the run (not a class's, which its code gives); or a source its compiler skips.
std::optional<std::string> filesRefusal(const config::Config& config,
                                        const models::CodeSubmission& record) {
    const auto row = config.Languages.find(config::LanguageKey(record.Language));
    if (record.Files.empty() || row == config.Languages.end()) {
        return std::nullopt;
    }
    // A source the compiler would skip although named: the program would miss it unawares.
    for (std::size_t i = 0; i < record.Files.size(); ++i) {
        const std::string& name = record.Files[i].Name;
        const std::string last = name.substr(name.rfind('/') + 1);  // all of it without a '/'
        for (const auto& prefix : row->second.IgnoredSourcePrefixes) {
            if (last.starts_with(prefix) && config::IsCompiledSource(row->second, name)) {
                return "files[" + std::to_string(i) + "].name starts with '" + prefix +
                       "': the compiler skips such a source";
            }
        }
    }
    if (row->second.SourceNamedByClass) {
        return std::nullopt;
    }
    const std::string main = config::SourceFileName(row->second, "");
    for (std::size_t i = 0; i < record.Files.size(); ++i) {
        const std::string& name = record.Files[i].Name;
        if (name == main) {
            return "files[" + std::to_string(i) + "].name is the main file's name, " + main;
        }
        if (name.starts_with(main + "/")) {
            return "files[" + std::to_string(i) + "].name is inside the main file, " + main;
        }
    }
    return std::nullopt;
}

// Why a decoded submit request is refused, checked in this order; nothing when it may be admitted.
std::optional<std::string> submitRefusal(const config::Config& config,
                                         const models::SubmitRequest& request) {
    const models::CodeSubmission& record = request.Record;
    if (record.Code.empty()) {
        return "Code cannot be empty";
    }
    if (record.Language.empty()) {
        return "Language must be specified";
    }
    if (auto refused = limitsRefusal(config, record)) {
        return refused;
    }
    if (auto refused = filesRefusal(config, record)) {
        return refused;
    }
    if (auto refused = testCasesRefusal(request.TestCasesError, record)) {
        return refused;
    }
    if (!record.CallbackUrl.empty()) {
        return callbacks::RefuseCallbackUrl(record.CallbackUrl, config.Callbacks.Hosts);
    }
    return std::nullopt;
}

}  // namespace

std::string Handler::clientOf(const Exchange& exchange) const {
    if (!exchange.client().empty()) {
        return exchange.client();
    }
    return exchange.remoteAddress().empty() ? std::string() : "addr:" + exchange.remoteAddress();
}

// g++ 12 takes this coroutine frame's deallocation for a mismatched one once the record holds
// test cases (a false -Wmismatched-new-delete: the frame's own operator new and delete pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Handler::SubmitOutcome> Handler::submit(Exchange& exchange, std::string_view body) {
    metrics::ServiceMetrics& metrics = executor_->Metrics();
    auto invalid = [&](std::string message) {
        metrics.Refused(metrics::SubmitRefusal::kInvalidRequest);
        return SubmitOutcome{bhttp::status::bad_request, std::move(message)};
    };
    auto decoded = models::DecodeSubmitRequest(
        body, static_cast<std::size_t>(executor_->Config().Executor.MaxTestCases));
    if (!decoded) {
        // Only the args', the limits' and the files' errors are worded for the client; the rest
        // keep the general reply.
        const std::string& why = decoded.error().message;
        const bool worded = models::RefusesArgs(decoded.error()) || why.starts_with("limits") ||
                            models::RefusesFiles(decoded.error());
        co_return invalid(worded ? why : "Invalid request format");
    }
    if (auto refused = submitRefusal(executor_->Config(), decoded.value())) {
        co_return invalid(*refused);
    }
    models::CodeSubmission& record = decoded.value().Record;
    if (record.ID.empty()) {
        auto id = newId_();
        if (!id) {
            // No id, no record: the request is abandoned and its connection closed.
            co_return SubmitOutcome{.abandoned = true};
        }
        record.ID = std::move(id).value();
    }
    auto submission = std::make_shared<store::Submission>(std::move(record), clientOf(exchange));
    bool withdrawn = false;
    auto id = co_await submitAndWait(*executor_, submission, exchange.socket(), withdrawn);
    if (withdrawn) {
        co_return SubmitOutcome{.abandoned = true};  // nobody to answer
    }
    if (!id && id.error().refusal == Error::Refusal::kClientLimit) {
        metrics.Refused(metrics::SubmitRefusal::kClientLimit);
        co_return SubmitOutcome{bhttp::status::too_many_requests, id.error().message};
    }
    if (!id && id.error().RetryLater()) {
        metrics.Refused(countedAs(id.error().refusal));
        co_return SubmitOutcome{bhttp::status::service_unavailable, id.error().message};
    }
    if (!id) {
        co_return SubmitOutcome{.abandoned = true};
    }
    metrics.Accepted();
    co_return SubmitOutcome{bhttp::status::ok,
                            models::EncodeJSON(models::SubmissionResponse{
                                id.value(), std::string(models::kStatusQueued),
                                "Code submission accepted and queued for execution"})};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<void> Handler::SubmitCodeHandler(Exchange& exchange) {
    SubmitOutcome outcome = co_await submit(exchange, exchange.request().body());
    if (outcome.abandoned) {
        (void)exchange.TakeOver();  // the connection just closes
        co_return;
    }
    if (outcome.status == bhttp::status::ok) {
        writeJSON(exchange, std::move(outcome.body));
        co_return;
    }
    http::WriteError(exchange.response(), outcome.status, outcome.body);
    if (outcome.status == bhttp::status::too_many_requests) {
        exchange.response().set(bhttp::field::retry_after, kClientLimitRetrySeconds);
    }
}

asio::awaitable<void> Handler::SubmitBatchHandler(Exchange& exchange) {
    const std::int64_t bound = executor_->Config().Server.MaxBatch;
    auto items = models::SplitJSONList(exchange.request().body(), static_cast<std::size_t>(bound));
    if (!items) {
        http::WriteError(
            exchange.response(), bhttp::status::bad_request,
            "Batch must be a JSON list of at most " + std::to_string(bound) + " submit requests");
        executor_->Metrics().Refused(metrics::SubmitRefusal::kInvalidRequest);
        co_return;
    }
    // One after another, each admitted (or refused) before the next is decoded: the batch keeps
    // its order in the queue, and each waits for room as a single submit does.
    std::string reply = "[";
    for (const std::string_view item : items.value()) {
        // A client gone stops the batch: what it admitted stays queued, the rest is not stored.
        if (exchange.socket() != nullptr && http::PeerGone(*exchange.socket())) {
            (void)exchange.TakeOver();
            co_return;
        }
        SubmitOutcome outcome = co_await submit(exchange, item);
        if (outcome.abandoned) {
            (void)exchange.TakeOver();
            co_return;
        }
        if (reply.size() > 1) {
            reply += ',';
        }
        if (outcome.status == bhttp::status::ok) {
            // The single reply's object, without its line end.
            reply.append(outcome.body, 0, outcome.body.find_last_not_of('\n') + 1);
        } else {
            reply += "{\"error\":";
            models::AppendJSONString(reply, outcome.body);
            reply += '}';
        }
    }
    writeJSON(exchange, reply + "]\n");
}

asio::awaitable<Result<store::SubmissionPtr>> Handler::find(const std::string& id) {
    return StoreCall(executor_->StoreCalls(),
                     [executor = executor_.get(), id] { return executor->LookupSubmission(id); });
}

store::SubmissionPtr Handler::answer(Exchange& exchange, Result<store::SubmissionPtr> found) {
    if (!found) {
        http::WriteError(exchange.response(), bhttp::status::service_unavailable,
                         found.error().message);
        return nullptr;
    }
    if (!found.value()) {
        http::WriteError(exchange.response(), bhttp::status::not_found, "Submission not found");
    }
    return std::move(found).value();
}

asio::awaitable<void> Handler::StatusHandler(Exchange& exchange) {
    // The status alone: a store may read it without the record's texts.
    const std::string id = exchange.pathVar();
    Result<std::optional<std::string>> found = std::optional<std::string>();
    if (!statusLanes_) {
        found = executor_->LookupStatus(id);
    } else {
        found = co_await statusLanes_->Lookup(id);
    }
    if (!found) {
        http::WriteError(exchange.response(), bhttp::status::service_unavailable,
                         found.error().message);
        co_return;
    }
    if (!found.value()) {
        http::WriteError(exchange.response(), bhttp::status::not_found, "Submission not found");
        co_return;
    }
    writeJSON(exchange, models::EncodeJSON(std::map<std::string, std::string>{
                            {"id", exchange.pathVar()}, {"status", *found.value()}}));
}

asio::awaitable<void> Handler::ResultHandler(Exchange& exchange) {
    store::SubmissionPtr submission;
    if (executor_->StoreCalls() == nullptr) {
        submission = answer(exchange, executor_->LookupSubmission(exchange.pathVar()));
    } else {
        submission = answer(exchange, co_await find(exchange.pathVar()));
    }
    if (!submission) {
        co_return;
    }
    writeJSON(exchange, submission->Read(
                            [](const models::CodeSubmission& s) { return models::EncodeJSON(s); }));
}

asio::awaitable<void> Handler::SupportedLanguagesHandler(Exchange& exchange) {
    writeJSON(exchange, wantsDetails(exchange.rawQuery()) ? languageDetails_ : languages_);
    co_return;
}

asio::awaitable<void> Handler::MetricsHandler(Exchange& exchange) {
    // With a database the queue depth is asked of it, through the store's call threads and under
    // the bound of every database call, as a status request is; a scrape the database cannot
    // answer in time still gets this instance's own gauges.
    auto read = [executor = executor_.get()] {
        return Result<metrics::Gauges>(executor->ReadGauges());
    };
    auto gauges = co_await StoreCall(executor_->StoreCalls(), std::move(read));
    exchange.response().set(bhttp::field::content_type, metrics::kExpositionContentType);
    exchange.response().body() = metrics::WriteExposition(
        executor_->Metrics(), gauges ? gauges.value() : executor_->ReadGauges(false));
}

asio::awaitable<void> Handler::HealthCheckHandler(Exchange& exchange) {
    auto probe = [executor = executor_.get()] { return Result<std::string>(executor->Problem()); };
    auto problem = co_await StoreCall(executor_->StoreCalls(), std::move(probe));
    if (!problem) {
        problem = std::string(problem.error().refusal == Error::Refusal::kDatabaseBusy
                                  ? "database busy"
                                  : "database unreachable");
    }
    const std::string time = models::FormatRFC3339(models::Timestamp::Now(), false);
    if (!problem.value().empty()) {
        exchange.response().result(bhttp::status::service_unavailable);
        writeJSON(exchange,
                  models::EncodeJSON(std::map<std::string, std::string>{
                      {"status", "unavailable"}, {"problem", problem.value()}, {"time", time}}));
        co_return;
    }
    writeJSON(exchange, models::EncodeJSON(
                            std::map<std::string, std::string>{{"status", "ok"}, {"time", time}}));
}

}  // namespace tavrel::api

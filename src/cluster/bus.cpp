/*
 * Carries messages between instances through PostgreSQL notifications. The publishing methods run
 * on the caller's thread with a pooled connection and send either the whole message or the number
 * of a table row that holds it. One listener thread, on its own connection, takes notifications
 * in, decodes them and calls the handlers, so a slow handler delays the notifications behind it.
 * The two sides share the pool and the instance name, which the listener uses to drop this
 * instance's own pushes and input.
 */
#include "cluster/bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "db/channels.hpp"
#include "db/transaction.hpp"
#include "terminals/terminal_registry.hpp"
#include "utils/hex.hpp"
#include "utils/logger.hpp"

namespace tavrel::cluster {
namespace {

using db::Param;

// Serves both as the pause before another connection attempt and as the longest wait for socket
// activity.
constexpr int kRetryMillis = 1000;

// Splits "<a> <b> <rest>"; false when there are fewer than three parts.
bool split3(std::string_view text, std::string_view& a, std::string_view& b,
            std::string_view& rest) {
    // The third part keeps its own spaces: "i1 7:120 6162 {"a": 1}" gives "i1", "7:120" and "6162
    // {"a": 1}". The results are views into `text`, which must outlive them, and they stay
    // untouched when false is returned.
    const auto first = text.find(' ');
    if (first == std::string_view::npos) {
        return false;
    }
    const auto second = text.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    a = text.substr(0, first);
    b = text.substr(first + 1, second - first - 1);
    rest = text.substr(second + 1);
    return true;
}

}  // namespace

Bus::Bus(db::Pool& pool, std::string instance, Handlers handlers)
    : pool_(pool),
      instance_(std::move(instance)),
      handlers_(std::move(handlers)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body, once every member is initialised, because the thread uses them at once.
    listener_ = std::thread([this] { listen(); });
}

// Wakes the listener out of either of its polls and waits for it, so a handler call in progress
// finishes first. Nothing reads the eventfd, so it stays readable and the stop cannot be missed
// between two polls.
Bus::~Bus() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    listener_.join();
}

Result<void> Bus::PublishPushes(const std::vector<Push>& pushes) {
    if (pushes.empty()) {
        return {};
    }
    return pool_.With([&](db::Connection& c) {
        static const std::string notify = db::NotifyStatement(db::kPushChannel);
        // One transaction: the notifications go out together at commit, in the order made.
        return db::InTransaction(c, std::nullopt, [&]() -> Result<void> {
            for (const auto& push : pushes) {
                std::string payload = envelope(":" + std::to_string(push.printedBefore));
                // Two hex digits per id byte, one space, then the JSON as it is. With an envelope
                // of 20 bytes and an id of 36, that is 20 + 72 + 1, leaving 7807 bytes for the
                // JSON before a row is needed.
                if (payload.size() + 2 * push.id.size() + 1 + push.json.size() <= kInlineLimit) {
                    payload += utils::HexEncode(push.id) + " " + push.json;
                } else {
                    auto stored = c.Exec(
                        "INSERT INTO tavrel_messages (submission, body) VALUES ($1, $2) RETURNING "
                        "seq",
                        {Param::Bytes(push.id), Param::Bytes(push.json)});
                    if (!stored) {
                        return stored.error();
                    }
                    // The "@" cannot be mistaken for an inline id, since hex digits never include
                    // it.
                    payload += "@" + stored.value().Text(0, 0);
                }
                // The payload carries the program's output: a parameter, never part of the SQL
                // text.
                if (auto sent = c.Exec(notify, {Param::Text(payload)}); !sent) {
                    return sent.error();
                }
            }
            return {};
        });
    });
}

Result<void> Bus::PublishInput(const std::string& id, std::string_view message) {
    static const std::string notify = db::NotifyStatement(db::kInputChannel);
    std::string payload = envelope();
    return pool_.With([&](db::Connection& c) -> Result<void> {
        // Typed bytes count double because they travel as hex: a notification payload is text and
        // cannot carry a zero byte or an invalid sequence.
        if (payload.size() + 2 * id.size() + 1 + 2 * message.size() <= kInlineLimit) {
            payload += utils::HexEncode(id) + " " + utils::HexEncode(message);
        } else {
            // As bytes, and only while the submission's unread rows stay within the bound.
            auto stored = c.Exec(
                "INSERT INTO tavrel_messages (submission, body, input) "
                "SELECT $1::bytea, $2::bytea, true "
                "WHERE (SELECT coalesce(sum(length(body)), 0) FROM tavrel_messages "
                "       WHERE input AND sha256(submission) = sha256($1::bytea)) "
                "      + length($2::bytea) <= $3::bigint "
                "RETURNING seq",
                {Param::Bytes(id), Param::Bytes(std::string(message)),
                 Param::Int(static_cast<std::int64_t>(kRelayedInputBytes))});
            if (!stored) {
                return stored.error();
            }
            // No row came back, so the WHERE turned the insert down. The bound includes the new
            // message: with 8388600 bytes unread, 8 more still fit and 9 do not. Inline messages
            // store no row and do not count.
            if (stored.value().Count() == 0) {
                return Error{"the input relayed to this submission and not yet read passes " +
                             std::to_string(kRelayedInputBytes) + " bytes"};
            }
            payload += "@" + stored.value().Text(0, 0);
        }
        auto sent = c.Exec(notify, {Param::Text(payload)});
        if (!sent) {
            return sent.error();
        }
        return {};
    });
}

// For instance "i1" gives "i1 7:120 " with the mark ":120", and "i1 7 " without one. The instance
// name must hold no space, or the receiver would split the payload in the wrong places. Relaxed
// order is enough, as the counter only has to give distinct numbers.
std::string Bus::envelope(std::string_view mark) {
    return instance_ + " " + std::to_string(sent_.fetch_add(1, std::memory_order_relaxed)) +
           std::string(mark) + " ";
}

// The result is dropped: rows left by a failed delete still match at the next call.
void Bus::RemoveOldMessages() {
    (void)pool_.With([](db::Connection& c) {
        return c.Exec(
            "DELETE FROM tavrel_messages WHERE created_at < now() - interval '5 minutes'");
    });
}

// The outer loop opens a connection and subscribes; the inner one serves it until it breaks or the
// bus stops. `hadConnection` limits the log to one line when the connection is lost and one when
// it returns, however many attempts lie between, and starts true so that the first connection is
// not reported as a return.
void Bus::listen() {
    bool stopping = false;
    auto pause = [&](int millis) {
        pollfd fd{stop_.get(), POLLIN, 0};
        // Waits on the stop descriptor instead of sleeping, so destruction does not have to sit
        // out the pause.
        stopping = ::poll(&fd, 1, millis) > 0;
    };
    bool hadConnection = true;
    while (!stopping) {
        auto opened = db::Connection::Open(pool_.Url());
        if (!opened) {
            if (hadConnection) {
                LOG_INFO("Listening for other instances failed: {}", opened.error().message);
            }
            hadConnection = false;
            pause(kRetryMillis);
            continue;
        }
        auto& connection = *opened.value();
        if (auto listening = connection.Exec(db::ListenStatement()); !listening) {
            pause(kRetryMillis);
            continue;
        }
        if (!hadConnection) {
            LOG_INFO("Listening for other instances again");
        }
        hadConnection = true;
        // Notifications sent while nobody listened are lost. Calling this after LISTEN has
        // succeeded leaves no gap: earlier work is found by this call, later work is notified.
        if (handlers_.work) {
            handlers_.work();
        }
        while (!stopping) {
            std::array<pollfd, 2> fds{{{connection.Socket(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
            // An interrupted poll goes on with both `revents` still zero; another error drops the
            // connection and opens a new one. After a quiet second the notifications are asked for
            // anyway, which also lets a broken connection show itself.
            if (::poll(fds.data(), fds.size(), kRetryMillis) < 0 && errno != EINTR) {
                break;
            }
            if (fds[1].revents != 0) {
                stopping = true;
                break;
            }
            auto notes = connection.TakeNotifications();
            if (!notes) {
                LOG_INFO("Listening for other instances failed: {}", notes.error().message);
                hadConnection = false;
                break;
            }
            for (const auto& note : notes.value()) {
                dispatch(note);
            }
        }
    }
}

void Bus::dispatch(const db::Notification& note) {
    if (note.channel == db::kWorkChannel) {
        if (handlers_.work) {
            handlers_.work();
        }
        return;
    }
    if (note.channel == db::kAdmitChannel) {
        std::int64_t seq = 0;
        const auto* end = note.payload.data() + note.payload.size();
        // The whole payload must be a number: "12" is passed on, while "12x" or an empty payload
        // is dropped.
        if (auto [at, ec] = std::from_chars(note.payload.data(), end, seq);
            ec == std::errc() && at == end && handlers_.admitted) {
            handlers_.admitted(seq);
        }
        return;
    }
    std::string_view sender;
    std::string_view count;
    std::string_view rest;
    if (!split3(note.payload, sender, count, rest) || sender == instance_) {
        return;  // this instance's own are delivered where they are made
    }
    const bool input = note.channel == db::kInputChannel;
    std::string id;
    std::string body;
    std::string row;
    // A non-empty `row` also tells the end of this method that there is a row to delete.
    if (rest.starts_with("@")) {
        row = std::string(rest.substr(1));
        auto stored = pool_.With([&](db::Connection& c) {
            return c.Exec("SELECT submission, body FROM tavrel_messages WHERE seq = $1",
                          {Param::Text(row)});
        });
        // For relayed input, the instance running the submission may already have taken the
        // message and deleted its row.
        if (!stored || stored.value().Count() == 0) {
            LOG_INFO("A message of another instance could not be read");
            return;
        }
        id = stored.value().Bytes(0, 0);
        body = stored.value().Bytes(0, 1);
    } else {
        const auto space = rest.find(' ');
        auto hexId = utils::HexDecode(rest.substr(0, space));
        // Without a space, the substr above took the whole rest as the id, so this test must come
        // before `space + 1` is used.
        if (space == std::string_view::npos || !hexId) {
            return;
        }
        id = std::move(*hexId);
        if (!input) {
            body = std::string(rest.substr(space + 1));
        } else if (auto bytes = utils::HexDecode(rest.substr(space + 1))) {
            body = std::move(*bytes);
        } else {
            return;
        }
    }
    if (!input) {
        // Without one (a sender that does not tell it), the offset is not known.
        std::uint64_t printedBefore = terminals::kUnknownOffset;
        // "7:120" gives offset 120 and a bare "7" leaves it unknown, while "7:" or "7:12x" drops
        // the push rather than deliver it with a wrong offset.
        if (const auto mark = count.find(':'); mark != std::string_view::npos) {
            const auto* end = count.data() + count.size();
            if (auto [at, ec] = std::from_chars(count.data() + mark + 1, end, printedBefore);
                ec != std::errc() || at != end) {
                return;
            }
        }
        if (handlers_.push) {
            handlers_.push(id, std::make_shared<const std::string>(std::move(body)), printedBefore);
        }
        return;
    }
    // Relayed input is read once, by the instance running the submission: its row goes then.
    if (handlers_.input && handlers_.input(id, body) && !row.empty()) {
        (void)pool_.With([&](db::Connection& c) {
            return c.Exec("DELETE FROM tavrel_messages WHERE seq = $1", {Param::Text(row)});
        });
    }
}

}  // namespace tavrel::cluster

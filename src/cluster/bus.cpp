#include "cluster/bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "utils/logger.hpp"

namespace tavrel::cluster {
namespace {

using db::Param;

constexpr int kRetryMillis = 1000;

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Splits "<a> <b> <rest>"; false when there are fewer than three parts.
bool split3(std::string_view text, std::string_view& a, std::string_view& b,
            std::string_view& rest) {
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

std::string ToHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]);
        const int low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

Bus::Bus(db::Pool& pool, std::string instance, Handlers handlers)
    : pool_(pool),
      instance_(std::move(instance)),
      handlers_(std::move(handlers)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    listener_ = std::thread([this] { listen(); });
}

Bus::~Bus() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    listener_.join();
}

Result<void> Bus::PublishPush(const std::string& id, const std::string& json) {
    return publish("tavrel_push", id, json);
}

Result<void> Bus::PublishInput(const std::string& id, std::string_view message) {
    return publish("tavrel_input", id, ToHex(message));
}

Result<void> Bus::publish(const char* channel, const std::string& id, std::string body) {
    std::string payload = instance_ + " " + ToHex(id) + " ";
    return pool_.With([&](db::Connection& c) -> Result<void> {
        if (payload.size() + body.size() > kInlineLimit) {
            auto stored = c.Exec("INSERT INTO tavrel_messages (body) VALUES ($1) RETURNING seq",
                                 {Param::Bytes(std::move(body))});
            if (!stored) {
                return stored.error();
            }
            payload += "@" + stored.value().Text(0, 0);
        } else {
            payload += body;
        }
        auto sent = c.Exec("SELECT pg_notify($1, $2)",
                           {Param::Text(channel), Param::Text(std::move(payload))});
        if (!sent) {
            return sent.error();
        }
        return {};
    });
}

void Bus::RemoveOldMessages() {
    (void)pool_.With([](db::Connection& c) {
        return c.Exec(
            "DELETE FROM tavrel_messages WHERE created_at < now() - interval '5 minutes'");
    });
}

void Bus::listen() {
    bool stopping = false;
    auto pause = [&](int millis) {
        pollfd fd{stop_.get(), POLLIN, 0};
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
        if (auto listening = connection.Exec(
                "LISTEN tavrel_push; LISTEN tavrel_input; LISTEN tavrel_admit; LISTEN tavrel_work");
            !listening) {
            pause(kRetryMillis);
            continue;
        }
        if (!hadConnection) {
            LOG_INFO("Listening for other instances again");
        }
        hadConnection = true;
        if (handlers_.work) {
            handlers_.work();
        }
        while (!stopping) {
            std::array<pollfd, 2> fds{{{connection.Socket(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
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
    if (note.channel == "tavrel_work") {
        if (handlers_.work) {
            handlers_.work();
        }
        return;
    }
    if (note.channel == "tavrel_admit") {
        if (auto id = FromHex(note.payload); id && handlers_.admitted) {
            handlers_.admitted(*id);
        }
        return;
    }
    std::string_view sender;
    std::string_view hexId;
    std::string_view body;
    if (!split3(note.payload, sender, hexId, body) || sender == instance_) {
        return;  // this instance's own are delivered where they are made
    }
    auto id = FromHex(hexId);
    if (!id) {
        return;
    }
    std::string text(body);
    if (body.starts_with("@")) {
        auto stored = pool_.With([&](db::Connection& c) {
            return c.Exec("SELECT body FROM tavrel_messages WHERE seq = $1",
                          {Param::Text(std::string(body.substr(1)))});
        });
        if (!stored || stored.value().Count() == 0) {
            LOG_INFO("A message for submission {} could not be read", *id);
            return;
        }
        text = stored.value().Bytes(0, 0);
    }
    if (note.channel == "tavrel_push" && handlers_.push) {
        handlers_.push(*id, std::make_shared<const std::string>(std::move(text)));
    } else if (note.channel == "tavrel_input" && handlers_.input) {
        if (auto message = FromHex(text)) {
            handlers_.input(*id, *message);
        }
    }
}

}  // namespace tavrel::cluster

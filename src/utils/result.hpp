#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavrel {

// An error crossing a module boundary: its text is what logs and replies show.
struct Error {
    std::string message;
    // Why a submission was refused, when it was; kNone for a failure. kDatabaseBusy: too many
    // store calls already wait for a thread (store::CallPool).
    enum class Refusal { kNone, kBusy, kUnavailable, kClientLimit, kDatabaseBusy };
    Refusal refusal = Refusal::kNone;

    // Refused for want of room or reach that may come later (the caller may answer "try
    // again"), not failed.
    bool RetryLater() const { return refusal != Refusal::kNone; }
};

// A value or an Error. Small on purpose: callers test ok(), then read value() or error().
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    const Error& error() const { return std::get<Error>(state_); }

  private:
    std::variant<T, Error> state_;
};

// Result<void>: success carries nothing.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

}  // namespace tavrel

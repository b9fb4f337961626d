#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel::models {

// Broken-down wall-clock fields of a Timestamp in its own UTC offset.
struct CivilTime {
    std::int64_t year = 1;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A wall-clock instant with nanosecond resolution that remembers the UTC offset it was taken or
// written in, so that a decoded "+05:00" is written back as "+05:00". Seconds are kept as a plain
// 64-bit count rather than a sys_time<nanoseconds>, whose +-292-year range cannot hold the zero
// timestamp (year 1) nor client values back to year 0.
class Timestamp {
  public:
    // The zero timestamp, 0001-01-01T00:00:00Z.
    Timestamp() = default;

    // The current time, carrying the local zone's offset at this instant.
    static Timestamp Now();

    // From seconds since 1970-01-01T00:00:00Z; nanos outside [0, 1e9) are carried into seconds.
    static Timestamp FromUnix(std::int64_t unixSeconds, std::int64_t nanos = 0,
                              std::int32_t offsetSeconds = 0);

    // From wall-clock fields read in the given offset; fields are not range-checked.
    static Timestamp FromCivil(const CivilTime& civil, std::int32_t nanos = 0,
                               std::int32_t offsetSeconds = 0);

    // True for the instant 0001-01-01T00:00:00Z, whatever offset it is shown in.
    bool IsZero() const { return unixSeconds_ == kZeroUnixSeconds && nanos_ == 0; }

    std::int64_t UnixSeconds() const { return unixSeconds_; }
    std::int32_t Nanoseconds() const { return nanos_; }
    std::int32_t OffsetSeconds() const { return offsetSeconds_; }

    // The wall-clock fields in this timestamp's own offset.
    CivilTime Civil() const;

    friend bool operator==(const Timestamp&, const Timestamp&) = default;

  private:
    static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

    std::int64_t unixSeconds_ = kZeroUnixSeconds;
    std::int32_t nanos_ = 0;
    std::int32_t offsetSeconds_ = 0;
};

// Appends the RFC 3339 text of `ts` (no quotes): the fraction, when asked for and not zero, has
// its trailing zeros removed; a zero offset is written "Z", any other as +hh:mm or -hh:mm.
void AppendRFC3339(std::string& out, const Timestamp& ts, bool withFraction);

// The RFC 3339 text of `ts`, as AppendRFC3339 writes it.
std::string FormatRFC3339(const Timestamp& ts, bool withFraction);

// Reads RFC 3339 text the way the decoder of client timestamps accepts it:
// YYYY-MM-DDTHH:MM:SS[.F...](Z|+hh:mm|-hh:mm) with calendar-valid fields. It also takes a
// one-digit hour, a comma before the fraction, more than nine fraction digits (the rest are
// dropped) and offsets up to 24:00 or with minute 60, as clients of the service have always
// been allowed to send.
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace tavrel::models

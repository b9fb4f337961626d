/*
 * Checks how a Timestamp, an instant together with a zone offset, is built, written as RFC 3339
 * text, parsed and taken from the clock. Text the parser accepts is checked by formatting the
 * result again, so a fault in the formatter can show up as failures in the parser's table too;
 * look at the formatting test first. The clock test changes TZ for the whole process through a
 * guard object, so it must not run beside threads that read the environment or local time.
 */
#include "models/timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tavrel::models {
namespace {

// Sets TZ for the lifetime of the guard and restores the previous value.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            // Copied into a string right away, because getenv returns a pointer into the
            // environment and the setenv below may invalidate it.
            previous_ = old;
        }
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again; changing the variable alone need not affect
        // conversions to local time.
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            // Unset and set to an empty value are different states, so a variable that was not
            // there before is removed.
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore TZ a second time, possibly in the middle of another guard's lifetime.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    // Empty when TZ was not set at the time the guard was made.
    std::optional<std::string> previous_;
};

constexpr std::int64_t k2020 = 1577836800;  // 2020-01-01T00:00:00Z

TEST(TimestampTest, FormatsRFC3339) {
    struct Case {
        Timestamp ts;
        std::string withFraction;
        // The fraction is cut off, not rounded: 59.999999999 seconds are written as 59.
        std::string withoutFraction;
    };
    // Nanoseconds outside 0 to 999'999'999 carry into the seconds: -1 at second 0 is the last
    // nanosecond of 1969, and 2'000'000'001 is second 2 plus one nanosecond. FromUnix takes an
    // instant and the offset moves the shown clock, so k2020 at -19800 seconds reads 18:30 on the
    // day before. FromCivil takes the clock as shown in that zone, so its fields come back
    // unchanged. An offset of 30 seconds is written +00:00 and not Z, as it is not zero.
    const Case cases[] = {
        {Timestamp{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {Timestamp::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
        {Timestamp::FromUnix(k2020, 500'000'000, 3600), "2020-01-01T01:00:00.5+01:00",
         "2020-01-01T01:00:00+01:00"},
        {Timestamp::FromUnix(k2020, 1, -19800), "2019-12-31T18:30:00.000000001-05:30",
         "2019-12-31T18:30:00-05:30"},
        {Timestamp::FromUnix(k2020, 120'000'000, 0), "2020-01-01T00:00:00.12Z",
         "2020-01-01T00:00:00Z"},
        {Timestamp::FromUnix(0, -1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
        {Timestamp::FromUnix(0, 2'000'000'001), "1970-01-01T00:00:02.000000001Z",
         "1970-01-01T00:00:02Z"},
        // A zone offset with a seconds part is shown in whole minutes, truncated.
        {Timestamp::FromUnix(0, 0, 30), "1970-01-01T00:00:30+00:00", "1970-01-01T00:00:30+00:00"},
        {Timestamp::FromUnix(0, 0, -90), "1969-12-31T23:58:30-00:01", "1969-12-31T23:58:30-00:01"},
        {Timestamp::FromCivil({0, 1, 1, 0, 0, 0}), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {Timestamp::FromCivil({9999, 12, 31, 23, 59, 59}, 999'999'999, 14 * 3600),
         "9999-12-31T23:59:59.999999999+14:00", "9999-12-31T23:59:59+14:00"},
        {Timestamp::FromCivil({2024, 2, 29, 12, 0, 0}), "2024-02-29T12:00:00Z",
         "2024-02-29T12:00:00Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatRFC3339(c.ts, true), c.withFraction);
        EXPECT_EQ(FormatRFC3339(c.ts, false), c.withoutFraction);
    }
}

TEST(TimestampTest, ZeroIsTheFirstInstantOfYearOne) {
    EXPECT_TRUE(Timestamp{}.IsZero());
    // One o'clock in a zone one hour east is midnight UTC, so the offset plays no part in being
    // zero.
    EXPECT_TRUE(Timestamp::FromCivil({1, 1, 1, 1, 0, 0}, 0, 3600).IsZero());
    EXPECT_FALSE(Timestamp::FromCivil({1, 1, 1, 0, 0, 0}, 1).IsZero());
    EXPECT_FALSE(Timestamp::FromUnix(0).IsZero());
}

TEST(TimestampTest, ParsesRFC3339) {
    // Accepted text and how it is written back; nullopt marks text that must be rejected.
    struct Case {
        std::string text;
        std::optional<std::string> reformatted;
    };
    // Accepted rows show what is normalised: an offset of zero with either sign becomes Z,
    // trailing zeros of the fraction go, digits after the ninth are cut, and +00:60 adds up to
    // 3600 seconds and is written +01:00. Of the leap day rows, 2000 passes because it divides by
    // 400, while 1900 divides by 100 but not by 400.
    const Case cases[] = {
        {"2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z"},
        {"2020-01-01T00:00:00+05:00", "2020-01-01T00:00:00+05:00"},
        {"2020-06-30T23:59:59-09:30", "2020-06-30T23:59:59-09:30"},
        {"2020-01-01T00:00:00+00:00", "2020-01-01T00:00:00Z"},
        {"2020-01-01T00:00:00-00:00", "2020-01-01T00:00:00Z"},
        {"2020-01-01T00:00:00.123456789Z", "2020-01-01T00:00:00.123456789Z"},
        {"2020-01-01T00:00:00.100Z", "2020-01-01T00:00:00.1Z"},
        {"2020-01-01T00:00:00.000Z", "2020-01-01T00:00:00Z"},
        {"2020-01-01T00:00:00.1234567891Z", "2020-01-01T00:00:00.123456789Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59"},
        {"2020-02-29T00:00:00Z", "2020-02-29T00:00:00Z"},
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
        // Leniencies the service has always had.
        {"2020-01-01T1:02:03Z", "2020-01-01T01:02:03Z"},
        {"2020-01-01T00:00:00,5Z", "2020-01-01T00:00:00.5Z"},
        {"2020-01-01T00:00:00+24:00", "2020-01-01T00:00:00+24:00"},
        {"2020-01-01T00:00:00+00:60", "2020-01-01T00:00:00+01:00"},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2020-01-01", std::nullopt},
        {"2020-01-01T00:00:00", std::nullopt},
        {"2020-01-01 00:00:00Z", std::nullopt},
        {"2020-01-01t00:00:00Z", std::nullopt},
        {"2020-01-01T00:00:00z", std::nullopt},
        {"2019-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2020-04-31T00:00:00Z", std::nullopt},
        {"2020-13-01T00:00:00Z", std::nullopt},
        {"2020-00-01T00:00:00Z", std::nullopt},
        {"2020-01-00T00:00:00Z", std::nullopt},
        {"2020-01-32T00:00:00Z", std::nullopt},
        {"2020-01-01T24:00:00Z", std::nullopt},
        {"2020-01-01T00:60:00Z", std::nullopt},
        {"2020-01-01T00:00:60Z", std::nullopt},
        {"2020-1-01T00:00:00Z", std::nullopt},
        {"20200-01-01T00:00:00Z", std::nullopt},
        {"+2020-01-01T00:00:00Z", std::nullopt},
        {"2020-01-01T00:00:00.Z", std::nullopt},
        {"2020-01-01T00:00:00+0500", std::nullopt},
        {"2020-01-01T00:00:00+05", std::nullopt},
        {"2020-01-01T00:00:00+05:00:00", std::nullopt},
        {"2020-01-01T00:00:00+25:00", std::nullopt},
        {"2020-01-01T00:00:00+05:61", std::nullopt},
        {"2020-01-01T00:00:00 05:00", std::nullopt},
        {"2020-01-01T00:00:00Z ", std::nullopt},
        {" 2020-01-01T00:00:00Z", std::nullopt},
    };
    for (const Case& c : cases) {
        const Result<Timestamp> parsed = ParseRFC3339(c.text);
        if (!c.reformatted) {
            EXPECT_FALSE(parsed.ok()) << c.text;
            // Nothing to format for text that must be rejected.
            continue;
        }
        // ASSERT, because value() on the next line needs a successful result.
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(FormatRFC3339(parsed.value(), true), *c.reformatted) << c.text;
    }
}

TEST(TimestampTest, ParseKeepsTheInstantAndTheOffset) {
    const Result<Timestamp> parsed = ParseRFC3339("2020-01-01T05:00:00.25+05:00");
    ASSERT_TRUE(parsed.ok());
    // 05:00 at +05:00 is midnight UTC, hence exactly k2020; the quarter second is held apart in
    // the nanoseconds.
    EXPECT_EQ(parsed.value().UnixSeconds(), k2020);
    EXPECT_EQ(parsed.value().Nanoseconds(), 250'000'000);
    EXPECT_EQ(parsed.value().OffsetSeconds(), 5 * 3600);
}

TEST(TimestampTest, NowCarriesTheLocalOffset) {
    struct Case {
        const char* tz;
        std::int32_t offset;
        std::string suffix;
    };
    // In a POSIX TZ string the number is what is added to local time to reach UTC, so its sign is
    // the reverse of the offset: CET-1 lies one hour east, and XYZ+5:30 lies 19800 seconds west.
    const Case cases[] = {
        {"UTC0", 0, "Z"},
        {"CET-1", 3600, "+01:00"},
        {"XYZ+5:30", -(5 * 3600 + 30 * 60), "-05:30"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so TZ is restored before the next row sets its own.
        const ScopedTimeZone zone(c.tz);
        // The clock Now reads: time() reads a coarser one, which may not have reached the second
        // that Now has.
        const auto seconds = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        // Now is bracketed by two readings because the second may change between the calls;
        // comparing with a single reading would fail now and then.
        const std::int64_t before = seconds();
        const Timestamp now = Timestamp::Now();
        const std::int64_t after = seconds();
        EXPECT_EQ(now.OffsetSeconds(), c.offset) << c.tz;
        EXPECT_GE(now.UnixSeconds(), before);
        EXPECT_LE(now.UnixSeconds(), after);
        const std::string text = FormatRFC3339(now, true);
        EXPECT_TRUE(text.ends_with(c.suffix)) << c.tz << ": " << text;
    }
}

}  // namespace
}  // namespace tavrel::models

#include "engine/duration_text.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrel::engine {
namespace {

// Filled from the end, as the digits come out lowest first; 32 bytes hold the longest text.
class BackwardText {
  public:
    void put(char c) { buffer_[--start_] = c; }
    void put(std::string_view s) {
        for (auto it = s.rbegin(); it != s.rend(); ++it) {
            put(*it);
        }
    }

    // The lowest `precision` digits of v as a fraction, trailing zeros dropped; returns v without
    // them.
    std::uint64_t putFraction(std::uint64_t v, int precision) {
        bool printing = false;
        for (int i = 0; i < precision; ++i) {
            const auto digit = static_cast<char>(v % 10);
            printing = printing || digit != 0;
            if (printing) {
                put(static_cast<char>('0' + digit));
            }
            v /= 10;
        }
        if (printing) {
            put('.');
        }
        return v;
    }

    void putInteger(std::uint64_t v) {
        do {
            put(static_cast<char>('0' + v % 10));
            v /= 10;
        } while (v > 0);
    }

    std::string text() const { return {buffer_.data() + start_, buffer_.size() - start_}; }

  private:
    std::array<char, 32> buffer_{};
    std::size_t start_ = 32;
};

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
    constexpr std::uint64_t second = 1'000'000'000;
    const std::int64_t count = d.count();
    // Negation in unsigned arithmetic also covers the most negative count.
    std::uint64_t u = static_cast<std::uint64_t>(count);
    if (count < 0) {
        u = ~u + 1;
    }
    if (u == 0) {
        return "0s";
    }
    BackwardText out;
    out.put('s');
    if (u < second) {
        int precision = 0;
        if (u < 1'000) {
            out.put('n');
        } else if (u < 1'000'000) {
            precision = 3;
            out.put("\u00b5");
        } else {
            precision = 6;
            out.put('m');
        }
        out.putInteger(out.putFraction(u, precision));
    } else {
        u = out.putFraction(u, 9);
        out.putInteger(u % 60);
        u /= 60;
        if (u > 0) {
            out.put('m');
            out.putInteger(u % 60);
            u /= 60;
            if (u > 0) {
                out.put('h');
                out.putInteger(u);
            }
        }
    }
    if (count < 0) {
        out.put('-');
    }
    return out.text();
}

}  // namespace tavrel::engine

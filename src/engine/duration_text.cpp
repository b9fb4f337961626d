#include "engine/duration_text.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrel::engine {
namespace {

// Filled from the end, as the digits come out lowest first; 32 bytes hold the longest text.
class BackwardText {
  public:
    void Put(char c) { buffer_[--start_] = c; }
    void Put(std::string_view s) {
        for (auto it = s.rbegin(); it != s.rend(); ++it) {
            Put(*it);
        }
    }

    // The lowest `precision` digits of v as a fraction, trailing zeros dropped; returns v without
    // them.
    std::uint64_t PutFraction(std::uint64_t v, int precision) {
        bool printing = false;
        for (int i = 0; i < precision; ++i) {
            const auto digit = static_cast<char>(v % 10);
            printing = printing || digit != 0;
            if (printing) {
                Put(static_cast<char>('0' + digit));
            }
            v /= 10;
        }
        if (printing) {
            Put('.');
        }
        return v;
    }

    void PutInteger(std::uint64_t v) {
        do {
            Put(static_cast<char>('0' + v % 10));
            v /= 10;
        } while (v > 0);
    }

    std::string Text() const { return {buffer_.data() + start_, buffer_.size() - start_}; }

  private:
    std::array<char, 32> buffer_{};
    std::size_t start_ = 32;
};

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
    constexpr std::uint64_t kSecond = 1'000'000'000;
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
    out.Put('s');
    if (u < kSecond) {
        int precision = 0;
        if (u < 1'000) {
            out.Put('n');
        } else if (u < 1'000'000) {
            precision = 3;
            out.Put("\u00b5");
        } else {
            precision = 6;
            out.Put('m');
        }
        out.PutInteger(out.PutFraction(u, precision));
    } else {
        u = out.PutFraction(u, 9);
        out.PutInteger(u % 60);
        u /= 60;
        if (u > 0) {
            out.Put('m');
            out.PutInteger(u % 60);
            u /= 60;
            if (u > 0) {
                out.Put('h');
                out.PutInteger(u);
            }
        }
    }
    if (count < 0) {
        out.Put('-');
    }
    return out.Text();
}

}  // namespace tavrel::engine

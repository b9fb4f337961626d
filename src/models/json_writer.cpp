/*
 * Turns records, replies and terminal messages into compact JSON by appending to one growing
 * string, with no tree of values in between. The encoders write fixed keys and punctuation as
 * literals, and pass callers' text to AppendJSONString and fractional numbers to AppendJSONNumber,
 * each of which leaves one complete JSON value at the end of the string. Except for RunLimits, the
 * encoders first reserve room from size hints; a low hint costs a reallocation, not correctness.
 * The RunLimits text ends without a line feed because it is also embedded in a submission's.
 */
#include "models/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "models/test_case_json.hpp"
#include "models/utf8.hpp"
#include "utils/hex.hpp"

namespace tavrel::models {
namespace {

// Bytes copied as they are; everything else (control bytes, quote, backslash, the HTML-sensitive
// <>&, and all non-ASCII bytes, which need UTF-8 checking) takes the slow path.
constexpr std::array<bool, 256> MakeSafeTable() {
    // Entries start out false, so control bytes below 0x20 and bytes from 0x80 up stay on the slow
    // path. DEL (0x7f) lies inside the loop and is copied unescaped, which JSON allows.
    std::array<bool, 256> safe{};
    for (int c = 0x20; c < 0x80; ++c) {
        safe[c] = true;
    }
    safe['"'] = false;
    safe['\\'] = false;
    safe['<'] = false;
    safe['>'] = false;
    safe['&'] = false;
    return safe;
}
// The 256 entries cover the whole range of an unsigned char, so a lookup needs no bounds check.
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

// Writes the quotes itself instead of calling AppendJSONString: RFC 3339 text holds no character
// that needs an escape.
void AppendTimestamp(std::string& out, const Timestamp& ts) {
    out.push_back('"');
    AppendRFC3339(out, ts, true);
    out.push_back('"');
}

// Allows one extra byte per eight of text, plus the two quotes: 80 bytes give 80 + 10 + 2 = 92.
// Text full of escapes can need six times its size, and the string then grows as it is appended
// to.
std::size_t EscapedSizeHint(std::string_view s) {
    return s.size() + s.size() / 8 + 2;
}

// Appends one object without a line feed, so that both the single-map and the list encoder can
// build on it. An empty map gives {}.
void AppendMap(std::string& out, const std::map<std::string, std::string>& members) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        AppendJSONString(out, key);
        out.push_back(':');
        AppendJSONString(out, value);
    }
    out.push_back('}');
}

// Counts two braces, then a colon and a comma per member. For {"a":"b"} that is 2 + 3 + 3 + 2 =
// 10, one more than the 9 bytes written, as the last member has no comma.
std::size_t MapSizeHint(const std::map<std::string, std::string>& members) {
    std::size_t n = 2;
    for (const auto& [key, value] : members) {
        n += EscapedSizeHint(key) + EscapedSizeHint(value) + 2;
    }
    return n;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
    out.push_back('"');
    const std::size_t n = s.size();
    std::size_t start = 0;  // first byte not yet copied
    std::size_t i = 0;
    while (true) {
        // Without the cast, a byte from 0x80 up would be a negative index where char is signed.
        while (i < n && kSafe[static_cast<unsigned char>(s[i])]) {
            ++i;
        }
        if (i == n) {
            break;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            const utf8::Rune r = utf8::Decode(s.substr(i));
            // U+2028 and U+2029 end lines in JavaScript source.
            const bool separator = r.value == 0x2028 || r.value == 0x2029;
            if (r.valid && !separator) {
                // A well-formed character joins the pending run: i moves on while start stays, so
                // non-ASCII text is still copied in bulk.
                i += r.size;
                continue;
            }
            out.append(s.data() + start, i - start);
            if (!r.valid) {
                out.append("\\ufffd");
            } else {
                out.append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
            }
            // start must move along with i, or the next copy would write the raw bytes again after
            // their escape.
            i += r.size;
            start = i;
            continue;
        }
        out.append(s.data() + start, i - start);
        switch (b) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                const char esc[] = {
                    '\\', 'u', '0', '0', utils::HexDigit(b >> 4), utils::HexDigit(b)};
                out.append(esc, sizeof esc);
            }
        }
        start = ++i;
    }
    // Copies what follows the last escape: the whole text when nothing was escaped, nothing when
    // the text ended in an escape.
    out.append(s.data() + start, n - start);
    out.push_back('"');
}

void AppendJSONNumber(std::string& out, double value) {
    // Must come first: std::to_chars would write "inf" or "nan", which has no 'e' for the split
    // below to find.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // Negative zero also compares equal to 0.0, so only the sign bit tells the two apart.
    if (value == 0.0) {
        out.append(std::signbit(value) ? "-0" : "0");
        return;
    }
    // Scientific form gives the shortest round-trip digits and their decimal exponent.
    char buf[32];
    // A double needs at most 17 digits here, so the longest text, with sign, point and an exponent
    // such as e-308, is 24 characters. It fits buf, and its digits fit the array of 20.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t pos = 0;
    const bool negative = sci[0] == '-';
    if (negative) {
        ++pos;
    }
    const std::size_t ePos = sci.find('e');
    char digits[20];
    std::size_t nDigits = 0;
    // Leaves the bare digits: 1.2345e+02 gives 12345, with the exponent 2 read separately.
    for (std::size_t k = pos; k < ePos; ++k) {
        if (sci[k] != '.') {
            digits[nDigits++] = sci[k];
        }
    }
    int exponent = 0;
    // std::from_chars takes a leading minus but not a plus, so a plus is skipped and a minus kept:
    // "e+02" is read from "02", "e-07" from "-07".
    std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    if (negative) {
        out.push_back('-');
    }
    const std::string_view d(digits, nDigits);
    const int n = exponent + 1;  // digits before the decimal point
    // The bounds on n are the exponents -6 to 20. 1e-6 has n = -5 and prints as 0.000001; 1e21 has
    // n = 22 and falls through to exponent notation.
    if (n >= -5 && n <= 21) {
        if (n <= 0) {
            // 0.00123 has digits 123 and n = -2, so two zeros go between the point and the digits.
            // 0.5 has n = 0 and needs none.
            out.append("0.");
            out.append(static_cast<std::size_t>(-n), '0');
            out.append(d);
        } else if (static_cast<std::size_t>(n) >= nDigits) {
            // The number is whole, and zeros fill the places its digits do not reach: 1500 has
            // digits 15 and n = 4, so two are added.
            out.append(d);
            out.append(static_cast<std::size_t>(n) - nDigits, '0');
        } else {
            // The point falls inside the digits: 12345 with n = 3 gives 123.45.
            out.append(d.substr(0, static_cast<std::size_t>(n)));
            out.push_back('.');
            out.append(d.substr(static_cast<std::size_t>(n)));
        }
        return;
    }
    // One digit stands before the point, and the point is left out when no digit follows: 1e-7,
    // but 2.5e-7.
    out.push_back(d[0]);
    if (nDigits > 1) {
        out.push_back('.');
        out.append(d.substr(1));
    }
    // Exponent notation starts at e+21, so a positive exponent has two digits without padding.
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char expBuf[8];
    const int absExp = exponent < 0 ? -exponent : exponent;
    const auto expRes = std::to_chars(expBuf, expBuf + sizeof expBuf, absExp);
    out.append(expBuf, expRes.ptr);
}

// Writes the members that are set and nothing for the others; with none set the result is {}.
std::string EncodeJSON(const RunLimits& limits) {
    std::string out = "{";
    const char* separator = "";
    // Starts a member. The separator is empty for the first one and a comma from then on,
    // whichever member comes first. Names go out unescaped, so they must be plain literals.
    auto member = [&](std::string_view name) {
        out.append(separator);
        out.append("\"").append(name).append("\":");
        separator = ",";
    };
    if (limits.TimeSeconds) {
        member("timeSeconds");
        AppendJSONNumber(out, *limits.TimeSeconds);
    }
    if (limits.Memory) {
        member("memory");
        AppendJSONString(out, *limits.Memory);
    }
    if (limits.OutputBytes) {
        member("outputBytes");
        out.append(std::to_string(*limits.OutputBytes));
    }
    if (limits.Processes) {
        member("processes");
        out.append(std::to_string(*limits.Processes));
    }
    out.append("}");
    return out;
}

// Text members that may be left out are tested for emptiness, optional ones for presence, so an
// exit code of 0 is still written. TestCases are not part of this text; EncodeTestCases writes
// such a list.
std::string EncodeJSON(const CodeSubmission& s) {
    std::string out;
    out.reserve(200 + EscapedSizeHint(s.ID) + EscapedSizeHint(s.Code) +
                EscapedSizeHint(s.Language) + EscapedSizeHint(s.Input) + EscapedSizeHint(s.Status) +
                EscapedSizeHint(s.Output) + EscapedSizeHint(s.Memory) + EscapedSizeHint(s.CPU));
    out.append("{\"id\":");
    AppendJSONString(out, s.ID);
    out.append(",\"code\":");
    AppendJSONString(out, s.Code);
    out.append(",\"language\":");
    AppendJSONString(out, s.Language);
    if (!s.Input.empty()) {
        out.append(",\"input\":");
        AppendJSONString(out, s.Input);
    }
    // Presence decides, not length: a list that is set but empty is written as [].
    if (s.Args) {
        out.append(",\"args\":[");
        for (std::size_t i = 0; i < s.Args->size(); ++i) {
            if (i > 0) {
                out.push_back(',');
            }
            AppendJSONString(out, (*s.Args)[i]);
        }
        out.push_back(']');
    }
    out.append(",\"status\":");
    AppendJSONString(out, s.Status);
    out.append(",\"queuedAt\":");
    AppendTimestamp(out, s.QueuedAt);
    out.append(",\"startedAt\":");
    AppendTimestamp(out, s.StartedAt);
    out.append(",\"completedAt\":");
    AppendTimestamp(out, s.CompletedAt);
    out.append(",\"output\":");
    AppendJSONString(out, s.Output);
    if (!s.Memory.empty()) {
        out.append(",\"memory\":");
        AppendJSONString(out, s.Memory);
    }
    if (!s.CPU.empty()) {
        out.append(",\"cpu\":");
        AppendJSONString(out, s.CPU);
    }
    // Zero counts as not measured here, while CPUTime below is optional and is written even when
    // it is 0.
    if (s.ExecutionTime != 0.0) {
        out.append(",\"executionTime\":");
        AppendJSONNumber(out, s.ExecutionTime);
    }
    if (s.ExitCode) {
        out.append(",\"exitCode\":");
        out.append(std::to_string(*s.ExitCode));
    }
    if (s.CPUTime) {
        out.append(",\"cpuTime\":");
        AppendJSONNumber(out, *s.CPUTime);
    }
    if (s.PeakMemory) {
        out.append(",\"peakMemory\":");
        out.append(std::to_string(*s.PeakMemory));
    }
    if (s.TestResults) {
        out.append(",\"testResults\":");
        AppendTestResults(out, *s.TestResults);
    }
    if (s.Limits) {
        out.append(",\"limits\":");
        out.append(EncodeJSON(*s.Limits));
    }
    out.append("}\n");
    return out;
}

std::string EncodeJSON(const SubmissionResponse& r) {
    std::string out;
    // The fixed text takes 29 bytes, so 40 leaves some slack.
    out.reserve(40 + EscapedSizeHint(r.ID) + EscapedSizeHint(r.Status) +
                EscapedSizeHint(r.Message));
    out.append("{\"id\":");
    AppendJSONString(out, r.ID);
    out.append(",\"status\":");
    AppendJSONString(out, r.Status);
    out.append(",\"message\":");
    AppendJSONString(out, r.Message);
    out.append("}\n");
    return out;
}

std::string EncodeJSON(const WebSocketMessage& m) {
    std::string out;
    out.reserve(64 + EscapedSizeHint(m.Type));
    out.append("{\"type\":");
    AppendJSONString(out, m.Type);
    out.append(",\"content\":");
    // The content's type picks its JSON shape at compile time: an object for the message structs,
    // a bare string for plain text.
    std::visit(
        [&out](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, StatusUpdateMessage>) {
                out.append("{\"status\":");
                AppendJSONString(out, c.Status);
                if (!c.Memory.empty()) {
                    out.append(",\"memory\":");
                    AppendJSONString(out, c.Memory);
                }
                if (!c.CPU.empty()) {
                    out.append(",\"cpu\":");
                    AppendJSONString(out, c.CPU);
                }
                out.push_back('}');
            } else if constexpr (std::is_same_v<T, OutputMessage>) {
                // The first reservation covers only the type, so room is added once the output's
                // size is known. The fixed text still to come is at most 27 bytes, within the 32.
                out.reserve(out.size() + EscapedSizeHint(c.Text) + 32);
                out.append("{\"text\":");
                AppendJSONString(out, c.Text);
                out.append(c.IsError ? ",\"isError\":true}" : ",\"isError\":false}");
            } else if constexpr (std::is_same_v<T, ErrorMessage>) {
                out.append("{\"errorType\":");
                AppendJSONString(out, c.ErrorType);
                out.append(",\"message\":");
                AppendJSONString(out, c.Message);
                out.push_back('}');
            } else if constexpr (std::is_same_v<T, CaseMessage>) {
                out.append("{\"index\":").append(std::to_string(c.Index));
                out.append(",\"status\":");
                AppendJSONString(out, c.Status);
                out.push_back('}');
            } else {
                // Makes a new content type without a branch of its own fail to compile, instead of
                // being treated as text.
                static_assert(std::is_same_v<T, std::string>);
                AppendJSONString(out, c);
            }
        },
        m.Content);
    out.append("}\n");
    return out;
}

// The extra byte in the reservation is for the line feed, which AppendMap does not write.
std::string EncodeJSON(const std::map<std::string, std::string>& members) {
    std::string out;
    out.reserve(MapSizeHint(members) + 1);
    AppendMap(out, members);
    out.push_back('\n');
    return out;
}

std::string EncodeJSON(const std::vector<std::map<std::string, std::string>>& list) {
    // Two brackets and the line feed; each map then adds one for its comma.
    std::size_t hint = 3;
    for (const auto& m : list) {
        hint += MapSizeHint(m) + 1;
    }
    std::string out;
    out.reserve(hint);
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        AppendMap(out, list[i]);
    }
    out.append("]\n");
    return out;
}

}  // namespace tavrel::models

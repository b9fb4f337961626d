/*
 * Reads a metrics page in one pass and collects both its contents and the violations it detects,
 * going on after an error instead of stopping. ParseExposition matches each line against a regex,
 * files it into the maps of an Exposition, and keeps running state for the current family and for
 * each histogram. Checks that need a whole histogram wait until the last line is read. The maps
 * are filled even when something was wrong, so a test should look at the errors before it relies
 * on the values.
 */
#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {

// A strict reader of the Prometheus text exposition format (0.0.4): every line must be a HELP
// or TYPE comment or a sample of the grammar; each family has one TYPE line before its samples,
// and its samples are not interleaved with another family's; histograms carry ascending "le"
// buckets with cumulative counts, a "+Inf" bucket equal to _count, and a _sum.
struct Exposition {
    std::vector<std::string> errors;           // empty when it parsed
    std::map<std::string, std::string> types;  // family -> type
    std::map<std::string, std::string> helps;  // family -> HELP text
    // The label text is part of the key unchanged, so order counts: a{x="1",y="2"} and
    // a{y="2",x="1"} are two series.
    std::map<std::string, double> samples;     // "name{labels as sent}" -> value

    // Needs the series spelled exactly as it was sent; nullopt tells a missing series from one
    // whose value is 0.
    std::optional<double> Value(const std::string& series) const {
        auto it = samples.find(series);
        return it == samples.end() ? std::nullopt : std::optional<double>(it->second);
    }
};

// Serves both sample values and "le" bounds. The regex stands guard before std::stod, which by
// itself would read "12abc" as 12 and also take hexadecimal.
inline std::optional<double> ParseSampleValue(const std::string& text) {
    if (text == "+Inf" || text == "Inf") {
        return INFINITY;
    }
    if (text == "-Inf") {
        return -INFINITY;
    }
    if (text == "NaN") {
        return NAN;
    }
    static const std::regex number(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
    if (!std::regex_match(text, number)) {
        return std::nullopt;
    }
    return std::stod(text);
}

inline Exposition ParseExposition(const std::string& text) {
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    static const std::regex type(
        R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    // Group 1 is the name, 3 the labels without their braces, 4 the value. The optional timestamp
    // at the end is matched but not kept.
    static const std::regex sampleLine(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*)\})? ([^ ]+)( -?\d+)?)");
    static const std::regex label(R"~(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")~");
    Exposition out;
    if (text.empty() || text.back() != '\n') {
        out.errors.push_back("the text does not end with a line feed");
    }
    std::set<std::string> closed;  // families whose samples have ended
    std::string current;
    struct HistogramState {
        // Starting below every finite bound lets the first bucket pass the ascending check,
        // whatever its bound.
        double lastLe = -INFINITY;
        double lastCount = 0;
        std::optional<double> inf, count;
        bool sum = false;
    };
    std::map<std::string, HistogramState> histograms;
    // Maps a sample name to its family: with wait declared as a histogram, wait_bucket, wait_sum
    // and wait_count all give "wait". A suffix is cut only for a declared histogram, so a counter
    // named jobs_count stays a family of its own.
    auto familyOf = [&](const std::string& name) {
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s(suffix);
            if (name.size() > s.size() && name.ends_with(s)) {
                const std::string base = name.substr(0, name.size() - s.size());
                if (out.types.count(base) && out.types[base] == "histogram") {
                    return base;
                }
            }
        }
        return name;
    };
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::smatch m;
        if (line.empty()) {
            continue;
        }
        if (line.starts_with("# HELP ")) {
            if (!std::regex_match(line, m, help)) {
                // emplace keeps the first HELP text when a second one arrives; a repeated TYPE
                // below replaces the earlier type instead.
                out.errors.push_back(where + "bad HELP");
            } else if (!out.helps.emplace(m[1], m[2]).second) {
                out.errors.push_back(where + "second HELP for " + std::string(m[1]));
            }
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            if (!std::regex_match(line, m, type)) {
                out.errors.push_back(where + "bad TYPE");
                continue;
            }
            if (out.types.count(m[1])) {
                out.errors.push_back(where + "second TYPE for " + std::string(m[1]));
            }
            out.types[m[1]] = m[2];
            continue;
        }
        // Other comments are legal in the format and carry nothing to check.
        if (line.starts_with("#")) {
            continue;
        }
        if (!std::regex_match(line, m, sampleLine)) {
            out.errors.push_back(where + "not a sample: " + line);
            continue;
        }
        const std::string name = m[1];
        const std::string labels = m[3];
        auto value = ParseSampleValue(m[4]);
        if (!value) {
            out.errors.push_back(where + "bad value " + std::string(m[4]));
            continue;
        }
        const std::string family = familyOf(name);
        if (!out.types.count(family)) {
            out.errors.push_back(where + "sample before its TYPE: " + name);
        }
        // A change of family closes the previous one for good. For samples of a, b, a, the third
        // line finds a already closed and is reported. HELP and TYPE lines do not take part in
        // this.
        if (family != current) {
            if (closed.count(family)) {
                out.errors.push_back(where + "samples of " + family + " interleaved");
            }
            if (!current.empty()) {
                closed.insert(current);
            }
            current = family;
        }
        // A sample with empty braces gets the same key as one without braces, so the two count as
        // a repeat.
        const std::string series = labels.empty() ? name : name + "{" + labels + "}";
        if (out.samples.count(series)) {
            out.errors.push_back(where + "repeated series " + series);
        }
        out.samples[series] = *value;
        if (out.types[family] != "histogram") {
            continue;
        }
        auto& h = histograms[family];
        if (name == family + "_bucket") {
            std::optional<double> le;
            // Walking whole name="value" pairs finds "le" at any position and is not misled by the
            // same text inside another label's value.
            for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end;
                 ++it) {
                if ((*it)[1] == "le") {
                    le = ParseSampleValue((*it)[2]);
                }
            }
            // Bounds must strictly rise, while counts may stay level: after le 0.1 with 3, le 0.5
            // with 3 passes, but le 1 with 2 fails. A missing or unreadable bound is reported here
            // too.
            if (!le || *le <= h.lastLe || *value < h.lastCount) {
                out.errors.push_back(where + "buckets not ascending and cumulative");
                continue;
            }
            h.lastLe = *le;
            h.lastCount = *value;
            // Only +Inf gets this far, since -Inf is not above the starting lastLe and was
            // rejected by the check before.
            if (std::isinf(*le)) {
                h.inf = *value;
            }
        } else if (name == family + "_sum") {
            h.sum = true;
        } else if (name == family + "_count") {
            h.count = *value;
        }
    }
    // Checked at the end because the +Inf bucket, _count and _sum are accepted in any order. A
    // histogram declared without samples has no state here and passes.
    for (const auto& [family, h] : histograms) {
        if (!h.inf || !h.count || *h.inf != *h.count || !h.sum) {
            out.errors.push_back(family + ": no +Inf bucket equal to _count, or no _sum");
        }
    }
    return out;
}

}  // namespace tavrel::testing

#include "models/test_case.hpp"

#include <vector>

namespace tavrel::models {
namespace {

bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The lines of `text` ('\n' ends each), each without its trailing white space, and without the
// empty lines at the end.
std::vector<std::string_view> significantLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && isLineSpace(line.back())) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

}  // namespace

bool OutputsMatch(std::string_view actual, std::string_view expected) {
    return significantLines(actual) == significantLines(expected);
}

}  // namespace tavrel::models

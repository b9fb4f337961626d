#pragma once

// The body of a plain submit, for tests and benches that post programs of their own.

#include <string>

#include "models/json_writer.hpp"

namespace tavrel::testing {

inline std::string SubmitBody(const std::string& language, const std::string& code,
                              const std::string& input) {
    std::string body = R"({"language":)";
    models::AppendJSONString(body, language);
    body += R"(,"code":)";
    models::AppendJSONString(body, code);
    body += R"(,"input":)";
    models::AppendJSONString(body, input);
    return body + "}";
}

}  // namespace tavrel::testing

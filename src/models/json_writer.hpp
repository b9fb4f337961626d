#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "models/timestamp.hpp"
#include "models/ws_message.hpp"

namespace tavrel::models {

// Every EncodeJSON returns one compact JSON text followed by a single line feed: members in
// declaration order with empty optional fields left out, text escaped as the wire requires
// (\u003c \u003e \u0026 \u2028 \u2029, \u00xx for other control bytes, one \ufffd per byte of
// invalid UTF-8), timestamps as RFC 3339 with fraction. None of them fails.
std::string EncodeJSON(const CodeSubmission& submission);
std::string EncodeJSON(const SubmissionResponse& response);
// A request's limits as the record writes them: {"timeSeconds":1,"memory":"64m"}, no line end.
std::string EncodeJSON(const RunLimits& limits);
std::string EncodeJSON(const WebSocketMessage& message);
// Members in ascending byte order of the keys.
std::string EncodeJSON(const std::map<std::string, std::string>& members);
std::string EncodeJSON(const std::vector<std::map<std::string, std::string>>& list);

// Appends `text` as a quoted JSON string with the escapes above.
void AppendJSONString(std::string& out, std::string_view text);

// Appends the shortest text that reads back as `value`: plain notation when the magnitude is zero
// or within [1e-6, 1e21), otherwise d[.ddd]e-N / d[.ddd]e+NN. Non-finite values, which JSON cannot
// carry, are written as null.
void AppendJSONNumber(std::string& out, double value);

}  // namespace tavrel::models

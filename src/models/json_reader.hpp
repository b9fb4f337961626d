#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/ws_message.hpp"
#include "utils/result.hpp"

namespace tavrel::models {

// Decodes a submit request body. Only the first JSON value is read; whatever follows a complete
// value is ignored. The value must be an object or null (null gives an empty record). Keys match
// fields exactly or, failing that, without regard to ASCII letter case; a later member wins, also
// over another spelling of the same key; null leaves a field as it was; other keys are ignored.
// Errors: empty or malformed JSON, a top-level value of another kind, a member of the wrong JSON
// type, an executionTime beyond the double range, a timestamp that is not RFC 3339 text.
// closeInput and tty are JSON booleans; ttyCols and ttyRows are integers from 1 to
// kMaxTtySide (a number with a fraction or an exponent is not one); the measured members of a
// result (exitCode, cpuTime, peakMemory) are not read. Invalid UTF-8 and lone surrogate escapes in
// strings become U+FFFD. args is a list of at most kMaxArgs strings of at most kMaxArgBytes bytes
// each (counted after that replacement), none holding a NUL character. "limits" is an object
// (null: none) of timeSeconds (a number > 0), memory (a string), outputBytes and processes
// (integers > 0), its keys matched like the record's, null leaving a member unset; any other
// member, or a value of another type or sign, is an error whose message starts with "limits" and
// is meant for the client ("limits.processes must be an integer greater than 0"). "files" is a
// list (null: none) of at most kMaxFiles objects, each of exactly a "name" and a "content" string
// (keys matched like the record's; null leaves one unset), each name a relative path of at most
// kMaxFileNameComponents components joined by '/' and kMaxFileNameBytes bytes in all, each
// component of ASCII letters, digits, '.', '_' and '-' but not "." or "..", no name twice and none
// inside another's; what breaks this is an error whose message starts with "files" and is meant
// for the client ("files[2].name must be a relative path of letters, digits, '.', '_' and '-'").
// callbackUrl is a string, its form left to the caller.
Result<CodeSubmission> DecodeCodeSubmission(std::string_view body);

// A submit body read once for its record and its test cases.
struct SubmitRequest {
    CodeSubmission Record{};  // with TestCases as DecodeTestCases reads them
    // Why the testCases member cannot be read (as DecodeTestCases words it) when the record can;
    // the record then has no TestCases. The caller refuses it after the record's own checks.
    std::optional<Error> TestCasesError{};
};

// DecodeCodeSubmission and DecodeTestCases(body, maxTestCases) in one pass over the body: the
// same record or error, and the same cases or error, as the two give.
Result<SubmitRequest> DecodeSubmitRequest(std::string_view body, std::size_t maxTestCases);

// Limits as EncodeJSON(RunLimits) writes them, read as the submit's "limits" member.
Result<RunLimits> DecodeRunLimits(std::string_view text);

// True when `error`, from DecodeCodeSubmission, refuses the args member: its text names the
// member and its bound, for the client.
bool RefusesArgs(const Error& error);

// The same for the files member.
bool RefusesFiles(const Error& error);

// The items of a JSON list, each as its text (white space around it left out), for a decoder of
// its own. The body must be one valid JSON list of at most `maxItems` items, white space alone
// around it; it is read once, and not past the first item beyond the bound. Each item is then
// exactly one JSON value. Errors: not valid JSON, not a list, text after it, too many items.
Result<std::vector<std::string_view>> SplitJSONList(std::string_view body, std::size_t maxItems);

// Decodes a terminal's message as {"type":...,"content":...}. Accepted only when the message is
// exactly one JSON value (white space may follow), an object or null, whose "type" and "content"
// are each absent, null or a string; keys match as in DecodeCodeSubmission, other members are
// ignored. The caller feeds the raw message when this fails.
Result<ClientInput> DecodeClientInput(std::string_view message);

// The "type" of a terminal's message alone, read as DecodeClientInput reads it but whatever the
// other members hold; empty when absent or null.
Result<std::string> DecodeMessageType(std::string_view message);

// Decodes {"type":"resize","cols":C,"rows":R}, read as DecodeClientInput reads a message: both
// sizes present, integers from 1 to kMaxTtySide. The error names what was wrong.
Result<TerminalSize> DecodeResize(std::string_view message);

// `body` as every decoder of this folder reads it: each lone UTF-16 surrogate escape, which
// Boost.JSON refuses, rewritten to \ufffd; for a decoder of a member of its own.
std::string WithoutLoneSurrogates(std::string_view body);

}  // namespace tavrel::models

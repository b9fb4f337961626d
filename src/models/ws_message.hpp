#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/test_case.hpp"
#include "models/timestamp.hpp"

namespace tavrel::models {

// The only values CodeSubmission::Status holds once a submission is accepted.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

// Envelope types of the messages pushed to terminals.
inline constexpr std::string_view kMessageTypeStatus = "status";
inline constexpr std::string_view kMessageTypeOutput = "output";
inline constexpr std::string_view kMessageTypeError = "error";
inline constexpr std::string_view kMessageTypeSystem = "system";
inline constexpr std::string_view kMessageTypeCase = "case";

// A terminal's size when a submit names none, and the bounds of each side.
inline constexpr std::int64_t kDefaultTtyCols = 80;
inline constexpr std::int64_t kDefaultTtyRows = 24;
inline constexpr std::int64_t kMaxTtySide = 1000;

// The bounds of a submit's command-line arguments: how many, and the bytes of each.
inline constexpr std::size_t kMaxArgs = 64;
inline constexpr std::size_t kMaxArgBytes = 4096;

// The bounds of a submit's files: how many, and the bytes and '/'-separated components of a name.
inline constexpr std::size_t kMaxFiles = 100;
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxFileNameComponents = 8;

// A file of the request, written at Name (a relative path) beside the main source file.
struct SourceFile {
    std::string Name{};
    std::string Content{};

    friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

// Bounds a request sets on its own run, each absent where the request leaves the language's.
// The decoder checks only their JSON types and signs; the language and the operator's maxima
// decide whether a value is allowed.
struct RunLimits {
    std::optional<double> TimeSeconds{};        // > 0
    std::optional<std::string> Memory{};        // a size as the engine writes it, e.g. "128m"
    std::optional<std::int64_t> OutputBytes{};  // > 0
    std::optional<std::int64_t> Processes{};    // > 0

    friend bool operator==(const RunLimits&, const RunLimits&) = default;
};

// The submission record. A plain value: whoever shares one guards it.
// Fields are in the order of their JSON members; every member has an initializer so that
// designated initializers may name only some of them.
struct CodeSubmission {
    std::string ID{};
    std::string Code{};
    std::string Language{};
    std::string Input{};  // omitted from JSON when empty
    // The program's command-line arguments, after the row's run command; omitted from JSON when
    // the request had none (absent, not empty).
    std::optional<std::vector<std::string>> Args{};
    std::string Status{};
    Timestamp QueuedAt{};
    Timestamp StartedAt{};    // always written, the zero timestamp until set
    Timestamp CompletedAt{};  // always written, the zero timestamp until set
    std::string Output{};
    std::string Memory{};        // omitted from JSON when empty
    std::string CPU{};           // omitted from JSON when empty
    double ExecutionTime = 0.0;  // seconds; omitted from JSON when zero
    // What the run step ended with and used, each omitted from JSON when unknown. Measured by
    // the service, never taken from a request.
    std::optional<std::int64_t> ExitCode{};
    std::optional<double> CPUTime{};           // seconds
    std::optional<std::int64_t> PeakMemory{};  // bytes
    // The request's own limits, written back as it gave them; absent (and not written) when the
    // request had none.
    std::optional<RunLimits> Limits{};
    // Standard input is closed once the initial input is written. Read from a request, never
    // written to JSON.
    bool CloseInput = false;
    // The run step runs on a pseudo-terminal of TtyCols x TtyRows (each 1..1000): one output
    // stream, the terminal's echo and line ends. Read from a request, never written to JSON.
    bool Tty = false;
    std::int64_t TtyCols = kDefaultTtyCols;
    std::int64_t TtyRows = kDefaultTtyRows;
    // Files written beside the source, in the request's order. Read from a request, never
    // written to JSON: a result does not echo them.
    std::vector<SourceFile> Files{};
    // Where the result is POSTed once the submission reaches its final status; empty for
    // nowhere. Read from a request, never written to JSON.
    std::string CallbackUrl{};
    // The request's test cases: the program runs once per case; absent when it had none. Read
    // from a request (DecodeTestCases), never written to JSON.
    std::optional<std::vector<TestCase>> TestCases{};
    // One result per case, in order, once the cases have run; written right after peakMemory.
    std::optional<std::vector<TestResult>> TestResults{};

    friend bool operator==(const CodeSubmission&, const CodeSubmission&) = default;
};

// What a run step ended with and used, as CodeSubmission records it.
struct RunFigures {
    std::optional<std::int64_t> ExitCode{};
    std::optional<double> CPUTime{};
    std::optional<std::int64_t> PeakMemory{};
};

// Body of a successful submit reply.
struct SubmissionResponse {
    std::string ID{};
    std::string Status{};
    std::string Message{};

    friend bool operator==(const SubmissionResponse&, const SubmissionResponse&) = default;
};

struct StatusUpdateMessage {
    std::string Status{};
    std::string Memory{};  // omitted from JSON when empty
    std::string CPU{};     // omitted from JSON when empty

    friend bool operator==(const StatusUpdateMessage&, const StatusUpdateMessage&) = default;
};

struct OutputMessage {
    std::string Text{};
    bool IsError = false;

    friend bool operator==(const OutputMessage&, const OutputMessage&) = default;
};

struct ErrorMessage {
    std::string ErrorType{};
    std::string Message{};

    friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

// "content" of an envelope: one of the payload records, or plain text (the "system" message).
using MessageContent =
    std::variant<StatusUpdateMessage, OutputMessage, ErrorMessage, std::string, CaseMessage>;

// The envelope of every message pushed to a terminal connection.
struct WebSocketMessage {
    std::string Type{};
    MessageContent Content{};

    friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

// The message a terminal sends: {"type":"input","content":"..."}.
struct ClientInput {
    std::string Type{};
    std::string Content{};

    friend bool operator==(const ClientInput&, const ClientInput&) = default;
};

// A terminal's new size, from a "resize" message.
struct TerminalSize {
    std::int64_t Cols = 0;
    std::int64_t Rows = 0;

    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// "output" carrying a piece of program output; isError marks standard error and compiler output.
WebSocketMessage NewOutputMessage(std::string content, bool isError);

// "status" carrying the three values.
WebSocketMessage NewStatusMessage(std::string status, std::string memory, std::string cpu);

// "error" carrying a machine-readable kind and a text for people.
WebSocketMessage NewErrorMessage(std::string errorType, std::string message);

// "system" whose content is the plain text `message`.
WebSocketMessage NewSystemMessage(std::string message);

// "case" carrying a test case's place in the list (from 0) and its result's status.
WebSocketMessage NewCaseMessage(std::int64_t index, std::string status);

}  // namespace tavrel::models

#pragma once

#include <cstdint>

#include "models/ws_message.hpp"

namespace tavrel::store {

// What one record costs beyond its texts: the record itself, its map node and its queue slot.
inline constexpr std::uint64_t kRecordOverhead = 512;

// The bytes of a record's test cases, and of their results once they have run.
inline std::uint64_t TestCaseBytes(const models::CodeSubmission& s) {
    std::uint64_t bytes = 0;
    if (s.TestCases) {
        for (const auto& c : *s.TestCases) {
            bytes += sizeof c + c.Input.size() + (c.ExpectedOutput ? c.ExpectedOutput->size() : 0);
        }
    }
    return bytes;
}
inline std::uint64_t TestResultBytes(const models::CodeSubmission& s) {
    std::uint64_t bytes = 0;
    if (s.TestResults) {
        for (const auto& r : *s.TestResults) {
            bytes += sizeof r + r.Status.size() + r.Output.size();
        }
    }
    return bytes;
}

// The bytes a record counts against the byte budget while queued or running; its output counts
// once it has finished.
inline std::uint64_t LiveBytes(const models::CodeSubmission& s) {
    std::uint64_t args = 0;
    if (s.Args) {
        for (const auto& arg : *s.Args) {
            args += arg.size() + sizeof arg;
        }
    }
    std::uint64_t files = 0;
    for (const auto& file : s.Files) {
        files += file.Name.size() + file.Content.size() + sizeof file;
    }
    return kRecordOverhead + s.ID.size() + s.Language.size() + s.Code.size() + s.Input.size() +
           s.Memory.size() + s.CallbackUrl.size() + args + files + TestCaseBytes(s);
}

inline std::uint64_t FinishedBytes(const models::CodeSubmission& s) {
    return LiveBytes(s) + s.Output.size() + s.Status.size() + TestResultBytes(s);
}

}  // namespace tavrel::store

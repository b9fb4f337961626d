#pragma once

#include <cstdint>

#include "models/ws_message.hpp"

namespace tavrel::store {

// What one record costs beyond its texts: the record itself, its map node and its queue slot.
inline constexpr std::uint64_t kRecordOverhead = 512;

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
           s.Memory.size() + s.CallbackUrl.size() + args + files;
}

inline std::uint64_t FinishedBytes(const models::CodeSubmission& s) {
    return LiveBytes(s) + s.Output.size() + s.Status.size();
}

}  // namespace tavrel::store

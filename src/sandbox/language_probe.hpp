#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "utils/result.hpp"

namespace tavrel::sandbox {

// The version a row shows when its probe gave none: never a guess.
inline constexpr std::string_view kVersionProbeFailed = "unknown (version probe failed)";

// The images among `images` (as spelled there) that the engine says it does not have, asked with
// one "docker image inspect", or one per image when the engine's answer to all of them together
// cannot be read; 30 s in all. An error, naming the image and the engine's line where there is
// one, when the engine does not answer or answers something else than which of them it has.
Result<std::set<std::string>> MissingImages(const std::vector<std::string>& images);

// Bounds on the version probes of a start-up.
struct ProbeLimits {
    std::size_t atOnce = 8;                                    // probes running at once
    std::chrono::nanoseconds each{std::chrono::seconds(20)};   // one probe; killed past it
    std::chrono::nanoseconds total{std::chrono::seconds(60)};  // all of them
    // The removal of the containers of probes killed at their bound, all at once after them.
    std::chrono::nanoseconds removal{std::chrono::seconds(10)};
};

// Sets each row's Version from its probe. Each distinct (image, run flags, probe command) runs
// once, in "docker run --rm --network=none" with the row's memory limit, one CPU, the run step's
// process bound, no log copy, no pull, SandboxFlags and the row's RunFlags; its standard output and
// error together are matched with the row's pattern, and the first group takes the place of
// "{version}" in the row's text. A probe that fails to start, exits with a failure, takes longer
// than `each` (its container is then removed), does not match, or does not start before `total` has
// passed gives kVersionProbeFailed; each such probe is logged with why. Returns within total +
// removal (containers whose removal did not end in time are logged, and the next start-up
// removes them).
void ProbeVersions(config::LanguageRows& rows, const ProbeLimits& limits = {});

// The service's table from a file's rows, in their order: rows whose image the engine does not
// have are left out, each with a log line naming the row and the image, and the rest are
// probed (ProbeVersions). When the engine does not answer, every row is kept and none is probed:
// each shows kVersionProbeFailed. Returns within 30 s (MissingImages) + total + removal: 100 s
// with the default limits.
config::LanguageRows PrepareLanguages(config::LanguageRows rows, const ProbeLimits& limits = {});

}  // namespace tavrel::sandbox

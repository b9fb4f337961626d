#pragma once

#include <string>
#include <vector>

#include "utils/result.hpp"

namespace tavrel::utils {

// Runs `argv` (argv[0] looked up on PATH, no shell) with standard input, output and error on
// /dev/null, waits for it without a time limit, and succeeds on exit status 0. The error text
// names why it failed: "exec: \"docker\": executable file not found in $PATH", "exit status 1".
Result<void> RunQuietly(const std::vector<std::string>& argv);

// True when `docker --version` succeeds; otherwise logs why and returns false.
bool DockerAvailable();

}  // namespace tavrel::utils

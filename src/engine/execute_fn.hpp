#pragma once

#include <functional>

#include "config/config.hpp"
#include "engine/execution_host.hpp"
#include "sandbox/sandbox.hpp"
#include "store/submission.hpp"

namespace tavrel::engine {

using sandbox::Aftercare;

// Runs one taken submission to its end (executeCode in the service; tests put fakes here) and
// returns what is left to clean up, which the worker runs once the terminals have heard the end.
using ExecuteFn =
    std::function<Aftercare(const config::Config&, store::Submission&, ExecutionHost&)>;

}  // namespace tavrel::engine

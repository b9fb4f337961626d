#include "sandbox/docker_probe.hpp"

#include <chrono>

#include "sandbox/process.hpp"
#include "utils/logger.hpp"

namespace tavrel::sandbox {

bool DockerAvailable() {
    // The client alone answers this; the limit only guards against one that hangs.
    auto probed = RunCombined({"docker", "--version"}, 4096, std::chrono::seconds(30));
    if (!probed.Status()) {
        LOG_INFO("Docker not available: {}", probed.Status().error().message);
        return false;
    }
    return true;
}

}  // namespace tavrel::sandbox

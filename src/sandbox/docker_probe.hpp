#pragma once

namespace tavrel::sandbox {

// True when `docker --version` succeeds; otherwise logs why and returns false.
bool DockerAvailable();

}  // namespace tavrel::sandbox

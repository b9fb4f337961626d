#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tavrel::testing {

// A temporary directory of the test's own, set as TMPDIR while it lives, so that the workspaces
// a test leaves (and the containers that mount them) are told apart from other tests' even when
// tests run side by side. Removed with its content at the end.
class PrivateTmpDir {
  public:
    explicit PrivateTmpDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr || setenv("TMPDIR", pattern.c_str(), 1) != 0) {
            throw std::runtime_error("cannot make a private TMPDIR");
        }
        path_ = pattern;
    }
    ~PrivateTmpDir() {
        unsetenv("TMPDIR");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateTmpDir(const PrivateTmpDir&) = delete;
    PrivateTmpDir& operator=(const PrivateTmpDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace tavrel::testing

#pragma once

#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel::executor {

// One submission's private directory, mounted at /code in each of its containers. Removed with
// everything in it when the owner goes; a failed removal is ignored.
class Workspace {
  public:
    // Creates "<language>-code-<id>-<random>" directly inside the temporary directory ($TMPDIR,
    // else /tmp), accessible to the service's user only. The name must stay one path segment and
    // keep the "-v path:/code" argument unambiguous, so a name with '/', ':' or NUL is refused.
    static Result<Workspace> Create(std::string_view language, std::string_view id);

    Workspace(Workspace&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    Workspace& operator=(Workspace&&) = delete;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace();

    // The directory's full path.
    const std::string& Path() const { return path_; }

    // The system's temporary directory as Go's os.TempDir gives it.
    static std::string TempDirectory();

  private:
    explicit Workspace(std::string path) : path_(std::move(path)) {}

    std::string path_;
};

}  // namespace tavrel::executor

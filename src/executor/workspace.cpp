/*
 * Turns a language and an id into a freshly made directory owned by one object: Create refuses
 * unusable names before it touches the disk, and the destructor deletes whatever path the object
 * still holds.
 */
#include "executor/workspace.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "executor/process.hpp"

namespace tavrel::executor {

std::string Workspace::TempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir == nullptr || *dir == '\0' ? std::string{"/tmp"} : std::string{dir};
}

Result<Workspace> Workspace::Create(std::string_view language, std::string_view id) {
    std::string pattern;
    pattern.append(language).append("-code-").append(id).append("-");
    if (pattern.find('/') != std::string::npos) {
        return Error{"mkdirtemp " + pattern + ": pattern contains path separator"};
    }
    // Docker splits -v at ':', so a colon would let the name choose the mount target.
    if (pattern.find(':') != std::string::npos) {
        return Error{"mkdirtemp " + pattern + ": pattern contains ':'"};
    }
    // mkdtemp reads a C string, so a NUL would cut the template off before its X's.
    if (pattern.find('\0') != std::string::npos) {
        return Error{"mkdirtemp " + pattern + ": invalid argument"};
    }
    std::string dir = TempDirectory();
    if (dir.find(':') != std::string::npos) {
        return Error{"mkdirtemp " + dir + ": temporary directory contains ':'"};
    }
    // With TMPDIR=/var/tmp/, language go and id 42 this gives /var/tmp/go-code-42-XXXXXX.
    std::string path = dir + (dir.ends_with('/') ? "" : "/") + pattern + "XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable copy.
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    // mkdtemp makes it 0700 and picks a suffix no other directory has.
    if (::mkdtemp(buffer.data()) == nullptr) {
        return Error{"mkdir " + path + ": " + SystemErrorText(errno)};
    }
    // Moving from a Workspace clears the source's path, so no temporary deletes the new directory.
    return Workspace(std::string(buffer.data()));
}

Workspace::~Workspace() {
    // A moved-from object has an empty path and removes nothing.
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace tavrel::executor

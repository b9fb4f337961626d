#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel::http {

// The regular files of one directory tree, read into memory once, for serving a built page.
// Only plain files inside the tree are taken: symbolic links (to files or directories), devices
// and names starting with "." are skipped, so no lookup can reach outside it, and nothing is
// read from disk while serving.
class StaticFiles {
  public:
    struct File {
        std::string contentType;
        std::string body;
    };

    struct Limits {
        std::size_t maxFileBytes = 16u << 20;
        std::size_t maxTotalBytes = 64u << 20;
        std::size_t maxFiles = 1000;
    };

    // Reads every file under `directory`. An error when the directory cannot be read, holds no
    // "index.html", or passes one of `limits`.
    static Result<StaticFiles> Load(const std::filesystem::path& directory, Limits limits);
    static Result<StaticFiles> Load(const std::filesystem::path& directory) {
        return Load(directory, Limits{});
    }

    // The file at `relativePath` ("a/b.js"); "" or a path ending in "/" names that folder's
    // "index.html". Null when there is no such file.
    const File* Find(std::string_view relativePath) const;

    std::size_t fileCount() const { return files_.size(); }
    std::size_t totalBytes() const { return totalBytes_; }

  private:
    std::map<std::string, File, std::less<>> files_;
    std::size_t totalBytes_ = 0;
};

// The Content-Type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace tavrel::http

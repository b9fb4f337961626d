/*
 * Reads a directory tree into memory once and then answers lookups from that copy. Load resolves
 * the root, walks it, passes each accepted file through readBounded and stores the body with its
 * content type under a path relative to the root. Any failure or exceeded limit abandons the whole
 * load, so a caller gets a complete set or an error. Find then needs only the map.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tavrel::http {
namespace {

namespace fs = std::filesystem;

// Call straight after the failing system call, since a later call may overwrite errno.
std::string errnoText(const fs::path& path) {
    return path.string() + ": " + std::strerror(errno);
}

// Opens without following a final symbolic link, so a link swapped in after the directory scan
// is refused too, and reads at most `limit` bytes.
Result<std::string> readBounded(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Error{errnoText(path)};
    }
    // Closes the descriptor on every return below; error texts are built before it runs, so
    // close() cannot disturb their errno.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return Error{errnoText(path)};
    }
    if (!S_ISREG(info.st_mode)) {
        return Error{path.string() + ": not a regular file"};
    }
    // Refuses an oversized file before reading any of it.
    if (static_cast<std::size_t>(info.st_size) > limit) {
        return Error{path.string() + ": larger than " + std::to_string(limit) + " bytes"};
    }
    std::string body;
    std::array<char, 64 * 1024> chunk{};
    while (true) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error{errnoText(path)};
        }
        if (got == 0) {
            return body;
        }
        // The file may have grown since fstat, so the limit is checked again before each append; a
        // body of exactly `limit` bytes still passes.
        if (body.size() + static_cast<std::size_t>(got) > limit) {
            return Error{path.string() + ": larger than " + std::to_string(limit) + " bytes"};
        }
        body.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

bool hidden(const fs::path& name) {
    const std::string text = name.filename().string();
    return !text.empty() && text.front() == '.';
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
    };
    for (const auto& [extension, type] : kTypes) {
        // The leading dot keeps "a.mjs" from matching ".js", and "app.js.map" matches only ".map".
        // Matching is case-sensitive, so "A.JS" gets the fallback.
        if (name.size() > extension.size() && name.ends_with(extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

Result<StaticFiles> StaticFiles::Load(const fs::path& directory, Limits limits) {
    std::error_code ec;
    // The root itself may be a link (an installed build pointing at its files); what lies
    // below it may not.
    const fs::path root = fs::canonical(directory, ec);
    if (ec) {
        return Error{directory.string() + ": " + ec.message()};
    }
    if (!fs::is_directory(root, ec)) {
        return Error{directory.string() + ": not a directory"};
    }
    StaticFiles files;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    // Errors from opening, reading a status or advancing all end the loop through `ec` and are
    // reported after it.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) {
            break;
        }
        if (hidden(entry.path())) {
            if (fs::is_directory(status)) {
                // Without this the walk would still descend, and files with ordinary names inside
                // a hidden folder would be loaded.
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!fs::is_regular_file(status)) {
            continue;  // links, devices, sockets; directories are walked by the iterator
        }
        // Checked before reading: with a limit of 1000, the 1001st file fails the load.
        if (files.files_.size() == limits.maxFiles) {
            return Error{directory.string() + ": more than " + std::to_string(limits.maxFiles) +
                         " files"};
        }
        auto body = readBounded(entry.path(), limits.maxFileBytes);
        if (!body) {
            return body.error();
        }
        // Counted after the read, so memory can briefly pass the total by up to one file: 64 MiB
        // plus 16 MiB with the defaults.
        files.totalBytes_ += body.value().size();
        if (files.totalBytes_ > limits.maxTotalBytes) {
            return Error{directory.string() + ": more than " +
                         std::to_string(limits.maxTotalBytes) + " bytes in all"};
        }
        // Keys use forward slashes and no leading one, such as "assets/app.js", the form Find
        // looks up.
        std::string name = entry.path().lexically_relative(root).generic_string();
        std::string type(ContentTypeFor(name));
        files.files_.emplace(std::move(name), File{std::move(type), std::move(body).value()});
    }
    if (ec) {
        return Error{directory.string() + ": " + ec.message()};
    }
    if (files.Find("") == nullptr) {
        return Error{directory.string() + ": no index.html"};
    }
    return files;
}

// Compares whole keys without normalizing: "docs/" finds "docs/index.html", but "docs" or "/a.js"
// finds nothing. The pointer refers into files_, so it must not outlive that entry.
const StaticFiles::File* StaticFiles::Find(std::string_view relativePath) const {
    std::string name(relativePath);
    if (name.empty() || name.back() == '/') {
        name.append("index.html");
    }
    auto found = files_.find(name);
    return found == files_.end() ? nullptr : &found->second;
}

}  // namespace tavrel::http

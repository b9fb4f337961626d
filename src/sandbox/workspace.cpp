#include "sandbox/workspace.hpp"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "sandbox/process.hpp"
#include "utils/hex.hpp"
#include "utils/logger.hpp"

namespace tavrel::sandbox {
namespace {

constexpr std::string_view kOwnerMark = "-tavrel.";
constexpr std::size_t kRandomSuffix = 6;  // mkdtemp's XXXXXX
// A segment's escaped form is kept whole up to this length (a UUID's 36 fit); a longer one is cut
// to its first kReadablePrefix bytes, followed by '~' and the SHA-256 of the text, so that a
// segment takes at most 16 + 1 + 64 bytes and a whole name, with two segments and the owner tag,
// stays inside a file name's 255.
constexpr std::size_t kWholeSegment = 64;
constexpr std::size_t kReadablePrefix = 16;

bool keptAsItIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        length = 0;  // not expected; the segment is then the prefix and '~' alone
    }
    return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Makes `dir` the size-bounded tmpfs of the layout, or, where that is not permitted, a plain
// directory the sandbox user can write.
void prepareCodeDirectory(const std::string& dir) {
    const std::string options = "size=" + std::to_string(kWorkspaceBytes) +
                                ",nr_inodes=" + std::to_string(kWorkspaceInodes) +
                                ",mode=0700,uid=" + std::to_string(kSandboxUid) +
                                ",gid=" + std::to_string(kSandboxGid);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        return;
    }
    const int err = errno;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        LOG_INFO(
            "Workspaces are not size-bounded: mount tmpfs on {}: {} (the service needs "
            "CAP_SYS_ADMIN for the {}-byte bound)",
            dir, SystemErrorText(err), kWorkspaceBytes);
    }
    // Handed to the sandbox user where chown is permitted, else open to all: the root above is
    // private to the service's user, so no local user can reach it either way.
    if (::chown(dir.c_str(), kSandboxUid, kSandboxGid) != 0) {
        (void)::chmod(dir.c_str(), 0777);
    }
}

}  // namespace

std::string Workspace::NameSegment(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsItIs(byte)) {
            escaped.push_back(c);
        } else {
            escaped.push_back('%');
            utils::AppendHexByte(escaped, byte, utils::HexCase::kUpper);
        }
        if (escaped.size() > kWholeSegment) {
            break;  // cut below anyway: the rest of a long text is not escaped for nothing
        }
    }
    if (escaped.size() <= kWholeSegment) {
        return escaped;
    }
    escaped.resize(kReadablePrefix);
    return escaped + "~" + sha256Hex(text);
}

std::string Workspace::TempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir == nullptr || *dir == '\0' ? std::string{"/tmp"} : std::string{dir};
}

Result<Workspace> Workspace::Create(std::string_view language, std::string_view id) {
    std::string pattern;
    pattern.append(NameSegment(language)).append("-code-").append(NameSegment(id)).append("-");
    std::string dir = TempDirectory();
    if (dir.find(':') != std::string::npos) {
        return Error{"temporary directory " + dir + " contains ':', which a mount cannot name"};
    }
    const auto& owner = ThisProcess();
    if (!owner) {
        return owner.error();
    }
    std::string path = dir + (dir.ends_with('/') ? "" : "/") + pattern +
                       std::string(kOwnerMark.substr(1)) + owner.value().Tag() + ".XXXXXX";
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    // mkdtemp makes it 0700 and picks a suffix no other directory has.
    if (::mkdtemp(buffer.data()) == nullptr) {
        return Error{"mkdir " + path + ": " + SystemErrorText(errno)};
    }
    Workspace workspace(std::string(buffer.data()), std::string(buffer.data()) + "/code");
    if (::mkdir(workspace.path_.c_str(), 0700) != 0) {
        return Error{"mkdir " + workspace.path_ + ": " + SystemErrorText(errno)};
    }
    const std::string channels = workspace.Channels();
    // chmod: mkdir's mode is cut by the umask, and the sandbox user must reach the pipes.
    if (::mkdir(channels.c_str(), 0755) != 0 || ::chmod(channels.c_str(), 0755) != 0) {
        return Error{"mkdir " + channels + ": " + SystemErrorText(errno)};
    }
    prepareCodeDirectory(workspace.path_);
    return workspace;
}

std::optional<Owner> Workspace::OwnerOf(std::string_view name) {
    const auto mark = name.rfind(kOwnerMark);
    if (mark == std::string_view::npos || name.substr(0, mark).find("-code-") == name.npos) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(mark + kOwnerMark.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || rest.size() - dot - 1 != kRandomSuffix) {
        return std::nullopt;
    }
    return Owner::FromTag(rest.substr(0, dot));
}

Result<void> Workspace::Remove(const std::string& root) {
    const std::string code = root + "/code";
    struct stat outer {};
    struct stat inner {};
    const bool mounted = ::lstat(root.c_str(), &outer) == 0 && ::lstat(code.c_str(), &inner) == 0 &&
                         outer.st_dev != inner.st_dev;
    // Detached, so that a container still holding it cannot keep the entry alive.
    if (mounted && ::umount2(code.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
        LOG_INFO("Failed to unmount workspace {}: {}", code, SystemErrorText(errno));
    }
    std::error_code error;
    std::filesystem::remove_all(root, error);
    if (error) {
        return Error{"remove " + root + ": " + error.message()};
    }
    return {};
}

Workspace::~Workspace() {
    if (!root_.empty()) {
        (void)Remove(root_);
    }
}

}  // namespace tavrel::sandbox

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/owner.hpp"
#include "utils/result.hpp"

namespace tavrel::sandbox {

// Where the run step sees Workspace::Channels(): a warm run's pipes, outside the program's /code
// and read-only, so that a program can neither see them among its files nor make new ones. A cold
// run has the same (empty) mount, so that both see the same file tree.
inline constexpr std::string_view kChannelMount = "/run/tavrel";

// The most a submission's programs can store in its workspace ("/code"): 64 MiB, source file and
// compile products included. Past it a write fails with "no space left on device".
inline constexpr std::uint64_t kWorkspaceBytes = 64ull << 20;
// The most files and directories the workspace holds.
inline constexpr std::uint64_t kWorkspaceInodes = 16384;

// The user and group every container of a submission runs as ("nobody" in common images, and a
// number that needs no entry in the image's /etc/passwd).
inline constexpr unsigned kSandboxUid = 65534;
inline constexpr unsigned kSandboxGid = 65534;

// One submission's private directory, mounted at /code in each of its containers. Removed with
// everything in it when the owner goes; a failed removal is ignored.
//
// Layout: Root() is a directory of the service's user only (mode 0700), Channels() = Root()/run
// is an empty directory of the service's user (mode 0755), mounted read-only in the run step for
// the pipes of a warm run, and Path() = Root()/code is a tmpfs of kWorkspaceBytes owned by
// kSandboxUid (mode 0700), so the programs can write it and no other local user can reach it. Where
// the tmpfs cannot be mounted (no CAP_SYS_ADMIN), Path() is a plain directory on the temporary
// directory's file system, without the size bound, and a log line says so.
class Workspace {
  public:
    // Creates "<language>-code-<id>-tavrel.<owner tag>.<random>" directly inside the temporary
    // directory ($TMPDIR, else /tmp), the language and the id written as NameSegment makes them:
    // any id gets a workspace, whatever its bytes and its length.
    static Result<Workspace> Create(std::string_view language, std::string_view id);

    // `text` as a part of a file name that stays one path segment and keeps the "-v path:/code"
    // argument unambiguous: ASCII letters, digits, '.', '_' and '-' as they are (so ordinary ids
    // read as themselves), every other byte as "%XX"; an escaped form longer than 64 bytes is
    // cut to its first 16 and followed by '~' and the text's SHA-256 in hex (81 bytes in all).
    // Two texts never share a segment: escaping is one-to-one and never writes '~', and long
    // texts differ in their digests (a SHA-256 collision is out of reach). The random suffix of
    // Create keeps two workspaces apart in any case.
    static std::string NameSegment(std::string_view text);

    Workspace(Workspace&& other) noexcept
        : root_(std::move(other.root_)), path_(std::move(other.path_)) {
        other.root_.clear();
        other.path_.clear();
    }
    Workspace& operator=(Workspace&&) = delete;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace();

    // The directory mounted at /code, where the source file goes.
    const std::string& Path() const { return path_; }
    // The workspace's own entry in the temporary directory, which holds Path().
    const std::string& Root() const { return root_; }
    // The directory mounted read-only at kChannelMount in the run step.
    std::string Channels() const { return root_ + "/run"; }

    // The system's temporary directory: $TMPDIR when set and not empty, else /tmp.
    static std::string TempDirectory();

    // The owner that a workspace entry's name records; empty for any other name.
    static std::optional<Owner> OwnerOf(std::string_view name);

    // Unmounts Root()/code, if mounted, and removes `root` with everything in it.
    static Result<void> Remove(const std::string& root);

  private:
    Workspace(std::string root, std::string path)
        : root_(std::move(root)), path_(std::move(path)) {}

    std::string root_;
    std::string path_;
};

}  // namespace tavrel::sandbox

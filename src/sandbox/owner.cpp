/*
 * Gives a process an identity that outlasts its pid: boot, pid namespace, pid and start time. Tag
 * writes it as text and FromTag reads it back, accepting only what Tag would write. StateOf then
 * compares such an owner with the present process, looking up the pid in /proc only when boot and
 * namespace agree.
 */
#include "sandbox/owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

#include "sandbox/process.hpp"
#include "utils/hex.hpp"

namespace tavrel::sandbox {
namespace {

// Used both when the boot id is read and when a tag is parsed, so the two must agree on this
// length.
constexpr std::size_t kBootDigits = 8;

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole text must be a number: "12a" fails because parsing stops before the end. Signs are
// refused explicitly, since from_chars takes a minus for signed types.
template <class Int>
std::optional<Int> decimal(std::string_view text) {
    Int value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    return value;
}

// Empty pieces are kept, so "a..b" gives three parts and an empty text gives one. The parts are
// views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

Result<Owner> readThisProcess() {
    const auto bootId = readFile("/proc/sys/kernel/random/boot_id");
    if (!bootId) {
        return Error{"open /proc/sys/kernel/random/boot_id: " + SystemErrorText(errno)};
    }
    Owner self;
    for (char c : *bootId) {
        // Hyphens are skipped, and so is everything after the eighth digit, including the file's
        // trailing newline.
        if (self.boot.size() < kBootDigits && c != '-') {
            self.boot.push_back(c);
        }
    }
    if (self.boot.size() != kBootDigits || !utils::IsLowerHex(self.boot)) {
        return Error{"boot id " + *bootId + ": unexpected form"};
    }
    struct stat ns {};
    if (::stat("/proc/self/ns/pid", &ns) != 0) {
        return Error{"stat /proc/self/ns/pid: " + SystemErrorText(errno)};
    }
    self.pidNamespace = ns.st_ino;
    self.pid = ::getpid();
    const auto start = StartTicksOf(self.pid);
    if (!start) {
        return Error{"read /proc/" + std::to_string(self.pid) + "/stat: no start time"};
    }
    self.startTicks = *start;
    return self;
}

}  // namespace

std::string Owner::Tag() const {
    return boot + "." + std::to_string(pidNamespace) + "." + std::to_string(pid) + "." +
           std::to_string(startTicks);
}

std::optional<Owner> Owner::FromTag(std::string_view tag) {
    const auto parts = split(tag, '.');
    if (parts.size() != 4 || parts[0].size() != kBootDigits || !utils::IsLowerHex(parts[0])) {
        return std::nullopt;
    }
    const auto ns = decimal<std::uint64_t>(parts[1]);
    const auto pid = decimal<std::int64_t>(parts[2]);
    const auto start = decimal<std::uint64_t>(parts[3]);
    if (!ns || !pid || !start || *pid <= 0) {
        return std::nullopt;
    }
    Owner owner{std::string(parts[0]), *ns, *pid, *start};
    // Only the canonical spelling, so that one owner has exactly one tag.
    if (owner.Tag() != tag) {
        // For example, a pid written "007" parses as 7, but Tag() writes "7", so the tag is
        // refused.
        return std::nullopt;
    }
    return owner;
}

std::optional<std::uint64_t> StartTicksOf(std::int64_t pid) {
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return std::nullopt;
    }
    // The command name (field 2) may hold spaces and parentheses; the fields after its closing
    // parenthesis are plain. The start time is field 22, the 20th of those.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    const auto fields = split(std::string_view(*stat).substr(close + 2), ' ');
    if (fields.size() < 20) {
        return std::nullopt;
    }
    // Index 0 is the process state, field 3 of the file, so index 19 is field 22.
    return decimal<std::uint64_t>(fields[19]);
}

const Result<Owner>& ThisProcess() {
    // Initialised once, even when several threads call first together. A failure is kept as well
    // and is not retried.
    static const Result<Owner> self = readThisProcess();
    return self;
}

OwnerState StateOf(const Owner& owner, const Owner& self) {
    // Boot is compared first because pids and namespace inodes mean something only within one
    // boot.
    if (owner.boot != self.boot) {
        return OwnerState::kGone;  // nothing outlives a reboot
    }
    if (owner.pidNamespace != self.pidNamespace) {
        return OwnerState::kUnknown;
    }
    const auto start = StartTicksOf(owner.pid);
    // The pid alone is not enough: if it was reused, the start time differs and the recorded owner
    // is gone.
    return start && *start == owner.startTicks ? OwnerState::kRunning : OwnerState::kGone;
}

}  // namespace tavrel::sandbox

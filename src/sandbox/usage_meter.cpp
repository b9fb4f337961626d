/*
 * Finds the mounted control group hierarchies once, then measures, resets and removes groups under
 * them through plain file and directory calls. For gives a meter with both a memory and a CPU
 * directory, or an empty one. The path that ParentFor builds is what the reading and releasing
 * methods append to a hierarchy's directory. Version 1 can keep memory and CPU in separate
 * hierarchies, so figures come from two directories while removal goes through each recorded
 * mount. A figure that cannot be read is left absent, not set to zero.
 */
#include "sandbox/usage_meter.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "sandbox/process.hpp"
#include "utils/logger.hpp"

namespace tavrel::sandbox {
namespace {

// Under the hierarchy root, one directory for all parents keeps the root tidy.
constexpr std::string_view kParentRoot = "/tavrel/";

// Removes the group `dir` after the groups inside it (a group's own files go with it); true when
// it is gone. A group that holds a process stays: rmdir fails with EBUSY, and that is logged.
bool removeGroupTree(const std::filesystem::path& dir) {
    // If `dir` cannot be opened, the loop has no entries and the rmdir below decides the result.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        // is_directory follows links, so the second test keeps the removal inside this tree.
        if (entry.is_directory(error) && !entry.is_symlink(error)) {
            (void)removeGroupTree(entry.path());
        }
    }
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    LOG_INFO("Failed to remove control group {}: {}", dir.string(), SystemErrorText(errno));
    return false;
}

// A mount table path field with its octal escapes (\040 for a space, ...) undone.
std::string unescapeMountPath(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three octal digits must follow. In "a\040b" the backslash at index 1 gives 040, which is
        // 32, a space, and the loop goes on at 'b'. Anything else keeps its backslash as it
        // stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            const auto res = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
            if (res.ec == std::errc() && res.ptr == field.data() + i + 4) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Compares whole items between commas, so "cpu" is not found in "cpuset,cpuacct".
bool hasOption(std::string_view options, std::string_view wanted) {
    while (!options.empty()) {
        const auto comma = options.find(',');
        if (options.substr(0, comma) == wanted) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        options.remove_prefix(comma + 1);
    }
    return false;
}

// The whole text must be one number once its trailing blanks are gone: "4096\n" gives 4096, while
// "max\n", an empty text, a negative number and one too large for 64 bits give nothing.
std::optional<std::int64_t> parseCount(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::int64_t value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::int64_t> readCount(const std::string& path) {
    auto text = readFile(path);
    return text ? parseCount(*text) : std::nullopt;
}

// The value of the line "key N" of a flat-keyed file such as cpu.stat.
std::optional<std::int64_t> readKeyed(const std::string& path, std::string_view key) {
    auto text = readFile(path);
    if (!text) {
        return std::nullopt;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // The space must follow the key directly: "oom_kill" passes over "oom_kill_disable 0" and
        // takes 3 from "oom_kill 3".
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
            return parseCount(std::string_view(line).substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

UsageMeter UsageMeter::For(std::string_view driver, std::string_view version,
                           const std::string& mountInfo) {
    UsageMeter meter;
    // The systemd driver takes slice names as parents, so the paths that ParentFor builds suit
    // cgroupfs alone.
    if (driver != "cgroupfs" || (version != "1" && version != "2")) {
        return meter;
    }
    meter.v2_ = version == "2";
    std::ifstream table(mountInfo);
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, options, word;
        fields >> id >> parent >> device >> root >> mountPoint >> options;
        // The optional fields vary in number, so they are skipped up to the lone "-" before the
        // type.
        while (fields >> word && word != "-") {
        }
        std::string type, source, superOptions;
        fields >> type >> source >> superOptions;
        // A mount of a subtree (another cgroup namespace, a bind) does not show the engine's
        // paths where they are.
        if ((type != "cgroup" && type != "cgroup2") || root != "/") {
            continue;
        }
        const std::string dir = unescapeMountPath(mountPoint);
        // Recorded even when the mount supplies neither figure, because a parent group may exist
        // in it too and has to be removed there.
        meter.hierarchies_.push_back(dir);
        if (meter.v2_ && type == "cgroup2") {
            meter.memoryDir_ = meter.cpuDir_ = dir;
        } else if (!meter.v2_ && type == "cgroup") {
            // Two separate tests, since one mount may carry both controllers; "rw,cpu,cpuacct"
            // sets the CPU directory only.
            if (hasOption(superOptions, "memory")) {
                meter.memoryDir_ = dir;
            }
            if (hasOption(superOptions, "cpuacct")) {
                meter.cpuDir_ = dir;
            }
        }
    }
    // Half a meter is no use: with either directory missing, the recorded hierarchies are dropped
    // as well.
    if (meter.memoryDir_.empty() || meter.cpuDir_.empty()) {
        return UsageMeter();
    }
    return meter;
}

// For the name "run-1" and the instance "tag" this gives "/tavrel/run-1.tag". The leading '/' lets
// it be appended to a mount directory, and the empty result of a meter that is off makes the other
// methods do nothing.
std::string UsageMeter::ParentFor(std::string_view containerName, std::string_view instance) const {
    if (!On()) {
        return {};
    }
    // Container names hold no '.', so the first one ends the name and the tag follows.
    return std::string(kParentRoot) + std::string(containerName) + "." + std::string(instance);
}

// Undoes ParentFor for the last path component: "run-1.tag" yields the tag "tag". A name with no
// dot, or with nothing before it, was not built from a container name.
std::optional<Owner> UsageMeter::OwnerOf(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return Owner::FromTag(name.substr(dot + 1));
}

std::size_t UsageMeter::RemoveLeftParents(const std::function<bool(const Owner&)>& doomed) const {
    if (!On()) {
        return 0;
    }
    // Holds names, not directories: a parent removed from five hierarchies counts once.
    std::set<std::string> removed;
    for (const auto& hierarchy : hierarchies_) {
        const std::filesystem::path root =
            hierarchy + std::string(kParentRoot.substr(0, kParentRoot.size() - 1));
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
            const std::string name = entry.path().filename().string();
            const auto owner = OwnerOf(name);
            // The owner is tested first, so `doomed` is asked only about names whose tag could be
            // read; other entries stay untouched.
            if (!owner || !entry.is_directory(error) || entry.is_symlink(error) ||
                !doomed(*owner)) {
                continue;
            }
            if (removeGroupTree(entry.path())) {
                removed.insert(name);
            }
        }
    }
    return removed.size();
}

ResourceUse UsageMeter::Read(std::string_view parent) const {
    ResourceUse use;
    if (!On() || parent.empty()) {
        return use;
    }
    const std::string memory = memoryDir_ + std::string(parent);
    const std::string cpu = cpuDir_ + std::string(parent);
    std::optional<std::int64_t> cpuNanoseconds;
    if (v2_) {
        use.peakBytes = readCount(memory + "/memory.peak");
        if (auto micro = readKeyed(cpu + "/cpu.stat", "usage_usec")) {
            // Brought to nanoseconds, the unit of version 1's counter, so that one division serves
            // both: 2500000 microseconds become 2500000000 and then 2.5 seconds.
            cpuNanoseconds = *micro * 1000;
        }
    } else {
        use.peakBytes = readCount(memory + "/memory.max_usage_in_bytes");
        cpuNanoseconds = readCount(cpu + "/cpuacct.usage");
    }
    if (cpuNanoseconds) {
        use.cpuSeconds = static_cast<double>(*cpuNanoseconds) / 1e9;
    }
    return use;
}

std::optional<bool> UsageMeter::Occupied(std::string_view parent) const {
    if (!On() || parent.empty()) {
        return std::nullopt;
    }
    const std::filesystem::path top = memoryDir_ + std::string(parent);
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(top, error);
    if (error) {
        return std::nullopt;
    }
    // The parent's own list, then every group below it.
    const auto holds = [](const std::filesystem::path& dir) -> std::optional<bool> {
        std::ifstream procs(dir / "cgroup.procs");
        if (!procs) {
            return std::nullopt;
        }
        // One process id is enough to know; an empty list makes the extraction fail, which gives
        // false.
        std::string pid;
        return static_cast<bool>(procs >> pid);
    };
    auto occupied = holds(top);
    if (!occupied) {
        return std::nullopt;
    }
    for (; !*occupied && it != std::filesystem::recursive_directory_iterator();
         it.increment(error)) {
        if (error == std::errc::no_such_file_or_directory) {
            // The engine removes a container's group once it has ended: nothing is left there.
            return false;
        }
        if (error) {
            return std::nullopt;
        }
        if (it->is_directory(error)) {
            // A group removed meanwhile holds nothing.
            occupied = holds(it->path()).value_or(false);
        }
    }
    return occupied;
}

// Removes the parent alone, without descending as RemoveLeftParents does. The container's own
// group must be gone first, otherwise rmdir fails and the parent stays, with a log line.
void UsageMeter::Release(std::string_view parent) const {
    if (!On() || parent.empty()) {
        return;
    }
    for (const auto& hierarchy : hierarchies_) {
        const std::string dir = hierarchy + std::string(parent);
        if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
            LOG_INFO("Failed to remove control group {}: {}", dir, SystemErrorText(errno));
        }
    }
}

ResourceUse UsageMeter::StartCase(std::string_view parent) const {
    if (!On() || parent.empty()) {
        return {};
    }
    // Writing to this version 1 file lowers the recorded peak to the present usage. It has to come
    // before Read, so that the returned figures start from the lowered peak.
    if (!v2_) {
        const std::string peak = memoryDir_ + std::string(parent) + "/memory.max_usage_in_bytes";
        std::ofstream reset(peak);
        reset << "0";
    }
    return Read(parent);
}

ResourceUse UsageMeter::CaseUse(std::string_view parent, const ResourceUse& start) const {
    ResourceUse now = Read(parent);
    ResourceUse use;
    // CPU time only grows over the run, so a case's share is a difference: 1.5 seconds at its
    // start and 2.25 now give 0.75. With either reading absent, the share is absent too.
    if (now.cpuSeconds && start.cpuSeconds) {
        use.cpuSeconds = std::max(*now.cpuSeconds - *start.cpuSeconds, 0.0);
    }
    // Only version 1 had its peak reset in StartCase. The version 2 peak covers the whole run so
    // far and would charge this case with an earlier one's memory.
    if (!v2_) {
        use.peakBytes = now.peakBytes;
    }
    return use;
}

std::optional<std::int64_t> UsageMeter::OomKills(std::string_view parent) const {
    if (!On() || parent.empty()) {
        return std::nullopt;
    }
    const std::string dir = memoryDir_ + std::string(parent);
    // In version 2 the parent's memory.events also counts what happened in the groups below it, so
    // one file is enough.
    if (v2_) {
        return readKeyed(dir + "/memory.events", "oom_kill");
    }
    // Version 1 counts kills per group, so those of the groups directly inside the parent are
    // added up: 0 and 2 give 2. The sum stays absent until one count has been read, which keeps
    // "unknown" apart from "none".
    std::optional<std::int64_t> kills;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (!entry.is_directory(error) || entry.is_symlink(error)) {
            continue;
        }
        if (auto count = readKeyed(entry.path().string() + "/memory.oom_control", "oom_kill")) {
            kills = kills.value_or(0) + *count;
        }
    }
    return kills;
}

}  // namespace tavrel::sandbox

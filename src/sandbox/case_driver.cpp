#include "sandbox/case_driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"

namespace tavrel::sandbox {
namespace {

std::string secondsText(std::chrono::nanoseconds limit) {
    const auto millis = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), 1);
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%lld.%03lld", static_cast<long long>(millis / 1000),
                  static_cast<long long>(millis % 1000));
    return text.data();
}

Result<void> writeFile(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return Error{"open " + path + ": " + SystemErrorText(errno)};
    }
    if (::fchmod(fd.get(), 0644) != 0) {
        return Error{"chmod " + path + ": " + SystemErrorText(errno)};
    }
    if (auto written = WriteAll(fd.get(), bytes); !written) {
        return Error{"write " + path + ": " + written.error().message};
    }
    return {};
}

Result<void> makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0) {
        return Error{"mkdir " + path + ": " + SystemErrorText(errno)};
    }
    return {};
}

// Hands `path` and everything under it to the sandbox user, links themselves and not what they
// name.
Result<void> handOver(const std::string& path) {
    std::error_code error;
    (void)::lchown(path.c_str(), kSandboxUid, kSandboxGid);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
        return {};
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
        (void)::lchown(entry.path().c_str(), kSandboxUid, kSandboxGid);
    }
    if (error) {
        return Error{"walk " + path + ": " + error.message()};
    }
    return {};
}

Result<void> copyTree(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::copy(
        from, to,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        error);
    if (error) {
        return Error{"copy " + from + " to " + to + ": " + error.message()};
    }
    return {};
}

}  // namespace

std::string BuiltCaseDriver() {
    return TAVREL_CASE_DRIVER;
}

std::vector<std::string> CaseDriverWords(const CasePlan& plan) {
    return {std::string(kCaseDriverFile), std::to_string(plan.inputs.size()),
            secondsText(plan.timeLimit), std::to_string(plan.outputLimit + 1), "--"};
}

RunCommand CaseRunCommandLine(const ExecutionEnvironment& environment,
                              const config::LanguageConfig& language, const std::string& className,
                              const CasePlan& plan) {
    RunCommand command = RunCommandLine(environment, language, className);
    // Without the engine's init, which runs as the program's user and holds the driver's streams:
    // a program could write its own lines into them, or take the init over and outlast every
    // case. The driver is the first process instead: it cannot be traced, takes no signal from
    // the program, reaps the orphans itself, and takes the init's place in the process bound (it
    // bounds a case's time itself), so that a case's bound is a run's.
    std::erase(command.args, std::string("--init"));
    // The program's words follow the image: the row's run command and the arguments.
    const std::size_t programWords = language.RunCommand.size() + environment.runArgs.size();
    const auto program = command.args.end() - static_cast<std::ptrdiff_t>(programWords);
    const auto words = CaseDriverWords(plan);
    command.args.insert(program, words.begin(), words.end());
    return command;
}

Result<void> PrepareCaseFiles(const std::string& channels, const std::string& driver,
                              const std::string& workspace, const std::string& pristine,
                              const std::vector<std::string>& inputs) {
    const std::string driverCopy = channels + "/case-driver";
    std::error_code error;
    std::filesystem::copy_file(driver, driverCopy,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        return Error{"copy " + driver + " to " + driverCopy + ": " + error.message()};
    }
    // The service's, so that the program cannot change it; the umask does not narrow it.
    if (::chmod(driverCopy.c_str(), 0755) != 0) {
        return Error{"chmod " + driverCopy + ": " + SystemErrorText(errno)};
    }
    const std::string cases = channels + "/cases";
    const std::string in = cases + "/in";
    for (const auto& dir : {cases, in}) {
        if (auto made = makeDirectory(dir); !made) {
            return made;
        }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (auto written = writeFile(in + "/" + std::to_string(i + 1), inputs[i]); !written) {
            return written;
        }
    }
    return copyTree(workspace, pristine);
}

Result<void> RestoreWorkspace(const std::string& workspace, const std::string& pristine) {
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(workspace, error)) {
        entries.push_back(entry.path());
    }
    if (error) {
        return Error{"list " + workspace + ": " + error.message()};
    }
    // remove_all removes a link, never what it names.
    for (const auto& entry : entries) {
        std::filesystem::remove_all(entry, error);
        if (error) {
            return Error{"remove " + entry.string() + ": " + error.message()};
        }
    }
    struct stat info {};
    if (::stat(pristine.c_str(), &info) != 0 ||
        ::chmod(workspace.c_str(), info.st_mode & 07777) != 0) {
        return Error{"chmod " + workspace + ": " + SystemErrorText(errno)};
    }
    for (const auto& entry : std::filesystem::directory_iterator(pristine, error)) {
        const std::string to = workspace + "/" + entry.path().filename().string();
        if (auto copied = copyTree(entry.path().string(), to); !copied) {
            return copied;
        }
        if (auto handed = handOver(to); !handed) {
            return handed;
        }
    }
    if (error) {
        return Error{"list " + pristine + ": " + error.message()};
    }
    return {};
}

}  // namespace tavrel::sandbox

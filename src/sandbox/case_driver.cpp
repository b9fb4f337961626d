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

}  // namespace

std::string CaseDriverScript() {
    // `timeout` runs in a subshell of its own, so that the shell's words about a case killed by a
    // signal go to its own standard error (nowhere) and never into the case's output. Few
    // processes per case: they share the run's CPU quota with the program. A directory that a
    // case made unwritable is opened up only when the removal fails.
    return R"sh(exec 2>/dev/null
n=$1 t=$2 keep=$3 d=$4
shift 4
i=1
while [ "$i" -le "$n" ]; do
  if ! find /code /tmp /dev/shm -mindepth 1 -delete; then
    chmod -R u+rwx /code /tmp /dev/shm
    find /code /tmp /dev/shm -mindepth 1 -delete || { printf '.fail clean\n'; exit 1; }
  fi
  if ! cp -R "$d/code/." /code/; then printf '.fail restore\n'; exit 1; fi
  exec 5>/tmp/.out 6</tmp/.out
  rm -f /tmp/.out
  printf '.ready %s\n' "$i"
  IFS= read -r go || exit 0
  (exec timeout -s KILL "$t" "$@" <"$d/in/$i" >&5 2>&5 5>&- 6>&-)
  s=$?
  while kill -9 -1; do :; done
  exec 5>&-
  printf '.end %s %s\n' "$i" "$s"
  if [ -s /dev/fd/6 ]; then head -c "$keep" <&6 | base64; fi
  exec 6<&-
  printf '.done\n'
  i=$((i+1))
done
)sh";
}

RunCommand CaseRunCommandLine(const ExecutionEnvironment& environment,
                              const config::LanguageConfig& language, const std::string& className,
                              const std::string& casesDir, const CasePlan& plan) {
    // The driver and the case's `timeout` stay beside the program: two processes more than a
    // run's container, so that a case's own bound is a run's.
    ExecutionEnvironment withDriver = environment;
    withDriver.processes += kCaseDriverProcesses;
    RunCommand command = RunCommandLine(withDriver, language, className);
    // The program's words follow the image: the row's run command and the arguments.
    const std::size_t programWords = language.RunCommand.size() + environment.runArgs.size();
    const auto program = command.args.end() - static_cast<std::ptrdiff_t>(programWords);
    command.args.insert(program, {"sh", "-c", CaseDriverScript(), "sh",
                                  std::to_string(plan.inputs.size()), secondsText(plan.timeLimit),
                                  std::to_string(plan.outputLimit + 1), std::string(kCaseMount)});
    // After "docker run -i".
    command.args.insert(command.args.begin() + 3,
                        {"-v", casesDir + ":" + std::string(kCaseMount) + ":ro"});
    return command;
}

std::vector<std::string> CaseDriverWords(const CasePlan& plan) {
    const std::string dir = std::string(kChannelMount) + "/cases";
    return {"sh",
            dir + "/driver",
            std::to_string(plan.inputs.size()),
            secondsText(plan.timeLimit),
            std::to_string(plan.outputLimit + 1),
            dir};
}

Result<void> WriteCaseFiles(const std::string& casesDir, const std::string& workspace,
                            const std::vector<std::string>& inputs) {
    if (auto made = makeDirectory(casesDir); !made) {
        return made;
    }
    const std::string code = casesDir + "/code";
    std::error_code error;
    std::filesystem::copy(
        workspace, code,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        error);
    if (error) {
        return Error{"copy " + workspace + " to " + code + ": " + error.message()};
    }
    // The copy is the service's; the driver copies it back as the sandbox user, who must read
    // every file of it whatever its mode.
    (void)::lchown(code.c_str(), kSandboxUid, kSandboxGid);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(code, error)) {
        (void)::lchown(entry.path().c_str(), kSandboxUid, kSandboxGid);
    }
    if (error) {
        return Error{"walk " + code + ": " + error.message()};
    }
    const std::string in = casesDir + "/in";
    if (auto made = makeDirectory(in); !made) {
        return made;
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (auto written = writeFile(in + "/" + std::to_string(i + 1), inputs[i]); !written) {
            return written;
        }
    }
    return {};
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    int padding = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '\n') {
            continue;
        } else if (c == '=') {
            ++padding;
            value = 0;
        } else {
            return std::nullopt;
        }
        if (padding > 0 && c != '=') {
            return std::nullopt;  // nothing follows the padding
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    if (count != 0 || padding > 2) {
        return std::nullopt;
    }
    out.resize(out.size() - static_cast<std::size_t>(padding));
    return out;
}

}  // namespace tavrel::sandbox

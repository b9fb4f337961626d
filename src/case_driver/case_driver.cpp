// The case driver: the command of the run container of test cases, run as the program's user.
//
//   case-driver N SECONDS KEEP -- PROGRAM...
//
// Per case i (1 to N) it kills every process it may, empties /tmp, /dev/shm and /dev/mqueue,
// removes every System V IPC object, writes ".ready i" and waits for a line on its standard
// input (the service restores /code meanwhile). It then runs PROGRAM with DIR/cases/in/i as
// standard input (DIR: where the driver itself is), its standard output and error on one pipe
// of which it keeps KEEP bytes, kills it past KEEP bytes or SECONDS, and writes ".end i STATUS"
// (the exit code, or 128 + the signal), the kept bytes as base64 lines and ".done". It writes
// ".fail WHAT" and ends when it cannot clean up. Nothing else reaches its standard output.
//
// The program shares its user: the driver is not dumpable, so that the program can open none
// of its descriptors through /proc nor trace it, and none of its descriptors passes an exec. A
// program that stops or kills the driver ends the run, which the service bounds in time.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Nanos = std::int64_t;

// Closes its descriptor when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

Nanos now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<Nanos>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A line of standard input, without its line feed; false at its end.
bool readLine(std::string& line) {
    line.clear();
    char c = 0;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        line.push_back(c);
    }
}

void reapAll() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// Reaps the ended processes the driver inherited (as PID 1, it is every orphan's parent) but
// `child`, whose end the case waits for: a program's ended daemons would otherwise hold its
// process bound until the case is over.
void reapOrphans(pid_t child) {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
            info.si_pid == child) {
            return;
        }
        (void)::waitpid(info.si_pid, nullptr, WNOHANG);
    }
}

// Kills every process of the user but the driver (PID 1, never signalled by kill(-1): the
// driver itself in a run made for the cases, the engine's init in a warm one) until none is
// left, reaping on the way what the driver may.
void killEveryone() {
    while (true) {
        reapAll();
        if (::kill(-1, SIGKILL) != 0 && errno == ESRCH) {
            return;
        }
        const timespec pause{0, 200'000};
        ::nanosleep(&pause, nullptr);
    }
}

bool removeEntries(int dir);

// Removes `name` in `dir` without following a link, opening up a directory the program made
// unreadable or unwritable.
bool removeEntry(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd sub(::openat(dir, name, kFlags));
    if (!sub.valid() && errno == EACCES && ::fchmodat(dir, name, 0700, 0) == 0) {
        sub = Fd(::openat(dir, name, kFlags));
    }
    if (!sub.valid()) {
        return false;
    }
    (void)::fchmod(sub.get(), 0700);
    if (!removeEntries(sub.get())) {
        return false;
    }
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes everything in the directory `dir` (which stays open and in place).
bool removeEntries(int dir) {
    const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) {
        return false;
    }
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
        ::close(listed);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(stream);
    bool removed = true;
    for (const auto& name : names) {
        removed = removeEntry(dir, name.c_str()) && removed;
    }
    return removed;
}

// Empties `path` where it is a directory; one that is not there (not mounted) is empty.
bool emptyDirectory(const char* path) {
    Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        return errno == ENOENT;
    }
    return removeEntries(dir.get());
}

// The ids in the second column of /proc/sysvipc/`kind`, below its heading.
std::vector<int> ipcIds(const char* kind) {
    std::vector<int> ids;
    const std::string path = std::string("/proc/sysvipc/") + kind;
    std::FILE* table = std::fopen(path.c_str(), "re");
    if (table == nullptr) {
        return ids;
    }
    char line[512];
    bool heading = true;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        if (heading) {
            heading = false;
            continue;
        }
        long key = 0;
        int id = 0;
        if (std::sscanf(line, "%ld %d", &key, &id) == 2) {
            ids.push_back(id);
        }
    }
    std::fclose(table);
    return ids;
}

// Removes every System V segment, semaphore set and message queue: the IPC namespace is the
// container's, the same for every case.
void removeIpcObjects() {
    for (const int id : ipcIds("shm")) {
        (void)::shmctl(id, IPC_RMID, nullptr);
    }
    for (const int id : ipcIds("sem")) {
        (void)::semctl(id, 0, IPC_RMID);
    }
    for (const int id : ipcIds("msg")) {
        (void)::msgctl(id, IPC_RMID, nullptr);
    }
}

std::string base64Lines(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr std::size_t kLine = 76;
    std::string out;
    out.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 + 8);
    std::size_t column = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        std::uint32_t bits = static_cast<unsigned char>(bytes[at]) << 16;
        if (left > 1) {
            bits |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        }
        if (left > 2) {
            bits |= static_cast<unsigned char>(bytes[at + 2]);
        }
        out.push_back(kAlphabet[(bits >> 18) & 63]);
        out.push_back(kAlphabet[(bits >> 12) & 63]);
        out.push_back(left > 1 ? kAlphabet[(bits >> 6) & 63] : '=');
        out.push_back(left > 2 ? kAlphabet[bits & 63] : '=');
        column += 4;
        if (column == kLine) {
            out.push_back('\n');
            column = 0;
        }
    }
    if (column != 0) {
        out.push_back('\n');
    }
    return out;
}

// "2.500" as nanoseconds; nothing for any other text.
bool parseSeconds(std::string_view text, Nanos& out) {
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view part = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    long long seconds = 0;
    if (std::from_chars(whole.data(), whole.data() + whole.size(), seconds).ptr !=
            whole.data() + whole.size() ||
        whole.empty() || part.size() > 9) {
        return false;
    }
    Nanos fraction = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        const char c = i < part.size() ? part[i] : '0';
        if (c < '0' || c > '9') {
            return false;
        }
        fraction = fraction * 10 + (c - '0');
    }
    out = static_cast<Nanos>(seconds) * 1'000'000'000 + fraction;
    return true;
}

bool parseCount(std::string_view text, std::size_t& out) {
    const auto end = text.data() + text.size();
    return !text.empty() && std::from_chars(text.data(), end, out).ptr == end;
}

// The child's side: the program with the case's input, its output on `output`, in a process
// group of its own, first in line for the out-of-memory killer. Never returns.
[[noreturn]] void startProgram(int input, int output, char** program) {
    ::setpgid(0, 0);
    if (const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adj >= 0) {
        (void)writeAll(adj, "1000");
        ::close(adj);
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(output, STDERR_FILENO) < 0) {
        ::_exit(126);
    }
    ::execvp(program[0], program);
    ::_exit(errno == ENOENT ? 127 : 126);
}

struct CaseEnd {
    int status = 0;  // as a shell reports it
    std::string output;
};

// Runs case `number` once the service has said go.
CaseEnd runCase(const std::string& inputPath, Nanos limit, std::size_t keep, char** program) {
    CaseEnd end;
    Fd input(::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC));
    int ends[2];
    if (!input.valid() || ::pipe2(ends, O_CLOEXEC) != 0) {
        end.status = 126;
        return end;
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    const Nanos started = now();
    const pid_t child = ::fork();
    if (child < 0) {
        end.status = 126;
        return end;
    }
    if (child == 0) {
        startProgram(input.get(), writeEnd.get(), program);
    }
    ::setpgid(child, child);  // whichever of the two runs first
    writeEnd.reset();
    input.reset();
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    bool stopped = false;
    while (!stopped) {
        const Nanos left = started + limit - now();
        if (left <= 0) {
            break;
        }
        reapOrphans(child);
        pollfd polled[2] = {{readEnd.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
        // Awake now and then for the orphans.
        const int timeout = static_cast<int>(std::min<Nanos>((left + 999'999) / 1'000'000, 50));
        const int ready = ::poll(polled, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        if (polled[0].revents != 0) {
            char area[65536];
            const ssize_t n = ::read(readEnd.get(), area, sizeof area);
            if (n > 0) {
                end.output.append(area,
                                  std::min(static_cast<std::size_t>(n), keep - end.output.size()));
                // Past its bound the program is stopped, as a run is.
                stopped = end.output.size() >= keep;
            } else if (n == 0 || errno != EINTR) {
                readEnd.reset();  // every writer has gone; -1 is not polled
            }
        }
        if (polled[1].revents != 0 || !exited.valid()) {
            break;
        }
    }
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    int raw = 0;
    while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    end.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    killEveryone();
    // Every writer is gone: what is left in the pipe is the program's last words.
    while (readEnd.valid() && end.output.size() < keep) {
        char area[65536];
        const ssize_t n = ::read(readEnd.get(), area, sizeof area);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        end.output.append(area, std::min(static_cast<std::size_t>(n), keep - end.output.size()));
    }
    return end;
}

bool cleanUp() {
    killEveryone();
    bool clean = true;
    for (const char* dir : {"/tmp", "/dev/shm", "/dev/mqueue"}) {
        clean = emptyDirectory(dir) && clean;
    }
    removeIpcObjects();
    return clean;
}

}  // namespace

int main(int argc, char** argv) {
    // First: until then a program of the same user could open the driver's descriptors.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    for (int fd = 0; fd <= 2; ++fd) {
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::signal(SIGPIPE, SIG_IGN);  // a service gone is a write error, checked where it happens
    // kill(-1) of a privileged user would reach far more than a sandbox: never as root.
    if (::geteuid() == 0) {
        (void)writeAll(STDOUT_FILENO, ".fail root\n");
        return 2;
    }
    std::size_t cases = 0;
    Nanos limit = 0;
    std::size_t keep = 0;
    if (argc < 6 || !parseCount(argv[1], cases) || !parseSeconds(argv[2], limit) ||
        !parseCount(argv[3], keep) || std::string_view(argv[4]) != "--" || keep == 0) {
        (void)writeAll(STDOUT_FILENO, ".fail words\n");
        return 2;
    }
    const std::string self = argv[0];
    const std::string inputs = self.substr(0, self.rfind('/') + 1) + "cases/in/";
    std::string line;
    for (std::size_t i = 1; i <= cases; ++i) {
        if (!cleanUp()) {
            (void)writeAll(STDOUT_FILENO, ".fail clean\n");
            return 1;
        }
        const std::string number = std::to_string(i);
        if (!writeAll(STDOUT_FILENO, ".ready " + number + "\n") || !readLine(line)) {
            return 0;
        }
        const CaseEnd end = runCase(inputs + number, limit, keep, argv + 5);
        if (!writeAll(STDOUT_FILENO, ".end " + number + " " + std::to_string(end.status) + "\n")) {
            return 0;
        }
        // In pieces of whole lines, so that the encoded copy stays small beside the program's
        // memory, which the driver shares.
        constexpr std::size_t kPiece = 57 * 1024;
        const std::string_view output = end.output;
        for (std::size_t at = 0; at < output.size(); at += kPiece) {
            if (!writeAll(STDOUT_FILENO, base64Lines(output.substr(at, kPiece)))) {
                return 0;
            }
        }
        if (!writeAll(STDOUT_FILENO, ".done\n")) {
            return 0;
        }
    }
    cleanUp();
    return 0;
}

/*
 * Starts other programs, exchanges bytes with them over pipes and ends them with their owner.
 * Child::start() builds the pipes and a launch::Plan, hands the plan to the one Spawner thread,
 * then reads a report pipe to learn whether the program really started. Afterwards read_some() and
 * write_all() move data, while exited(), wait() and kill() share the reap state in Impl under its
 * mutex, so a pid is not signalled after it was reaped. The destructor either closes the input and
 * lets the program finish, or kills it.
 */
#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/installed.hpp"
#include "platform/launch.hpp"
#include "platform/program.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace platform {
namespace {

constexpr std::size_t buffer_size = 65536;
using Clock = std::chrono::steady_clock;

std::string system_failure(const std::string& step, const std::string& program, int error) {
    return step + " " + program + ": " + std::strerror(error) + " (" + std::to_string(error) + ")";
}

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so each descriptor is
// closed once, also when start() throws halfway.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Hands the descriptor to the caller, who must close it from then on.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// One long-lived thread starts every child, so the parent-death signal (which follows
// the forking thread, not the process) fires only when the whole process ends.
// It also reaps children that were left running (graceful ones that outlived us).
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner;  // never destroyed: children may start during exit
        return *s;
    }

    // Returns the pid, or -errno of the start.
    pid_t spawn(const launch::Plan& plan) {
        // The job lives on this stack frame and the queue holds only its address, so the function
        // must not return before the spawner has marked it finished.
        std::unique_lock lock(mutex_);
        Job job{&plan};
        jobs_.push_back(&job);
        wake_.notify_all();
        // All callers share done_, so each one checks its own job's flag after waking.
        done_.wait(lock, [&] { return job.finished; });
        return job.result;
    }

    // From here on the spawner reaps this pid, so the caller must not wait for it any more. The
    // wake-up matters because without orphans the thread sleeps with no time limit.
    void adopt(pid_t pid) {
        std::lock_guard lock(mutex_);
        orphans_.push_back(pid);
        wake_.notify_all();
    }

private:
    struct Job {
        const launch::Plan* plan;
        pid_t result = 0;
        bool finished = false;
    };

    Spawner() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        platform::name_this_thread("spawner");
        std::unique_lock lock(mutex_);
        for (;;) {
            // With orphans present the thread also wakes every 500 ms to look for ended ones;
            // otherwise it sleeps until there is work.
            if (orphans_.empty())
                wake_.wait(lock, [&] { return !jobs_.empty() || !orphans_.empty(); });
            else
                wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return !jobs_.empty(); });
            while (!jobs_.empty()) {
                Job* job = jobs_.front();
                jobs_.pop_front();
                // Runs with mutex_ held, so starts happen one at a time and other callers of
                // spawn() and adopt() wait meanwhile.
                pid_t pid = start(*job->plan);
                job->result = pid;
                job->finished = true;
                done_.notify_all();
            }
            // waitpid gives 0 while the child still runs. Its pid (now reaped) and -1 (nothing to
            // wait for) both take it off the list.
            std::erase_if(orphans_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
        }
    }

    // A forked copy of a large parent shares its memory copy-on-write until it execs, and a
    // supervisor never does: every page the parent writes while one lives is copied. The
    // launcher program is started without copying anything and does the same work.
    static pid_t start(const launch::Plan& plan) {
        // Looked up once per process; an empty path means there is no executable launcher and
        // selects the fork below.
        static const std::string launcher = [] {
            if (program_directory().empty()) return std::string();
            auto path = installed::helper(launch::launcher_name).string();
            return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
        }();
        // A launcher that fails to start is not an error yet: the fork gets its turn, and only its
        // failure is reported.
        if (!launcher.empty()) {
            pid_t pid = start_launcher(launcher, plan);
            if (pid > 0) return pid;
        }
        pid_t pid = ::fork();
        // become() must not return, or the forked copy would carry on as a second spawner.
        if (pid == 0) launch::become(plan);
        return pid < 0 ? -errno : pid;
    }

    // The launcher's pid, or -errno when it could not be started.
    static pid_t start_launcher(const std::string& launcher, const launch::Plan& plan) {
        // The streams land on 0-3 in the launcher; a source there would be overwritten first.
        std::vector<Fd> lifted;
        // Copies a low descriptor to a number above the targets. If the output source were 0,
        // placing the input on 0 would destroy it before it was copied to 1. The copies in lifted
        // close when the function returns.
        auto above = [&](int fd) {
            if (fd > launch::launcher_report_fd) return fd;
            int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, launch::launcher_report_fd + 1);
            lifted.emplace_back(copy);
            return copy;
        };
        // The order sets the target numbers: input 0, output 1, errors 2, report 3.
        int sources[4] = {above(plan.in), above(plan.out), above(plan.err), above(plan.report)};
        for (int fd : sources)
            if (fd < 0) return -EMFILE;
        std::string numbers[3];
        std::vector<char*> args = launch::launcher_arguments(plan, numbers);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int target = 0; target < 4; ++target) posix_spawn_file_actions_adddup2(&actions, sources[target], target);
        // Closes everything above the report descriptor, so the launcher inherits only the four
        // streams.
        posix_spawn_file_actions_addclosefrom_np(&actions, launch::launcher_report_fd + 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // Signal masks and ignored signals survive an exec. Without these resets the launcher
        // would inherit this process's ignored SIGPIPE and whatever the spawner thread blocks.
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, launcher.c_str(), &actions, &attributes, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // posix_spawn returns the error number itself instead of setting errno.
        return rc == 0 ? pid : -rc;
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Job*> jobs_;
    std::vector<pid_t> orphans_;
};

// Writing to a child that closed its input would otherwise end this process; with the signal
// ignored, write() fails with EPIPE and write_all() returns false.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

struct Child::Impl {
    pid_t pid = -1;       // the process we reap: the supervisor, or the program itself
    pid_t program = -1;   // the program's own pid
    // When set, pid is a supervisor and stopping goes through it.
    bool supervised = false;
    // Atomic, so that close_input() can take the descriptor in one step and only one caller closes
    // it.
    std::atomic<int> input{-1};
    Fd output;
    // Decides whether the destructor waits for the program or kills it.
    bool graceful = false;

    std::unique_ptr<unsigned char[]> buffer{new unsigned char[buffer_size]};
    // The unread bytes of buffer are those from position up to end.
    std::size_t position = 0, end = 0;
    // Stays set, so later reads report the end without touching the pipe again.
    bool output_ended = false;

    std::mutex state;  // guards the reap state below
    bool reaped = false;
    int status = 0;
    // Set when a kill was requested; a death by signal then counts as exit code 1.
    bool killed = false;

    // Caller holds `state`.
    bool reap_locked(int flags) {
        // waitpid may collect a child only once, so the first result is kept and later calls
        // return it. ECHILD means the status was lost, marked by -1.
        if (reaped) return true;
        int st = 0;
        pid_t r = ::waitpid(pid, &st, flags);
        if (r == pid) {
            reaped = true;
            status = st;
        } else if (r < 0 && errno == ECHILD) {
            reaped = true;
            status = -1;
        }
        return reaped;
    }

    // Exit status 3 gives 3, and death by signal 11 gives 128 + 11 = 139. An unknown status gives
    // 1.
    int code_locked() const {
        if (status == -1) return 1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return killed ? 1 : 128 + WTERMSIG(status);
        return 1;
    }

    bool poll_exit(int* code) {
        std::lock_guard lock(state);
        if (!reap_locked(WNOHANG)) return false;
        if (code) *code = code_locked();
        return true;
    }

    // Waits up to `limit` for the child to end.
    bool wait_for(std::chrono::milliseconds limit) {
        // Checks at least once, even with a limit of 0. The lock is held only during each check,
        // so other threads can still signal the child between them.
        auto deadline = Clock::now() + limit;
        for (;;) {
            if (poll_exit(nullptr)) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void signal_all(int sig) {
        // Holding the lock across the check and the signals keeps another thread from reaping the
        // pid in between.
        std::lock_guard lock(state);
        if (sig == SIGKILL) killed = true;
        // Once reaped, the ids may already belong to someone else.
        if (reaped) return;
        if (supervised) {
            ::kill(pid, SIGTERM);  // the supervisor ends the program's whole tree
            return;
        }
        ::kill(-pid, sig);  // the child's process group: grandchildren too
        ::kill(pid, sig);
    }

    void close_input() {
        int fd = input.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) throw std::runtime_error("No program to start");
    const std::string& program = argv[0];
    std::filesystem::path path;
    // A file system error during the search ends in the same "Cannot find" message as a missing
    // program.
    try {
        path = find_program(program);
    } catch (const std::filesystem::filesystem_error&) {
    }
    if (path.empty()) throw std::runtime_error("Cannot find program " + program);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (!valid_utf8(argv[i]))
            throw std::runtime_error("Program argument is not UTF-8: " + argv[i]);
        // Arguments are passed as C strings, so a NUL byte would silently cut the rest off.
        if (argv[i].find('\0') != std::string::npos)
            throw std::runtime_error("Program argument holds a NUL byte: " + argv[i]);
    }
    ignore_sigpipe_once();

    auto impl = std::make_unique<Impl>();
    // Closing the input is the graceful request to stop, so without an input pipe the child is
    // treated as an ordinary one.
    impl->graceful = options.graceful_stop && options.input;

    int fds[2];
    // Close-on-exec keeps these ends out of other children started at the same time; a stray write
    // end there would hold back the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(system_failure("Create output pipe for", program, errno));
    Fd out_read(fds[0]), out_write(fds[1]);
    ::fcntl(out_read.fd, F_SETPIPE_SZ, static_cast<int>(buffer_size));

    Fd in_read, in_write, null_in, null_err;
    if (options.input) {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(system_failure("Create input pipe for", program, errno));
        in_read = Fd(fds[0]);
        in_write = Fd(fds[1]);
    } else {
        null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (null_in.fd < 0) throw std::runtime_error(system_failure("Open /dev/null for", program, errno));
    }
    if (!options.merge_errors) {
        null_err = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (null_err.fd < 0) throw std::runtime_error(system_failure("Open /dev/null for", program, errno));
    }
    // The report pipe carries start errors back. Reaching its end without an error word means the
    // program started.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(system_failure("Prepare to start", program, errno));
    Fd report_read(fds[0]), report_write(fds[1]);

    // The plan holds bare pointers into these strings and args. They stay valid long enough
    // because spawn() blocks until the start is done.
    std::string path_text = path.string();
    std::string directory = options.directory.string();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The program sees its resolved path as argument 0, not the name the caller gave.
    args[0] = path_text.data();
    args.push_back(nullptr);

    launch::Plan plan;
    plan.path = path_text.c_str();
    plan.argv = args.data();
    plan.directory = directory.empty() ? nullptr : directory.c_str();
    plan.in = options.input ? in_read.fd : null_in.fd;
    plan.out = out_write.fd;
    plan.err = options.merge_errors ? out_write.fd : null_err.fd;
    plan.report = report_write.fd;
    plan.die_with_parent = !impl->graceful;
    plan.low_priority = options.low_priority;
    plan.largest_file = options.largest_file;
    plan.parent = ::getpid();

    pid_t pid = Spawner::instance().spawn(plan);
    if (pid < 0) throw std::runtime_error(system_failure("Cannot start", program, -pid));
    // The parent's copies must go before reading: while it held a write end itself, neither the
    // report nor the output would ever reach its end. Dropping in_read lets writes fail once the
    // child is gone.
    report_write.reset();
    out_write.reset();
    in_read.reset();

    auto read_word = [&](int& word) {
        ssize_t n;
        do n = ::read(report_read.fd, &word, sizeof word);
        while (n < 0 && errno == EINTR);
        return n > 0;
    };
    // A supervised start reports the program's pid (or the fork's -errno) first.
    int program_pid = pid;
    // A supervised pid belongs to the supervisor, so the program's own pid comes as the first
    // word. A missing or zero word is reported as EAGAIN. The waitpid collects the failed process,
    // which would otherwise remain a zombie.
    if (plan.die_with_parent && (!read_word(program_pid) || program_pid <= 0)) {
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error(system_failure("Cannot start", program, program_pid < 0 ? -program_pid : EAGAIN));
    }
    int error = 0;
    if (read_word(error)) {
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error(system_failure("Cannot start", program, error));
    }

    impl->pid = pid;
    impl->program = program_pid;
    impl->supervised = plan.die_with_parent;
    // Only now does Impl take over the descriptors; until here a throw closes them through their
    // Fd.
    impl->input = in_write.release();
    impl->output = std::move(out_read);
    return std::unique_ptr<Child>(new Child(std::move(impl)));
}

// Returns the number of bytes copied, 0 at the end of the output, or -1 on timeout or poll
// failure. A size of 0 gives -1, so that 0 keeps its one meaning. A negative timeout waits without
// limit, and 0 looks once.
int Child::read_some(void* buffer, std::size_t size, int timeout_ms) {
    Impl& d = *impl_;
    if (size == 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        if (d.position < d.end) {
            std::size_t n = std::min(size, d.end - d.position);
            std::memcpy(buffer, d.buffer.get() + d.position, n);
            d.position += n;
            return static_cast<int>(n);
        }
        if (d.output_ended) return 0;
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of giving up early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = static_cast<int>(std::max<long long>(left, 0));
        }
        pollfd p{d.output.fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) return -1;
        // Reached only when the buffer is empty, so no unread bytes are overwritten. The next turn
        // of the loop copies from it; small reads thus need few system calls.
        ssize_t got = ::read(d.output.fd, d.buffer.get(), buffer_size);
        if (got > 0) {
            d.position = 0;
            d.end = static_cast<std::size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            d.output_ended = true;
        }
    }
}

// Blocks until the child has taken everything. On false, part of the data may already have been
// delivered.
bool Child::write_all(const void* data, std::size_t count) {
    int fd = impl_->input.load();
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = ::write(fd, p, std::min<std::size_t>(count, 1 << 20));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Child::write_all(const void* data, std::size_t count, int timeout_ms) {
    int fd = impl_->input.load();
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked before each write, so a negative timeout sends nothing and a slow reader cannot
        // stretch the total time by taking a little at a time.
        if (left.count() < 0) return false;
        pollfd w{fd, POLLOUT, 0};
        int r = ::poll(&w, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) continue;  // the deadline check above ends it
        if (w.revents & (POLLERR | POLLNVAL)) return false;
        // A ready pipe takes PIPE_BUF bytes without blocking.
        ssize_t n = ::write(fd, p, std::min<std::size_t>(count, PIPE_BUF));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void Child::close_stdin() { impl_->close_input(); }

bool Child::exited(int* code) { return impl_->poll_exit(code); }

int Child::wait() {
    Impl& d = *impl_;
    for (;;) {
        {
            // The lock covers only this quick check; holding it during the blocking wait below
            // would stall kill() and exited().
            std::lock_guard lock(d.state);
            if (d.reap_locked(WNOHANG)) return d.code_locked();
        }
        // Wait without reaping, so a concurrent exited() or kill() never races the pid away.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(d.pid), &info, WEXITED | WNOWAIT) != 0 &&
            errno != EINTR) {
            std::lock_guard lock(d.state);
            // If waiting fails for another reason, the stored or newly collected status is used;
            // -1 means the child's end could not be determined.
            return d.reap_locked(WNOHANG) ? d.code_locked() : -1;
        }
    }
}

// The program's own pid, which differs from the reaped one when a supervisor is in between.
unsigned long Child::id() const { return static_cast<unsigned long>(impl_->program); }

void Child::kill() { impl_->signal_all(SIGKILL); }

Child::~Child() {
    Impl& d = *impl_;
    if (d.graceful) {
        d.close_input();
        // A program still busy after ten seconds is left running, and the spawner reaps it later.
        if (!d.wait_for(std::chrono::milliseconds(10000))) Spawner::instance().adopt(d.pid);
    } else {
        d.signal_all(SIGKILL);
        // Gives the killed child up to five seconds to end, so that it is normally reaped here.
        d.wait_for(std::chrono::milliseconds(5000));
    }
    // Does nothing after the graceful branch, where the descriptor has already been exchanged for
    // -1.
    d.close_input();
}

}  // namespace platform

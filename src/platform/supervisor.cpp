#include "platform/supervisor.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform::supervisor {
namespace {

// Pids of this process's children as the kernel lists them; -1 when the list cannot be read.
int list_children(pid_t self, pid_t* out, int room) {
    char path[64] = "/proc/self/task/";
    std::size_t at = 16;
    char digits[16];
    int n = 0;
    for (long v = self; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) path[at++] = digits[--n];
    const char tail[] = "/children";
    for (char c : tail) path[at++] = c;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got < 0) return -1;
    int count = 0;
    long value = 0;
    bool in_number = false;
    for (ssize_t i = 0; i <= got; ++i) {
        if (i < got && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            in_number = true;
        } else if (in_number) {
            if (count < room) out[count++] = static_cast<pid_t>(value);
            value = 0;
            in_number = false;
        }
    }
    return count;
}

void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&t, nullptr);
}

// Kills the program's group (its leader not yet reaped, so the group id is still ours) and
// every process handed to us, then reaps them all, within about two seconds.
void end_tree(pid_t program) {
    ::kill(-program, SIGKILL);
    ::kill(program, SIGKILL);
    const pid_t self = ::getpid();
    for (int round = 0; round < 2000; ++round) {
        pid_t children[512];
        int n = list_children(self, children, 512);
        for (int i = 0; i < n; ++i) {
            // Our own unreaped children: their ids and their groups cannot be anyone else's.
            if (::getpgid(children[i]) == children[i]) ::kill(-children[i], SIGKILL);
            ::kill(children[i], SIGKILL);
        }
        for (;;) {
            pid_t r = ::waitpid(-1, nullptr, WNOHANG);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;  // no children left
            if (r == 0) break;
        }
        pause_ms(1);
    }
}

}  // namespace

void run(pid_t parent, int report, void (*start_program)(const void*, pid_t), const void* argument) {
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const pid_t self = ::getpid();
    if (::getppid() != parent) ::_exit(127);

    // The program waits until its pid is reported: a start that fails at once reports its
    // error after the pid, never before it, however the two processes are scheduled.
    int gate[2];
    const bool gated = ::pipe2(gate, O_CLOEXEC) == 0;
    pid_t program = ::_Fork();
    if (program == 0) {
        if (gated) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::close(gate[0]);
        }
        start_program(argument, self);
    }
    int word = program < 0 ? -errno : program;
    (void)!::write(report, &word, sizeof word);
    if (gated) {
        ::close(gate[0]);
        ::close(gate[1]);  // the program's read ends
    }
    if (program < 0) ::_exit(127);
    ::setpgid(program, program);
    // The pipes must close when the program's copies close.
    if (::close_range(0, ~0U, 0) != 0)
        for (int fd = 0; fd < 4096; ++fd) ::close(fd);

    sigset_t wanted;
    ::sigemptyset(&wanted);
    ::sigaddset(&wanted, SIGCHLD);
    ::sigaddset(&wanted, SIGTERM);
    for (;;) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&wanted, &info);
        if (sig == SIGTERM) {
            end_tree(program);
            ::kill(self, SIGKILL);
            ::_exit(137);
        }
        if (sig != SIGCHLD) continue;
        // Look at each ended child before reaping it, so the program stays unreaped (and its
        // group id ours) until its tree is ended.
        for (;;) {
            siginfo_t ended{};
            if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) break;
            if (ended.si_pid == program) {
                int code = ended.si_code == CLD_EXITED ? ended.si_status : 128 + ended.si_status;
                end_tree(program);
                ::_exit(code);
            }
            ::waitpid(ended.si_pid, nullptr, 0);
        }
    }
}

}  // namespace platform::supervisor

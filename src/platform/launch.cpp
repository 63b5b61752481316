#include "platform/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/supervisor.hpp"

namespace platform::launch {
namespace {

[[noreturn]] void child_side(const Plan& p, pid_t parent) {
    auto fail = [&](int error) {
        (void)!::write(p.report, &error, sizeof error);
        ::_exit(127);
    };
    ::setpgid(0, 0);
    if (p.die_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
    }
    // Below normal: five steps under the parent, so its receive loop wins a shared core three
    // to one, while the engine's analysis workers (ten steps under) yield to the decoders.
    // Ten steps here left a decoder a tenth of a core beside other programs' normal work,
    // and a busy computer then timed periods out.
    if (p.low_priority) {
        errno = 0;
        int now = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) ::setpriority(PRIO_PROCESS, 0, now + below_normal_steps > 19 ? 19 : now + below_normal_steps);
    }
    if (p.largest_file > 0) {
        // Writing past it fails (and SIGXFSZ ends a program that does not expect that).
        rlimit limit{static_cast<rlim_t>(p.largest_file), static_cast<rlim_t>(p.largest_file)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(errno);
    }
    if (p.directory && ::chdir(p.directory) != 0) fail(errno);
    if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) fail(errno);
    // Only the three standard streams are inherited, whatever else the parent holds open.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(p.path, p.argv);
    fail(errno);
    ::_exit(127);
}

[[noreturn]] void start_supervised(const void* plan, pid_t supervisor) {
    child_side(*static_cast<const Plan*>(plan), supervisor);
}

bool read_number(const char* text, unsigned long long& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && text[0] != '-';
}

}  // namespace

void become(const Plan& plan) {
    if (!plan.die_with_parent) child_side(plan, plan.parent);
    supervisor::run(plan.parent, plan.report, start_supervised, &plan);
}

std::vector<char*> launcher_arguments(const Plan& plan, std::string (&numbers)[3]) {
    numbers[0] = std::to_string(plan.parent);
    numbers[1] = std::string(plan.die_with_parent ? "s" : "") + (plan.low_priority ? "l" : "");
    numbers[2] = std::to_string(plan.largest_file);
    std::vector<char*> args{const_cast<char*>(launcher_name), numbers[0].data(), numbers[1].data(), numbers[2].data(),
                            const_cast<char*>(plan.directory ? plan.directory : ""), const_cast<char*>(plan.path)};
    for (char* const* a = plan.argv; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    return args;
}

bool read_launcher_arguments(int argc, char** argv, Plan& plan) {
    if (argc < 7) return false;
    unsigned long long parent = 0, largest = 0;
    if (!read_number(argv[1], parent) || parent == 0 || !read_number(argv[3], largest)) return false;
    plan.parent = static_cast<pid_t>(parent);
    plan.die_with_parent = std::strchr(argv[2], 's') != nullptr;
    plan.low_priority = std::strchr(argv[2], 'l') != nullptr;
    plan.largest_file = largest;
    plan.directory = argv[4][0] ? argv[4] : nullptr;
    plan.path = argv[5];
    plan.argv = argv + 6;
    plan.in = 0;
    plan.out = 1;
    plan.err = 2;
    plan.report = launcher_report_fd;
    return true;
}

}  // namespace platform::launch

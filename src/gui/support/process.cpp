/*
 * Starts child processes on three pipes and ends them in two steps. spawn_process() does the work
 * on the calling thread; the async form runs it on a worker and hands the result to the main loop.
 * ask_to_stop() makes the polite request and leaves a timer that calls force_exit(), which acts
 * only while the process is not marked as reaped. Whoever collects the child must therefore set
 * that flag.
 */
#include "gui/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "gui/support/guard.hpp"
#include "platform/stop.hpp"

extern char** environ;

namespace {

struct ForcedStop {
    ProcessPtr process;
    std::function<void()> on_forced;
    void* request;  // kept open until the force timer is done, when no slot keeps it
};

}  // namespace

// Closes the pipe ends still held here; whoever takes one must put -1 in its place, or it would be
// closed twice.
Process::~Process() {
    if (input) g_object_unref(input);
    for (int fd : pipes)
        if (fd >= 0) ::close(fd);
}

ProcessPtr spawn_process(const std::vector<std::string>& arguments) {
    auto process = std::make_shared<Process>();
    int ends[3][2];
    int made = 0;
    // Closes the pairs made so far and throws; errno arrives by value, before the closes can
    // change it.
    auto fail = [&](int error) {
        for (int i = 0; i < made; ++i) ::close(ends[i][0]), ::close(ends[i][1]);
        throw std::runtime_error(g_strerror(error));
    };
    for (; made < 3; ++made)
        if (::pipe2(ends[made], O_CLOEXEC) != 0) fail(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0][0], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1][1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[2][1], 2);
    // After the three copies, because the pipe ends they are made from normally have numbers from
    // 3 up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so a forced end takes its decoders too; default signals.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    // The pointers lead into `arguments`, which outlives the call. The list must not be empty,
    // since its first entry is the program.
    for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error is the return value, not errno.
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[0][0]);
    ::close(ends[1][1]);
    ::close(ends[2][1]);
    if (rc != 0) {
        ::close(ends[0][1]);
        ::close(ends[1][0]);
        ::close(ends[2][0]);
        throw std::runtime_error(std::string("Failed to execute child process “") + arguments[0] +
                                 "” (" + g_strerror(rc) + ")");
    }
    // The child's ends are closed on our side by now; an open copy of its output end here would
    // keep a reader from ever seeing the end of the output.
    process->pid = pid;
    process->pipes[0] = ends[0][1];
    process->pipes[1] = ends[1][0];
    process->pipes[2] = ends[2][0];
    return process;
}

void spawn_process_async(std::vector<std::string> arguments, std::weak_ptr<int> alive,
                         std::function<void(ProcessPtr, const std::string&)> done) {
    struct Started {
        ProcessPtr process;
        std::string failure;
        std::weak_ptr<int> alive;
        std::function<void(ProcessPtr, const std::string&)> done;
    };
    auto* started = new Started{nullptr, "", std::move(alive), std::move(done)};
    std::thread([arguments = std::move(arguments), started] {
        try {
            started->process = spawn_process(arguments);
        } catch (const std::exception& e) {
            started->failure = e.what();
        }
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                // Takes over the record from the worker, which no longer touches it after queueing
                // this call.
                std::unique_ptr<Started> s(static_cast<Started*>(data));
                if (s->alive.lock()) {
                    guarded("process start", [&] { s->done(s->process, s->failure); });
                } else if (s->process) {
                    force_exit(*s->process);
                }
                return G_SOURCE_REMOVE;
            },
            started, nullptr);
    }).detach();
}

void ask_to_stop(ProcessPtr process, std::function<void()> on_forced, void** slot) {
    // A reaped child's pid may already belong to another process, so no request goes to it.
    void* request = process->reaped
                        ? nullptr
                        : platform::request_stop(static_cast<unsigned long>(process->pid));
    if (process->input) g_output_stream_close(process->input, nullptr, nullptr);
    if (slot) {
        // The request of an earlier stop gives way to the new one; the slot's owner closes that
        // later, and the timer gets null.
        platform::close_stop_request(*slot);
        *slot = request;
        request = nullptr;
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 5000,
        +[](gpointer data) -> gboolean {
            // The record shares ownership of the process, so its reaped flag can still be read
            // after five seconds. A child that ended in time makes force_exit() return false, and
            // on_forced is not called.
            auto* stop = static_cast<ForcedStop*>(data);
            if (force_exit(*stop->process) && stop->on_forced)
                guarded("forced stop", stop->on_forced);
            return G_SOURCE_REMOVE;
        },
        new ForcedStop{std::move(process), std::move(on_forced), request},
        +[](gpointer data) {
            auto* stop = static_cast<ForcedStop*>(data);
            platform::close_stop_request(stop->request);
            delete stop;
        });
}

bool force_exit(Process& process) {
    if (process.reaped || process.pid <= 0) return false;
    // The negative pid means the whole group; if that fails, the process alone is signalled.
    if (::kill(-process.pid, SIGKILL) != 0) ::kill(process.pid, SIGKILL);
    return true;
}

#include <fcntl.h>
#include <spawn.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "gui/shell/app.hpp"
#include "gui/shell/children.hpp"
#include "gui/shell/guard.hpp"
#include "platform/stop.hpp"

extern char** environ;

namespace {

void read_next(OutputReader* reader);

void read_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* reader = static_cast<OutputReader*>(data);
    GError* failure = nullptr;
    gsize length = 0;
    gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &failure);
    App* app = reader->app;
    if (line) {
        std::string text(line, length);
        g_free(line);
        guarded("output line", [&] {
            if (reader->is_stderr) app->note_stderr(text, reader->label);
            app->append(text, reader->generation == app->live.counts_epoch, reader->label);
        });
        read_next(reader);
        return;
    }
    guarded("output end", [&] {
        if (failure && !g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            app->append(std::string("Log read failed: ") + failure->message, false, reader->label);
        if (App::Child* child = reader->child) {
            std::erase(child->readers, reader);
            if (--child->open_streams == 0) {
                child->output_done = true;
                app->finish_child(child);
            }
        }
    });
    if (failure) g_error_free(failure);
    g_object_unref(reader->stream);
    delete reader;
}

void read_next(OutputReader* reader) {
    g_data_input_stream_read_line_async(reader->stream, G_PRIORITY_DEFAULT, nullptr, read_line, reader);
}

struct ExitWait {
    App* app;
    App::Child* child;
    int number;
    std::weak_ptr<int> alive;
    ProcessPtr process;
};

void exited(GPid, gint status, gpointer data) {
    std::unique_ptr<ExitWait> wait(static_cast<ExitWait*>(data));
    wait->process->reaped = true;
    wait->process->status = status;
    if (!wait->alive.lock()) return;
    App* app = wait->app;
    App::Child* child = nullptr;
    for (auto& c : app->supervision.children)
        if (c.get() == wait->child && c->number == wait->number) child = c.get();
    if (!child) return;
    guarded("process end", [&] {
        child->succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        child->exited = true;
        platform::close_stop_request(child->stop_event);
        child->stop_event = nullptr;
        std::int64_t quiet = g_get_monotonic_time() + 10'000'000;
        if (app->discovery.device_quiet_until < quiet) app->discovery.device_quiet_until = quiet;
        for (auto& r : app->config.receivers)
            if (r.serial == child->receiver && r.values.count("backend") && r.values.at("backend") == "rx888")
                app->discovery.rx888_released_at = g_get_monotonic_time();
        if (!child->output_done) app->release_output_later(child);
        app->finish_child(child);
    });
}

struct ForcedStop {
    ProcessPtr process;
    std::function<void()> on_forced;
    void* request;  // kept open until the force timer is done, when no slot keeps it
};

}  // namespace

SupervisionState::Child::~Child() { platform::close_stop_request(stop_event); }

void App::attach_output(Process& process, Child* child) {
    process.input = g_unix_output_stream_new(process.pipes[0], TRUE);
    OutputReader* readers[2];
    for (int i = 0; i < 2; ++i) {
        GInputStream* pipe = g_unix_input_stream_new(process.pipes[i == 0 ? 2 : 1], TRUE);
        GDataInputStream* stream = g_data_input_stream_new(pipe);
        g_object_unref(pipe);
        g_data_input_stream_set_newline_type(stream, G_DATA_STREAM_NEWLINE_TYPE_ANY);
        readers[i] = new OutputReader{this, stream, child, live.counts_epoch, child ? child->label : "", i == 0};
    }
    process.pipes[0] = process.pipes[1] = process.pipes[2] = -1;
    if (child) child->readers = {readers[0], readers[1]};
    read_next(readers[0]);
    read_next(readers[1]);
}

Process::~Process() {
    if (input) g_object_unref(input);
    for (int fd : pipes)
        if (fd >= 0) ::close(fd);
}

ProcessPtr spawn_process(const std::vector<std::string>& arguments) {
    auto process = std::make_shared<Process>();
    int ends[3][2];
    int made = 0;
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
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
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
        throw std::runtime_error(std::string("Failed to execute child process “") + arguments[0] + "” (" +
                                 g_strerror(rc) + ")");
    }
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

void App::launch_child(const std::vector<std::string>& arguments, const launcher::ReceiverLaunch& launch,
                       const std::string& config_path, bool follower) {
    auto child = std::make_unique<Child>();
    child->app = this;
    child->receiver = launch.serial;
    child->label = (launch.model.empty() ? launch.serial : launch.model) + " · " + launch.serial;
    child->config_path = config_path;
    child->follower = follower;
    child->started = std::chrono::steady_clock::now();
    child->number = ++supervision.child_serial;
    Child* raw = child.get();
    int number = raw->number;
    supervision.children.push_back(std::move(child));
    spawn_process_async(arguments, alive, [this, raw, number](ProcessPtr process, const std::string& failure) {
        Child* child = nullptr;
        for (auto& c : supervision.children)
            if (c.get() == raw && c->number == number) child = c.get();
        if (!child) {
            if (process) force_exit(*process);
            return;
        }
        if (!process) {
            append("Could not start the receiver program: " + failure, false, child->label);
            child->exited = child->output_done = true;
            child->open_streams = 0;
            finish_child(child);
            return;
        }
        child->process = process;
        attach_output(*process, child);
        g_child_watch_add(process->pid, exited, new ExitWait{this, child, child->number, alive, process});
        // Stopped while it was starting.
        if (child->stop_requested) ask_to_stop(process, forced_notice(child->label), &child->stop_event);
    });
}

void App::release_output_later(Child* child) {
    struct Later {
        App* app;
        Child* child;
        int number;
        std::weak_ptr<int> alive;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 2000,
        +[](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            if (!later->alive.lock()) return G_SOURCE_REMOVE;
            guarded("output release", [later] {
                for (auto& c : later->app->supervision.children) {
                    if (c.get() != later->child || c->number != later->number || c->output_done) continue;
                    for (OutputReader* r : c->readers) r->child = nullptr;
                    c->readers.clear();
                    c->output_done = true;
                    later->app->finish_child(c.get());
                    return;
                }
            });
            return G_SOURCE_REMOVE;
        },
        new Later{this, child, child->number, alive}, +[](gpointer data) { delete static_cast<Later*>(data); });
}

void ask_to_stop(ProcessPtr process, std::function<void()> on_forced, void** slot) {
    void* request = process->reaped ? nullptr : platform::request_stop(static_cast<unsigned long>(process->pid));
    if (process->input) g_output_stream_close(process->input, nullptr, nullptr);
    if (slot) {
        platform::close_stop_request(*slot);
        *slot = request;
        request = nullptr;
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 5000,
        +[](gpointer data) -> gboolean {
            auto* stop = static_cast<ForcedStop*>(data);
            if (force_exit(*stop->process) && stop->on_forced) guarded("forced stop", stop->on_forced);
            return G_SOURCE_REMOVE;
        },
        new ForcedStop{std::move(process), std::move(on_forced), request}, +[](gpointer data) {
            auto* stop = static_cast<ForcedStop*>(data);
            platform::close_stop_request(stop->request);
            delete stop;
        });
}

bool force_exit(Process& process) {
    if (process.reaped || process.pid <= 0) return false;
    if (::kill(-process.pid, SIGKILL) != 0) ::kill(process.pid, SIGKILL);
    return true;
}


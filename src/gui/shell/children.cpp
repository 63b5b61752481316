#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <signal.h>
#include <unistd.h>

#include "gui/shell/app.hpp"
#include "gui/shell/children.hpp"
#include "gui/shell/guard.hpp"
#include "platform/stop.hpp"

namespace {

void child_setup(gpointer) { ::setpgid(0, 0); }

void set_cloexec(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The GUI's ends of a child's pipes are never handed to a later child.
void keep_pipes_private(GSubprocess* process) {
    if (GOutputStream* in = g_subprocess_get_stdin_pipe(process); in && G_IS_UNIX_OUTPUT_STREAM(in))
        set_cloexec(g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(in)));
    for (GInputStream* out : {g_subprocess_get_stdout_pipe(process), g_subprocess_get_stderr_pipe(process)})
        if (out && G_IS_UNIX_INPUT_STREAM(out)) set_cloexec(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(out)));
}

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
};

void exited(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ExitWait> wait(static_cast<ExitWait*>(data));
    GError* failure = nullptr;
    bool waited = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &failure);
    if (!wait->alive.lock()) {
        if (failure) g_error_free(failure);
        return;
    }
    App* app = wait->app;
    App::Child* child = nullptr;
    for (auto& c : app->supervision.children)
        if (c.get() == wait->child && c->number == wait->number) child = c.get();
    if (!child) {
        if (failure) g_error_free(failure);
        return;
    }
    guarded("process end", [&] {
        if (waited)
            child->succeeded = g_subprocess_get_if_exited(G_SUBPROCESS(source)) &&
                               g_subprocess_get_exit_status(G_SUBPROCESS(source)) == 0;
        else
            app->append(std::string("Process wait failed: ") + (failure ? failure->message : ""), false, child->label);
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
    if (failure) g_error_free(failure);
}

struct ForcedStop {
    GSubprocess* process;
    std::function<void()> on_forced;
    void* request;  // kept open until the force timer is done, when no slot keeps it
};

}  // namespace

SupervisionState::Child::~Child() { platform::close_stop_request(stop_event); }

GSubprocess* start_group(const std::vector<std::string>& arguments, GSubprocessFlags flags) {
    std::vector<const gchar*> argv;
    for (auto& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
    // Each child leads its own process group, so a forced end takes what it started too.
    g_subprocess_launcher_set_child_setup(launcher, child_setup, nullptr, nullptr);
    GError* failure = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &failure);
    g_object_unref(launcher);
    if (!process) {
        std::string message = failure ? failure->message : "cannot start the program";
        if (failure) g_error_free(failure);
        throw std::runtime_error(message);
    }
    keep_pipes_private(process);
    return process;
}

GSubprocess* App::spawn(const std::vector<std::string>& arguments, Child* child) {
    GSubprocess* process = start_group(arguments, static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    OutputReader* readers[2];
    for (int i = 0; i < 2; ++i) {
        GInputStream* pipe = i == 0 ? g_subprocess_get_stderr_pipe(process) : g_subprocess_get_stdout_pipe(process);
        GDataInputStream* stream = g_data_input_stream_new(pipe);
        g_data_input_stream_set_newline_type(stream, G_DATA_STREAM_NEWLINE_TYPE_ANY);
        readers[i] = new OutputReader{this, stream, child, live.counts_epoch, child ? child->label : "", i == 0};
    }
    if (child) {
        child->number = ++supervision.child_serial;
        child->readers = {readers[0], readers[1]};
    }
    read_next(readers[0]);
    read_next(readers[1]);
    return process;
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
    child->process = spawn(arguments, child.get());
    Child* raw = child.get();
    supervision.children.push_back(std::move(child));
    g_subprocess_wait_async(raw->process, nullptr, exited, new ExitWait{this, raw, raw->number, alive});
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

void ask_to_stop(GSubprocess* process, std::function<void()> on_forced, void** slot) {
    const gchar* id = g_subprocess_get_identifier(process);
    void* request = id ? platform::request_stop(std::strtoul(id, nullptr, 10)) : nullptr;
    if (GOutputStream* in = g_subprocess_get_stdin_pipe(process)) g_output_stream_close(in, nullptr, nullptr);
    if (slot) {
        platform::close_stop_request(*slot);
        *slot = request;
        request = nullptr;
    }
    g_object_ref(process);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 5000,
        +[](gpointer data) -> gboolean {
            auto* stop = static_cast<ForcedStop*>(data);
            if (force_exit(stop->process) && stop->on_forced) guarded("forced stop", stop->on_forced);
            return G_SOURCE_REMOVE;
        },
        new ForcedStop{process, std::move(on_forced), request}, +[](gpointer data) {
            auto* stop = static_cast<ForcedStop*>(data);
            platform::close_stop_request(stop->request);
            g_object_unref(stop->process);
            delete stop;
        });
}

bool force_exit(GSubprocess* process) {
    const gchar* id = g_subprocess_get_identifier(process);
    if (!id) return false;  // reaped: it has ended
    pid_t pid = static_cast<pid_t>(std::strtol(id, nullptr, 10));
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    return true;
}

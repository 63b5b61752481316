/*
 * Starts receiver programs, forwards their output line by line to the App and follows each one to
 * its end. launch_child registers a Child and spawns the process; once that succeeds,
 * attach_output starts one reader for each output pipe and a child watch waits for the exit. Exit
 * and end of output can come in either order, so each records its own flag on the Child and calls
 * finish_child. Callbacks that may outlive the App or the Child check a weak alive pointer, or
 * look the Child up again, before using it.
 */
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <sys/wait.h>

#include "gui/shell/app.hpp"
#include "gui/support/process.hpp"
#include "gui/support/guard.hpp"
#include "platform/stop.hpp"

namespace {

void read_next(OutputReader* reader);

void read_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* reader = static_cast<OutputReader*>(data);
    GError* failure = nullptr;
    gsize length = 0;
    gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &failure);
    App* app = reader->app;
    // A null line means end of stream when failure is null, and otherwise a read error; both end
    // this reader.
    if (line) {
        std::string text(line, length);
        g_free(line);
        guarded("output line", [&] {
            if (reader->is_stderr) app->note_stderr(text, reader->label);
            // The flag is false for a reader attached before counts_epoch last changed.
            app->append(text, reader->generation == app->live.counts_epoch, reader->label);
        });
        // The next read is requested only after this line is handled, so one read is pending per
        // stream and lines stay in order.
        read_next(reader);
        return;
    }
    guarded("output end", [&] {
        if (failure && !g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            app->append(std::string("Log read failed: ") + failure->message, false, reader->label);
        // Null when the output was attached without a child, or when release_output_later has cut
        // the reader loose; then only the cleanup below remains.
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

// Owned by the child watch until exited takes it over; holding the ProcessPtr keeps the process
// record valid even after the Child is gone.
struct ExitWait {
    App* app;
    App::Child* child;
    int number;
    std::weak_ptr<int> alive;
    ProcessPtr process;
};

void exited(GPid, gint status, gpointer data) {
    std::unique_ptr<ExitWait> wait(static_cast<ExitWait*>(data));
    // Recorded before the alive check, so other holders of the process see that it was reaped even
    // if the App has gone.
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
        // Monotonic time is in microseconds, so this is ten seconds from now; the deadline is only
        // ever moved later.
        std::int64_t quiet = g_get_monotonic_time() + 10'000'000;
        if (app->discovery.device_quiet_until < quiet) app->discovery.device_quiet_until = quiet;
        for (auto& r : app->config.receivers)
            if (r.serial == child->receiver && r.values.count("backend") && r.values.at("backend") == "rx888")
                app->discovery.rx888_released_at = g_get_monotonic_time();
        // A descendant that inherited the pipes can hold them open after the exit, so the wait for
        // end of output is limited.
        if (!child->output_done) app->release_output_later(child);
        app->finish_child(child);
    });
}


}  // namespace

SupervisionState::Child::~Child() { platform::close_stop_request(stop_event); }

void App::attach_output(Process& process, Child* child) {
    process.input = g_unix_output_stream_new(process.pipes[0], TRUE);
    OutputReader* readers[2];
    for (int i = 0; i < 2; ++i) {
        // Index 0 reads pipes[2], the error output, and index 1 reads pipes[1]; TRUE makes the
        // stream close its descriptor.
        GInputStream* pipe = g_unix_input_stream_new(process.pipes[i == 0 ? 2 : 1], TRUE);
        GDataInputStream* stream = g_data_input_stream_new(pipe);
        g_object_unref(pipe);
        g_data_input_stream_set_newline_type(stream, G_DATA_STREAM_NEWLINE_TYPE_ANY);
        readers[i] = new OutputReader{this, stream, child, live.counts_epoch, child ? child->label : "", i == 0};
    }
    // The streams own the descriptors now, so the Process must not keep their numbers.
    process.pipes[0] = process.pipes[1] = process.pipes[2] = -1;
    if (child) child->readers = {readers[0], readers[1]};
    read_next(readers[0]);
    read_next(readers[1]);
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
    // Listed before the spawn so that the callback can find it; moving the unique_ptr leaves the
    // address in raw unchanged.
    supervision.children.push_back(std::move(child));
    spawn_process_async(arguments, alive, [this, raw, number](ProcessPtr process, const std::string& failure) {
        Child* child = nullptr;
        for (auto& c : supervision.children)
            if (c.get() == raw && c->number == number) child = c.get();
        // The entry went away during the start, so nobody would supervise this process.
        if (!child) {
            if (process) force_exit(*process);
            return;
        }
        if (!process) {
            append("Could not start the receiver program: " + failure, false, child->label);
            // No reader or child watch will ever report for this child, so its end state is set by
            // hand.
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
                    // A detached reader goes on forwarding lines and frees itself at end of
                    // stream, but no longer touches the Child.
                    for (OutputReader* r : c->readers) r->child = nullptr;
                    c->readers.clear();
                    c->output_done = true;
                    later->app->finish_child(c.get());
                    // Leaves at once, so the loop does not go on over a list that finish_child may
                    // have changed.
                    return;
                }
            });
            return G_SOURCE_REMOVE;
        },
        new Later{this, child, child->number, alive}, +[](gpointer data) { delete static_cast<Later*>(data); });
}


/*
 * Connects the listening console to its key file, to the two live tabs and to a periodic status
 * download. build() has to run before the other methods are of use, since it creates the key file,
 * the console and both tabs. A change in the console goes into the key file at once and reaches
 * the disk through a single timer that each further change restarts. A download runs in a worker
 * thread that touches only its task data and the shared stop flag; its result comes back to the
 * main loop, where the console is updated.
 */
#include "gui/listening/listening_area.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/report/curl_run.hpp"
#include "platform/owned_file.hpp"

namespace listening_gui {
namespace fs = std::filesystem;

ListeningArea::~ListeningArea() {
    shutdown->store(true);
    // A pending timer means the newest settings are in the key file but not yet on disk, so they
    // are written now, before the key file is released.
    if (save_timer) {
        g_source_remove(save_timer);
        save_layout();
    }
    // The timers hold a raw pointer to this object and must not fire after it is gone.
    for (guint& t : net_timers)
        if (t) g_source_remove(t);
    // reset() clears the pointer before it deletes the console, so a changed hook called during
    // that teardown returns early in console_changed() and starts no new timer.
    console.reset();
    if (layout) g_key_file_unref(layout);
}

void ListeningArea::build(GtkWidget* page, Hooks h) {
    hooks = std::move(h);
    layout = g_key_file_new();
    // The result is ignored: on a first start without a file the key file just stays empty.
    // Comments in the file are kept for the next write.
    if (!hooks.layout_path.empty())
        g_key_file_load_from_file(layout, hooks.layout_path.c_str(), G_KEY_FILE_KEEP_COMMENTS,
                                  nullptr);
    ReceiverConsole::Hooks console_hooks;
    console_hooks.receivers = hooks.receivers;
    console_hooks.log = hooks.log;
    console_hooks.changed = [this] { console_changed(); };
    console_hooks.polls = hooks.net_feed;
    console = std::make_unique<ReceiverConsole>(std::move(console_hooks));
    gtk_box_pack_start(GTK_BOX(page), console->widget(), TRUE, TRUE, 0);
    console->load(layout);
    consumers_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(page), consumers_box, FALSE, FALSE, 0);

    text_modes = std::make_unique<modes_gui::ModesTab>(hooks.text_settings);
    text_modes->channels_on = hooks.known_channels_on;
    images = std::make_unique<images_gui::ImagesTab>(hooks.pictures);
    images->log = hooks.log;

    if (hooks.net_feed) {
        auto tick = +[](gpointer d) -> gboolean {
            auto* area = static_cast<ListeningArea*>(d);
            if (!area->net_fetching && !(area->hooks.closing && area->hooks.closing()) &&
                area->console)
                area->fetch_net();
            return G_SOURCE_CONTINUE;
        };
        net_timers[0] = g_timeout_add_seconds(600, tick, this);
        // A one-shot fetch soon after the start, as the repeating timer first fires after ten
        // minutes.
        net_timers[1] = g_timeout_add_seconds(
            3,
            +[](gpointer d) -> gboolean {
                auto* area = static_cast<ListeningArea*>(d);
                // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first; the
                // destructor would otherwise remove an id that no longer exists.
                area->net_timers[1] = 0;
                if (!area->net_fetching && !(area->hooks.closing && area->hooks.closing()) &&
                    area->console)
                    area->fetch_net();
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

void ListeningArea::note_log(const std::string& line, const std::string& receiver) {
    if (line.compare(0, 4, "SIG ") != 0) return;
    if (text_modes) text_modes->note_log(line, receiver);
    if (images) images->note_log(line, receiver);
}

void ListeningArea::console_changed() {
    if (!console) return;
    console->save(layout);
    // Restarting the timer joins a burst into one write: changes at 0, 300 and 400 ms reach the
    // disk once, at about 900 ms.
    if (save_timer) g_source_remove(save_timer);
    save_timer = g_timeout_add(
        500,
        +[](gpointer d) -> gboolean {
            auto* area = static_cast<ListeningArea*>(d);
            area->save_timer = 0;
            area->save_layout();
            return G_SOURCE_REMOVE;
        },
        this);
}

void ListeningArea::save_layout() {
    if (hooks.layout_path.empty()) return;
    const std::string path = hooks.layout_path;
    gsize length = 0;
    gchar* data = g_key_file_to_data(layout, &length, nullptr);
    if (data && platform::write_private_file(path, std::string_view(data, length))) {
        ++layout_writes;
    } else if (hooks.log) {
        hooks.log("Could not save the audio layout in " + path + ": " + std::strerror(errno));
    }
    g_free(data);
}

std::string ListeningArea::net_feed_url() {
    // A variable that is set but empty counts as unset.
    const char* url = std::getenv("MORLITH_NET_FEED_URL");
    return url && *url ? url : "https://morlith.net/sdr/hwn.json";
}

namespace {
// What one download carries between the threads. The raw area pointer may be used only on the main
// loop and only after alive is found unexpired; shutdown is shared, so the worker can read it even
// when the area is gone.
struct NetTask {
    std::weak_ptr<int> alive;
    ListeningArea* area = nullptr;
    std::shared_ptr<std::atomic<bool>> shutdown;
    std::string url;
    std::string text;
    bool ok = false;
};
}  // namespace

void ListeningArea::fetch_net() {
    if (net_fetching) return;
    net_fetching = true;
    auto* data = new NetTask{alive, this, shutdown, net_feed_url(), {}, false};
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            auto* t = static_cast<NetTask*>(g_task_get_task_data(G_TASK(result)));
            // The area may have been destroyed during the download, so this test comes before any
            // use of t->area.
            if (t->alive.expired()) return;
            auto* area = t->area;
            // Cleared before the early return below, so a failed download does not block the next
            // one.
            area->net_fetching = false;
            if ((area->hooks.closing && area->hooks.closing()) || !area->console || !t->ok) return;
            auto status = listening_model::read_net(t->text);
            area->console->set_net(status.known, status.active, status.level);
        },
        nullptr);
    g_task_set_task_data(task, data, [](gpointer p) { delete static_cast<NetTask*>(p); });
    g_task_run_in_thread(
        task, +[](GTask* task, gpointer, gpointer d, GCancellable*) {
            auto* t = static_cast<NetTask*>(d);
            // With --fail, curl exits with an error on an HTTP error status, so a server's error
            // page is not parsed as the feed.
            auto result =
                run_curl({"--silent", "--show-error", "--fail", "--max-time", "20", t->url}, 25,
                         *t->shutdown, 4096);
            t->ok = result.finished && result.status == 0;
            t->text = result.output;
            g_task_return_boolean(task, TRUE);
        });
    // The running task keeps its own reference until the callback is done; this drops only the
    // creator's.
    g_object_unref(task);
}

}  // namespace listening_gui

/*
 * Runs the service's settings pages inside one tab and keeps the station registered on the web
 * site's list. start() asks off the main loop whether the service can be reached; loaded_outcome()
 * then shows the pages or a reason with a button. From there first_start(), shared() and
 * register_station() lead to a registration run, whose Result comes back to registered(). Workers
 * get copies and leave widgets to the main loop; the directory id is shared under a lock. Until
 * the tab is first seen, its pages are measured out of sight in small steps.
 */
#include "gui/support/sharing_tab.hpp"

#include <glib/gstdio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <thread>

#include "gui/support/label_text.hpp"
#include "platform/owned_file.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/pages.hpp"

namespace json = boost::json;

namespace sharing_gui {

namespace {

// The key file group for the notice, the pushed station and the last warning; under another name,
// what earlier runs remembered would not be found.
const char* const group = "Sharing";

std::string site() {
    return vellix::pages::site;
}

GtkWidget* wrapped(const std::string& text, const char* style) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    // A path or an address in the text breaks too, so that no text widens the window.
    gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    // Caps the natural width, so that a long sentence wraps instead of asking for one long line.
    gtk_label_set_max_width_chars(GTK_LABEL(l), 90);
    if (style) gtk_style_context_add_class(gtk_widget_get_style_context(l), style);
    return l;
}

// Null when the member is absent or of another kind, so lookups can be chained with plain ifs. The
// pointer leads into `o` and lasts no longer than it does.
const json::object* object_at(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_object() ? &v->as_object() : nullptr;
}

// A member that must be an object; the run ends by an exception otherwise.
json::object& must_object(json::object& o, const char* key) {
    json::value* v = o.if_contains(key);
    if (!v || !v->is_object())
        throw std::runtime_error(std::string("the service's settings have no \"") + key + "\"");
    return v->as_object();
}

// A notice with "Sharing settings" (response 1) and OK; `answered` gets the response once
// the user has given it, unless the tab has gone by then.
void dialog(GtkWindow* parent, GtkMessageType type, const std::string& primary,
            const std::string& secondary, std::weak_ptr<int> alive,
            std::function<void(int)> answered) {
    GtkWidget* d = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", primary.c_str());
    // The text goes through "%s", so a percent sign in it is shown as it stands.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", secondary.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(d), "vellix-dialog");
    gtk_dialog_add_button(GTK_DIALOG(d), "Sharing settings", 1);
    gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    struct Answer {
        std::weak_ptr<int> alive;
        std::function<void(int)> answered;
    };
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* a = static_cast<Answer*>(data);
            // Both values are taken out before the dialog is destroyed, because destroying it can
            // release the signal's data. Destroying it before the call also means that `answered`
            // may open another dialog without this one still in the way.
            auto answered = a->answered;
            bool alive = !a->alive.expired();
            gtk_widget_destroy(GTK_WIDGET(dialog));
            if (alive && answered) answered(response);
        }),
        new Answer{std::move(alive), std::move(answered)},
        +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(d);
}

}  // namespace

// Null and values that are not strings give "", so a caller cannot tell a missing member from an
// empty one.
std::string text_of(const json::value* value) {
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Asks the service and waits for the answer. `ok` becomes true only for status 200 with a JSON
// object that has a "settings" member; whether that member is itself an object is left to the
// caller.
json::object state_now(bool& ok) {
    ok = false;
    vellix::pages::ApiReply reply = vellix::pages::ask("GET", "/api/state", "", 5);
    if (reply.status != 200) return {};
    try {
        json::value v = json::parse(reply.body);
        if (v.is_object() && v.as_object().contains("settings")) {
            ok = true;
            return v.as_object();
        }
    } catch (const std::exception&) {
    }
    return {};
}

// An empty path, an unreadable file and a missing key all give "".
std::string read_key(const std::string& path, const char* key) {
    if (path.empty()) return {};
    GKeyFile* file = g_key_file_new();
    std::string out;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* v = g_key_file_get_string(file, group, key, nullptr)) {
            out = v;
            g_free(v);
        }
    }
    g_key_file_unref(file);
    return out;
}

// Loads the whole file, changes one key and writes everything back, so the other groups and their
// comments survive. With an empty path nothing is kept on disk, and the tab's own members have to
// serve.
void write_key(const std::string& path, const char* key, const std::string& value, bool boolean) {
    if (path.empty()) return;
    GKeyFile* file = g_key_file_new();
    GError* failure = nullptr;
    bool exists = g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &failure) &&
        exists) {
        // A file that is there but cannot be read keeps its other groups: nothing is written.
        g_clear_error(&failure);
        g_key_file_unref(file);
        return;
    }
    // A file that does not exist yet also failed to load, but that is no obstacle: the first key
    // written creates it.
    g_clear_error(&failure);
    if (boolean)
        g_key_file_set_boolean(file, group, key, value == "true");
    else
        g_key_file_set_string(file, group, key, value.c_str());
    gchar* folder = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(folder, 0700);
    g_free(folder);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    // It holds the station the phone shares: the owner's alone.
    if (data) platform::write_private_file(path, std::string_view(data, length));
    g_free(data);
    g_key_file_unref(file);
}

// Runs `work` on a thread of its own and `done` on the main loop. `work` may outlive the tab, so
// it must capture copies and not `this`; `done` may use `this`, because it is skipped once the tab
// has gone. If `work` throws, `done` still runs with an empty T, so a flag such as `registering`
// is reset after a failure too.
template <class T>
void SharingTab::off_thread(std::function<T()> work, std::function<void(T)> done) {
    struct Record {
        std::weak_ptr<int> alive;
        std::function<void(T)> done;
        T result{};
    };
    // Owned by the worker until it queues the idle call, and by that call afterwards; the two
    // never use it at once.
    auto* record = new Record{alive_, std::move(done), T{}};
    std::thread([record, work = std::move(work)] {
        try {
            record->result = work();
        } catch (const std::exception& e) {
            g_warning("Vellix request failed: %s", e.what());
            record->result = T{};
        }
        g_idle_add(
            +[](gpointer data) -> gboolean {
                std::unique_ptr<Record> r(static_cast<Record*>(data));
                // A result that arrives after the tab is gone is dropped.
                if (r->alive.lock()) r->done(std::move(r->result));
                return G_SOURCE_REMOVE;
            },
            record);
    }).detach();
}

SharingTab::SharingTab(GtkWindow* window, std::string ini_path)
    : window_(window), ini_path_(std::move(ini_path)) {
    std::weak_ptr<int> alive = alive_;
    vellix::pages::on_stay_on_air([this, alive](bool on) {
        if (alive.lock() && stay_on_air_changed) stay_on_air_changed(on);
    });
    stack_ = gtk_stack_new();
    // A reference of the tab's own: the window may be destroyed first, and the destructor still
    // needs the stack.
    g_object_ref_sink(stack_);
    GtkWidget* waiting =
        wrapped("Looking for Vellix, which shares your receivers on the web…", "muted");
    gtk_widget_set_valign(waiting, GTK_ALIGN_START);
    gtk_widget_set_margin_top(waiting, 20);
    gtk_widget_set_margin_start(waiting, 20);
    gtk_stack_add_named(GTK_STACK(stack_), waiting, "waiting");

    missing_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(missing_box_, 20);
    gtk_widget_set_margin_start(missing_box_, 20);
    missing_label_ = wrapped("", nullptr);
    missing_button_ = gtk_button_new_with_label("");
    gtk_widget_set_halign(missing_button_, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(missing_box_), missing_label_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(missing_box_), missing_button_, FALSE, FALSE, 0);
    gtk_stack_add_named(GTK_STACK(stack_), missing_box_, "missing");
    // One button for both reasons. For another owner it asks to change the owner and starts again
    // only if that succeeded; otherwise it simply starts again.
    g_signal_connect(
        missing_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
            auto* tab = static_cast<SharingTab*>(d);
            if (tab->missing_kind_ != Missing::other_owner) {
                tab->start();
                return;
            }
            vellix::pages::become_owner([tab, alive = std::weak_ptr<int>(tab->alive_)](bool made) {
                if (made && alive.lock()) tab->start();
            });
        }),
        this);
    gtk_widget_show_all(stack_);
    // The first view: show_child() could not switch to the pages while the tab was out of sight,
    // so the page wanted last is asked for once more, now that the stack is mapped.
    g_signal_connect(stack_, "map", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* tab = static_cast<SharingTab*>(d);
                         if (!tab->wanted_.empty()) tab->show_child(tab->wanted_);
                     }),
                     this);
}

// The timers, the idle call and the frame handler hold a bare pointer to the tab, so all of them
// are taken off before it goes.
SharingTab::~SharingTab() {
    for (guint* t : {&retry_timer_, &warning_timer_, &register_timer_})
        if (*t) g_source_remove(*t);
    stop_measuring();
    vellix::pages::on_stay_on_air(nullptr);
    g_object_unref(stack_);
}

// The returned function holds the shared record and not the tab, so a worker can call it even
// after the tab has gone. A state without a directory id stores "", which forgets an earlier one.
std::function<void(const json::object&)> SharingTab::noter() const {
    std::shared_ptr<Shared> shared = shared_;
    return [shared](const json::object& state) {
        std::string id;
        if (const json::object* s = object_at(state, "settings"))
            if (const json::object* d = object_at(*s, "directory"))
                id = text_of(d->if_contains("id"));
        std::lock_guard hold(shared->lock);
        shared->directory_id = id;
    };
}

void SharingTab::note_state(const json::object& state) {
    noter()(state);
}

std::string SharingTab::directory_id() const {
    std::lock_guard hold(shared_->lock);
    return shared_->directory_id;
}

// Reports the pages as soon as they are wanted, even while the stack still has the waiting text as
// its child because the tab is out of sight.
std::string SharingTab::visible_page() const {
    if (wanted_ == "pages") return wanted_;  // shown once the tab is
    const char* name = gtk_stack_get_visible_child_name(GTK_STACK(stack_));
    return name ? name : "";
}

void SharingTab::show_child(const std::string& name) {
    // Noted before anything can return early, since the map handler and visible_page() rely on it.
    wanted_ = name;
    GtkWidget* child = gtk_stack_get_child_by_name(GTK_STACK(stack_), name.c_str());
    if (!child) return;
    if (child == pages_box_) {
        if (!gtk_widget_get_mapped(stack_)) {
            ready_pages();  // shown once the tab is
            return;
        }
        // Ends the out-of-sight mode, in which the stack measured its visible child alone, before
        // the pages come on screen.
        measure_alone(false);
        if (!gtk_widget_get_visible(child)) {
            // When they were readied ahead, the pages were held back there already, and some may
            // have been released since.
            if (!ahead_started_) vellix::pages::hold_back_pages();
            gtk_widget_show(child);
        }
    }
    // GtkStack does not switch to a hidden child, and a child already on show needs no new layout.
    if (gtk_widget_get_visible(child) && gtk_stack_get_visible_child(GTK_STACK(stack_)) != child)
        gtk_stack_set_visible_child(GTK_STACK(stack_), child);
}

// The stack measures every page it holds shown, or (while the settings pages are readied
// out of sight) the one it shows alone; then switching its page lays the window out anew.
void SharingTab::measure_alone(bool alone) {
    gtk_stack_set_hhomogeneous(GTK_STACK(stack_), !alone);
    gtk_stack_set_vhomogeneous(GTK_STACK(stack_), !alone);
}

// Out of sight, the pages are shown in the stack without being the page it shows, which it
// then measures alone: the window works out their looks at its next frame. Their sizes are
// then worked out a few widgets a main-loop turn, a held-back page at a time, and the pages
// are hidden again, so that the first view only places them (worked out there, they held
// the main loop for frames).
void SharingTab::ready_pages() {
    // Readied once at most: nothing to do before the pages are built, after a first round has
    // begun, or when they are already shown.
    if (!pages_box_ || ahead_started_ || gtk_widget_get_visible(pages_box_)) return;
    ahead_started_ = true;
    measure_alone(true);
    vellix::pages::hold_back_pages();
    gtk_widget_show(pages_box_);
    measure_after_frame(pages_box_);
}

// The pages changed while they wait hidden for their first view (an answer of the service
// that came late rebuilds rows of them): they are worked out again, as a whole, out of sight.
void SharingTab::pages_changed() {
    // Before ahead_whole_ is set the pass over the whole is still to come and will pick up the
    // change; on screen the window's own layout does. Otherwise a pass under way is dropped and
    // begun again.
    if (!ahead_whole_ || !pages_box_ || gtk_widget_get_mapped(stack_)) return;
    stop_measuring();
    measure_alone(true);
    gtk_widget_show(pages_box_);
    measure_after_frame(pages_box_);
}

void SharingTab::measure_after_frame(GtkWidget* part) {
    // A window that is not realized has no frame clock. Nothing is measured ahead then, and the
    // first view does the work itself. A clock already held means that a part is waiting for its
    // frame, and one at a time is enough.
    GdkFrameClock* clock = window_ ? gtk_widget_get_frame_clock(GTK_WIDGET(window_)) : nullptr;
    if (!clock || gtk_widget_get_mapped(stack_) || ahead_clock_) return;
    // References on both, because the part or the window may be destroyed before the frame comes.
    ahead_part_ = GTK_WIDGET(g_object_ref(part));
    ahead_clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    ahead_frame_ =
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                             static_cast<SharingTab*>(d)->measure_part();
                         }),
                         this);
}

namespace {

// What a layout of `w` measures: it and its shown widgets, children before their parents.
void shown_widgets(GtkWidget* w, std::vector<GtkWidget*>& out) {
    if (!gtk_widget_get_visible(w)) return;
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = children; l; l = l->next) shown_widgets(GTK_WIDGET(l->data), out);
        g_list_free(children);
    }
    // The list holds a reference to each widget, given back by measure_some() after measuring or
    // by stop_measuring() for the rest.
    out.push_back(GTK_WIDGET(g_object_ref(w)));
}

}  // namespace

// Brings the measuring to rest from any stage, whether waiting for a frame or working through the
// list. It may be called when nothing runs, because each id and pointer is checked or cleared.
void SharingTab::stop_measuring() {
    if (ahead_clock_) {
        g_signal_handler_disconnect(ahead_clock_, ahead_frame_);
        g_clear_object(&ahead_clock_);
    }
    g_clear_object(&ahead_part_);
    if (ahead_idle_) g_source_remove(ahead_idle_);
    ahead_idle_ = 0;
    for (GtkWidget* w : ahead_) g_object_unref(w);
    ahead_.clear();
}

// The frame after a part was shown: its looks are known now.
void SharingTab::measure_part() {
    // stop_measuring() drops the reference in ahead_part_, so the part needs another one until the
    // end of this method. That call also takes the handler off, which makes this run once for each
    // part.
    GtkWidget* part = GTK_WIDGET(g_object_ref(ahead_part_));
    stop_measuring();
    // A part without a parent was removed while it waited, so the next one is taken.
    if (gtk_widget_get_parent(part))
        measure_soon(part);
    else
        measure_next();
    g_object_unref(part);
}

void SharingTab::measure_soon(GtkWidget* part) {
    shown_widgets(part, ahead_);
    // For a box with labels a and b the list is a, b, box; reversed, it gives up a first and the
    // box last. GTK keeps the sizes it has worked out, so the box can use those of its labels
    // instead of measuring everything in one go.
    std::reverse(ahead_.begin(), ahead_.end());  // taken from the back
    // Low priority lets input, redraws and ordinary idle calls go first.
    ahead_idle_ = g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer d) -> gboolean {
            auto* tab = static_cast<SharingTab*>(d);
            if (tab->measure_some()) return G_SOURCE_CONTINUE;
            // Cleared before measure_next(), which may start a new idle call and store its id
            // here; cleared afterwards, that id would be lost and the call could not be removed.
            tab->ahead_idle_ = 0;
            tab->measure_next();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// The next held-back page; after the last, the pages once more as a whole, for what
// changed meanwhile (the service's state, the sidebar's entries). Then they wait hidden,
// so that what changes in them until the first view lays nothing out.
void SharingTab::measure_next() {
    // Once the tab is in view the pages must stay as they are: hiding them here would blank what
    // the user is looking at.
    if (gtk_widget_get_mapped(stack_)) return;
    if (ahead_whole_) {
        gtk_widget_hide(pages_box_);
        measure_alone(false);
        return;
    }
    // Showing a page gives its widgets new looks to work out, so its measuring waits for a frame
    // as well. When the last one has been measured, null leads to the pass over the whole.
    if (GtkWidget* page = vellix::pages::show_held_page()) {
        measure_after_frame(page);
        return;
    }
    ahead_whole_ = true;
    measure_soon(pages_box_);
}

// A few milliseconds' worth; whether any are left. On screen, the window's own layout
// measures what it needs.
bool SharingTab::measure_some() {
    // The time is in microseconds, so a turn takes about 3 ms. It is looked at before each widget,
    // and a single slow one can run past it.
    const gint64 until = g_get_monotonic_time() + 3000;
    while (!ahead_.empty() && !gtk_widget_get_mapped(stack_) && g_get_monotonic_time() < until) {
        GtkWidget* w = ahead_.back();
        ahead_.pop_back();
        int min = 0, natural = 0, height = 0, natural_height = 0;
        // The width comes first because wrapped labels need it: their height is asked for at the
        // natural width just found.
        gtk_widget_get_preferred_width(w, &min, &natural);
        gtk_widget_get_preferred_height(w, &height, &natural_height);
        gtk_widget_get_preferred_height_for_width(w, natural, &height, &natural_height);
        g_object_unref(w);
    }
    return !ahead_.empty() && !gtk_widget_get_mapped(stack_);
}

std::string SharingTab::missing_text() const {
    return gtk_label_get_text(GTK_LABEL(missing_label_));
}

// Can be called again at any time, by the button, the retry timer or a change of owner. The pages
// are built on the first call; later ones only ask for the service again.
void SharingTab::start() {
    // A pending retry is dropped, so that a press of the button is not followed by a second
    // attempt from the timer.
    if (retry_timer_) {
        g_source_remove(retry_timer_);
        retry_timer_ = 0;
    }
    // A variable that is set but empty counts as not set.
    if (const char* s = std::getenv("VELLIX_SETTINGS_SOCKET"); s && *s)
        vellix::pages::use_socket(s);
    if (!gtk_stack_get_child_by_name(GTK_STACK(stack_), "pages")) {
        vellix::pages::Options options;
        options.title = "SHARING";
        options.sdr_page = false;
        options.sharing_box = true;
        options.in_spotter = true;
        options.share_label = "Share my receivers on " + site();
        GtkWidget* frame = vellix::pages::build(window_, options);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        callsign_hint_label_ =
            wrapped("Enter your callsign on the Settings tab to appear on " + site() + "'s list.",
                    "warning");
        gtk_widget_set_margin_top(callsign_hint_label_, 8);
        gtk_widget_set_margin_bottom(callsign_hint_label_, 8);
        gtk_widget_set_margin_start(callsign_hint_label_, 20);
        // Keeps the show_all calls from revealing the hint; registered() decides when it is seen.
        gtk_widget_set_no_show_all(callsign_hint_label_, TRUE);
        gtk_box_pack_start(GTK_BOX(box), callsign_hint_label_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), frame, TRUE, TRUE, 0);
        gtk_widget_show_all(box);
        gtk_stack_add_named(GTK_STACK(stack_), box, "pages");
        pages_box_ = box;
        // Hidden until the service answers: a stack of pages shown is worked out whole, and
        // this one's hundreds of labels would hold the main loop for frames just after start.
        if (!gtk_widget_get_mapped(stack_)) gtk_widget_hide(box);
    }
    // Pages that have loaded once stay in view while the service is asked again.
    if (!loaded) show_child("waiting");
    off_thread<int>([] { return static_cast<int>(vellix::pages::reach_service()); },
                    [this](int reach) { loaded_outcome(reach); });
}

// An answering service whose settings do not load is treated like one that is not running. The
// settings are loaded before the pages are shown, and `loaded` is set before first_start(),
// because the steps after it check that flag.
void SharingTab::loaded_outcome(int reach) {
    if (reach == static_cast<int>(vellix::pages::Reach::answered)) {
        if (!vellix::pages::load()) {
            show_missing(Missing::service_down);
            return;
        }
        // start() can lead here several times, but the pages' timers are started on the first
        // success alone.
        if (!loaded) vellix::pages::start_timers();
        loaded = true;
        missing_kind_ = Missing::none;
        show_child("pages");
        first_start();
        // One timer for the life of the tab. Its first tick is a minute away, hence the direct
        // check after it.
        if (!warning_timer_)
            warning_timer_ = g_timeout_add_seconds(
                60,
                +[](gpointer d) -> gboolean {
                    static_cast<SharingTab*>(d)->check_warning();
                    return G_SOURCE_CONTINUE;
                },
                this);
        check_warning();
        pages_changed();
    } else if (reach == static_cast<int>(vellix::pages::Reach::no_answer)) {
        show_missing(Missing::other_owner);
    } else {
        show_missing(Missing::service_down);
    }
}

// Notes the reason as well as showing it, because the button acts on missing_kind_.
void SharingTab::show_missing(Missing kind) {
    missing_kind_ = kind;
    if (kind == Missing::other_owner) {
        support_gui::set_label_text(
            GTK_LABEL(missing_label_),
            "Vellix on this computer is set up for another user, the station owner: only they can "
            "share its receivers. To share yours, make yourself the station owner.");
        support_gui::set_button_label(GTK_BUTTON(missing_button_), "Make me the station owner");
    } else {
        support_gui::set_label_text(
            GTK_LABEL(missing_label_),
            "Vellix's service is not running, so your receivers cannot be shared right now. "
            "Start the “vellix” system service (systemctl start vellix), or install Vellix again.");
        support_gui::set_button_label(GTK_BUTTON(missing_button_), "Try again");
    }
    gtk_widget_show_all(missing_box_);
    show_child("missing");
    // A stopped service may come back by itself, so it is tried again after 30 seconds. Another
    // owner stays until the user acts, and no timer runs for that.
    if (kind == Missing::service_down && !retry_timer_)
        retry_timer_ = g_timeout_add_seconds(
            30,
            +[](gpointer d) -> gboolean {
                auto* tab = static_cast<SharingTab*>(d);
                // This source is running now and ends by its return value; with the id left in
                // place, start() would remove it as a pending retry.
                tab->retry_timer_ = 0;
                tab->start();
                return G_SOURCE_REMOVE;
            },
            this);
}

bool SharingTab::callsign_hint() const {
    return callsign_hint_label_ && gtk_widget_get_visible(callsign_hint_label_);
}

// Empty when the service gives no state; a missing or non-numeric port leaves the default below.
std::string SharingTab::station_page_url() const {
    bool ok = false;
    json::object state = state_now(ok);
    if (!ok) return {};
    long long port = 8074;
    if (const json::object* s = object_at(state, "settings"))
        if (const json::object* n = object_at(*s, "network"))
            if (const json::value* p = n->if_contains("port")) {
                // The parser yields a signed or unsigned integer or a double depending on how the
                // number is written; a fraction is cut off, so 8080.9 gives 8080.
                if (p->is_int64())
                    port = p->as_int64();
                else if (p->is_uint64())
                    port = static_cast<long long>(p->as_uint64());
                else if (p->is_double())
                    port = static_cast<long long>(std::trunc(p->as_double()));
            }
    return "http://127.0.0.1:" + std::to_string(port) + "/?local=1&embed=1";
}

// ---- Notice, first-run answers and reachability warnings ----

bool SharingTab::notice_shown(const std::string& path) {
    if (path.empty()) return false;
    GKeyFile* file = g_key_file_new();
    bool shown = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
                 g_key_file_get_boolean(file, group, "notice-shown", nullptr);
    g_key_file_unref(file);
    return shown;
}

void SharingTab::remember_notice(const std::string& path) {
    write_key(path, "notice-shown", "true", true);
}

// Decides what has to happen before registration: wait for the assistant, show the notice, or go
// straight on. It reads the service's state anew each time, so the retry after a failed
// registration also sees that sharing was switched off meanwhile.
void SharingTab::first_start() {
    // The assistant's answers come through apply_setup(), which clears this flag and calls here
    // again.
    if (setup_pending) return;
    bool ok = false;
    json::object state = state_now(ok);
    if (!ok) return;
    note_state(state);
    const json::object* settings = object_at(state, "settings");
    bool pending = false;
    const json::value* sharing = settings ? settings->if_contains("sharing") : nullptr;
    if (settings)
        if (const json::value* p = settings->if_contains("sharing_pending"); p && p->is_bool())
            pending = p->as_bool();
    // Sharing was switched off and is not waiting to begin, so there is nothing to give notice of.
    // The run still takes over the callsign and grid, but registers nothing while sharing is off.
    if (sharing && sharing->is_bool() && !sharing->as_bool() && !pending) {
        register_station();
        return;
    }
    // Without a key file the notice is remembered for the life of the tab.
    bool told = ini_path_.empty() ? notice_seen_ : notice_shown(ini_path_);
    if (told) {
        shared(pending);
        return;
    }
    // The notice first; sharing goes on once it is answered.
    auto answered = [this, pending](int answer) {
        ++notices;
        notice_seen_ = true;
        if (!ini_path_.empty()) remember_notice(ini_path_);
        if (answer == 1 && show_sharing) show_sharing();
        shared(pending);
    };
    // With this hook set, its return value stands for the user's answer and no dialog opens.
    if (notice) {
        answered(notice());
        return;
    }
    dialog(window_, GTK_MESSAGE_INFO, "Your receivers are now shared on the web",
           "Listeners can hear them at " + site() +
               "/websdr.html. You are responsible for what you share.\n\nTo stop, untick “Share my "
               "receivers on " +
               site() + "” on the Sharing tab.",
           alive_, answered);
}

// Pending sharing is switched on first. If the service refuses, the method ends there, since a
// registration run would find sharing off and not register.
void SharingTab::shared(bool pending) {
    if (pending) {
        vellix::pages::ApiReply r = vellix::pages::ask("POST", "/api/sharing", "{\"on\":true}", 8);
        if (r.status != 200) return;
        if (loaded && !vellix::pages::dirty()) vellix::pages::load();
        pages_changed();
    }
    register_station();
}

// Takes the assistant's answers. The requests run one after another on a worker, and first_start()
// follows on the main loop when sharing was chosen.
void SharingTab::apply_setup(bool share, int listeners) {
    setup_pending = false;
    // The user has just decided about sharing, so first_start() must not show the notice on top of
    // that.
    notice_seen_ = true;
    if (!ini_path_.empty()) remember_notice(ini_path_);
    auto note = noter();
    off_thread<bool>(
        [share, listeners, note] {
            vellix::pages::ApiReply r = vellix::pages::ask(
                "POST", "/api/sharing", share ? "{\"on\":true}" : "{\"on\":false}", 8);
            bool ok = false;
            json::object state = state_now(ok);
            if (ok) {
                note(state);
                // The settings are sent back as a whole with one value changed, so they are taken
                // from the state read after the switch. With 0 listeners the service keeps its own
                // limit.
                if (listeners > 0 && share) {
                    json::object settings = state.at("settings").as_object();
                    must_object(settings, "listeners")["max"] = listeners;
                    vellix::pages::ask("PUT", "/api/settings", json::serialize(settings), 10);
                }
            }
            return r.status == 200;
        },
        [this, share](bool) {
            if (loaded && !vellix::pages::dirty()) vellix::pages::load();
            if (share) first_start();
            pages_changed();
        });
}

// Warns once for each kind of trouble. A kind seen for the first time is remembered and shown; the
// same kind a minute later is silent. Once the station is reached the memory is cleared, so that
// kind can warn again.
void SharingTab::check_warning() {
    off_thread<std::string>(
        [] {
            vellix::pages::ApiReply r = vellix::pages::ask("GET", "/api/state", "", 5);
            return r.status == 200 ? r.body : std::string();
        },
        [this](std::string body) {
            // No answer says nothing about the port, so the mark and the remembered kind stay.
            if (body.empty()) return;
            vellix::pages::PortWarning verdict = vellix::pages::port_warning(body);
            if (warning_mark) warning_mark(!verdict.kind.empty());
            std::string last =
                ini_path_.empty() ? last_warning_ : read_key(ini_path_, "port-warning");
            if (verdict.reached && !last.empty()) {
                last_warning_.clear();
                write_key(ini_path_, "port-warning", "");
            }
            if (verdict.kind.empty() || verdict.kind == last) return;
            // Left before the new kind is remembered: a later check finds it still new and can
            // show it when the open dialog is gone.
            if (warning_open_) return;
            last_warning_ = verdict.kind;
            write_key(ini_path_, "port-warning", verdict.kind);
            ++warnings;
            // With the hook set, the warning is counted and remembered, but no dialog opens.
            if (notice) return;
            warning_open_ = true;
            dialog(window_, GTK_MESSAGE_WARNING, verdict.title, verdict.text, alive_,
                   [this](int answer) {
                       warning_open_ = false;
                       if (answer == 1 && show_sharing) {
                           show_sharing();
                           vellix::pages::show_page("overview");
                       }
                   });
        });
}

// ---- Registration ----

Station SharingTab::pushed() const {
    // The callsign and grid this tab last saw in the service as its own. A value there that
    // differs from them was set by someone else, and registration_run() leaves it alone.
    if (ini_path_.empty()) return pushed_station_;
    return {read_key(ini_path_, "pushed-callsign"), read_key(ini_path_, "pushed-grid")};
}

void SharingTab::remember_pushed(const Station& station) {
    // Kept in the member as well, because write_key() does nothing without a path.
    pushed_station_ = station;
    write_key(ini_path_, "pushed-callsign", station.callsign);
    write_key(ini_path_, "pushed-grid", station.grid);
}

// One run at a time. A call during a run is noted and leads to one further run afterwards, however
// many calls there were; that run reads the station anew and so gets the latest values.
void SharingTab::register_station() {
    if (registering) {
        register_again_ = true;
        return;
    }
    registering = true;
    register_again_ = false;
    Station ours = current_station ? current_station() : Station{};
    // What this run was asked with, for station_saved() to compare against.
    asked_station_ = ours;
    Station before = pushed();
    auto note = noter();
    off_thread<Result>([ours, before, note] { return registration_run(ours, before, note); },
                       [this](Result r) { registered(r); });
}

void SharingTab::station_saved() {
    // Before the pages have loaded there is nothing to do: the first load goes through
    // first_start() and registers with the station of that moment.
    if (!loaded) return;
    Station now = current_station ? current_station() : Station{};
    // A save that left the callsign and grid alone starts no new run.
    if (now.callsign == asked_station_.callsign && now.grid == asked_station_.grid) return;
    register_station();
}

// Runs on a worker and touches no member of the tab: it gets copies and answers with a Result. It
// tidies the callsign and grid, works out which may replace the service's, sends the settings if
// something changed, and registers last, so that the service already has the new station. An
// exception, such as settings without a "station", ends as an empty Result through off_thread().
SharingTab::Result SharingTab::registration_run(
    const Station& ours_in, const Station& pushed,
    const std::function<void(const json::object&)>& note) {
    Result r;
    bool ok = false;
    json::object state = state_now(ok);
    if (!ok) {
        r.message = "the Vellix service did not answer";
        return r;
    }
    note(state);
    json::object settings = state.at("settings").as_object();
    json::object& station = must_object(settings, "station");

    std::string call = ours_in.callsign;
    for (char& c : call) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Over 20 characters it is dropped, and an empty value is never sent.
    if (call.size() > 20) call.clear();
    // Six characters are kept and put into the usual letter case: "jo62QMxx" becomes "jo62QM" and
    // then "JO62qm". Four characters are accepted too, while "JO62q" matches neither form and is
    // dropped.
    std::string grid = ours_in.grid.substr(0, std::min<std::size_t>(6, ours_in.grid.size()));
    static const std::regex grid_form("[A-Ra-r]{2}[0-9]{2}([A-Xa-x]{2})?", std::regex::ECMAScript);
    if (std::regex_match(grid, grid_form)) {
        for (std::size_t i = 0; i < grid.size(); ++i)
            grid[i] = static_cast<char>(i < 4 ? std::toupper(static_cast<unsigned char>(grid[i]))
                                              : std::tolower(static_cast<unsigned char>(grid[i])));
    } else {
        grid.clear();
    }

    r.callsign_before = text_of(station.if_contains("callsign"));
    r.grid_before = text_of(station.if_contains("grid"));
    r.callsign_now = r.callsign_before;
    r.grid_now = r.grid_before;
    // Replaces a value of the service only if it is empty or is the one pushed before. With JO62qm
    // pushed and still there, a new JO63aa goes in; if the service holds JN58td instead, that
    // stays and `pushed_out` remains empty. A value already equal to ours counts as pushed but not
    // as a change.
    auto keep = [&](const std::string& ours, const std::string& was_pushed, const char* key,
                    std::string& now, std::string& pushed_out) {
        if (ours.empty()) return;
        if (now == ours) {
            pushed_out = ours;
        } else if (now.empty() || now == was_pushed) {
            station[key] = ours;
            now = ours;
            r.changed = true;
            pushed_out = ours;
        }
    };
    keep(call, pushed.callsign, "callsign", r.callsign_now, r.pushed_callsign);
    keep(grid, pushed.grid, "grid", r.grid_now, r.pushed_grid);

    bool sharing = true;
    if (const json::value* s = settings.if_contains("sharing"); s && s->is_bool())
        sharing = s->as_bool();
    std::string id = text_of(must_object(settings, "directory").if_contains("id"));
    bool register_now = false;
    bool lowered = false;
    if (sharing) {
        // The list needs a callsign or a station name. Without either the run does not register,
        // and registered() shows the hint.
        r.no_name = r.callsign_now.empty() && text_of(station.if_contains("name")).empty();
        // An existing id means the station is registered already, so a later run neither registers
        // again nor touches the listener limit.
        if (id.empty() && !r.no_name) {
            json::object& listeners = must_object(settings, "listeners");
            if (const json::value* m = listeners.if_contains("max");
                m && m->is_number() && m->to_number<double>() == 10) {
                listeners["max"] = 4;
                lowered = true;
            }
            register_now = true;
        }
    }
    // Only what this run changed is sent: an unchanged document is not written back.
    if (r.changed || lowered) {
        vellix::pages::ApiReply put =
            vellix::pages::ask("PUT", "/api/settings", json::serialize(settings), 10);
        // Nothing was taken over, so the pushed values are cleared, or registered() would remember
        // a station the service does not have. Registration is left out as well.
        if (put.status != 200) {
            r.message = "the settings were not taken (" + put.body.substr(0, 200) + ")";
            r.pushed_callsign.clear();
            r.pushed_grid.clear();
            r.changed = false;
            return r;
        }
        r.lowered_listeners = lowered;
    }
    if (!register_now) return r;
    vellix::pages::ApiReply reg =
        vellix::pages::ask("POST", "/api/register", "{\"email\":\"\"}", 35);
    if (reg.status == 200) {
        r.registered = true;
    } else if (reg.status == 0) {
        r.message = site() + " did not answer";
    } else {
        // Stands when the body is not JSON or names no error.
        r.message = site() + " did not answer";
        try {
            json::value v = json::parse(reg.body);
            if (v.is_object())
                if (const json::value* e = v.as_object().if_contains("error"))
                    r.message = text_of(e);
        } catch (const std::exception&) {
        }
    }
    return r;
}

// Back on the main loop: remembers what was pushed, brings the pages up to date, tells the user,
// and sets the next attempt after a failure.
void SharingTab::registered(const Result& r) {
    registering = false;
    // An empty field means that the run did not settle that value, so the one remembered before is
    // kept for it.
    if (!r.pushed_callsign.empty() || !r.pushed_grid.empty()) {
        Station p = pushed();
        if (!r.pushed_callsign.empty()) p.callsign = r.pushed_callsign;
        if (!r.pushed_grid.empty()) p.grid = r.pushed_grid;
        remember_pushed(p);
    }
    if (callsign_hint_label_) gtk_widget_set_visible(callsign_hint_label_, r.no_name);
    const std::string limit = r.lowered_listeners ? " Listeners at once went from 10 to 4 for a "
                                                    "start; raise it on the Listeners page when "
                                                    "your connection carries more."
                                                  : "";
    bool warn = false;
    if (r.changed || r.registered || r.lowered_listeners) {
        // With unsaved edits the pages are not loaded again. The changed values are put in one by
        // one, and only where the field still shows the old value, so that what the user has typed
        // stays.
        if (vellix::pages::dirty()) {
            if (r.callsign_now != r.callsign_before &&
                vellix::pages::field("station.callsign") == r.callsign_before)
                vellix::pages::set_field("station.callsign", r.callsign_now);
            if (r.grid_now != r.grid_before &&
                vellix::pages::field("station.grid") == r.grid_before)
                vellix::pages::set_field("station.grid", r.grid_now);
            if (r.lowered_listeners && vellix::pages::field("listeners.max") == "10")
                vellix::pages::set_field("listeners.max", "4");
        } else if (loaded) {
            vellix::pages::load();
        }
        if (!r.message.empty()) {
            warn = true;
        } else if (r.registered) {
            // An attempt set by an earlier failure is no longer needed.
            if (register_timer_) {
                g_source_remove(register_timer_);
                register_timer_ = 0;
            }
            vellix::pages::message(
                "Registered on " + site() +
                    ": your station appears on the list as soon as listeners can reach it." + limit,
                "good");
        }
    } else if (!r.message.empty()) {
        warn = true;
    }
    if (warn) {
        vellix::pages::message("Not on " + site() + "'s list yet: " + r.message +
                                   ". Morlith tries again in ten minutes." + limit,
                               "warning");
        // A newer failure starts the ten minutes afresh, which leaves one timer at most.
        if (register_timer_) g_source_remove(register_timer_);
        register_timer_ = g_timeout_add_seconds(
            600,
            +[](gpointer d) -> gboolean {
                auto* tab = static_cast<SharingTab*>(d);
                // Cleared first, since this source ends here and its id must not be removed later.
                tab->register_timer_ = 0;
                tab->first_start();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    pages_changed();
    // Last, so that the new run starts from the pushed station just remembered and with
    // `registering` already cleared.
    if (register_again_) register_station();
}

}  // namespace sharing_gui

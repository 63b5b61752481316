/*
 * Runs the listening panel. One shared state holds the tuning, the receivers and what is on the
 * air; widget handlers change it, then paint() redraws the widgets and apply() sends the engine an
 * ADD, SET or REMOVE if the two differ. Requests run on a worker thread, one at a time, and
 * finish() takes the reply on the main loop and calls apply() again, which catches up with changes
 * made meanwhile. While `painting` is set, handlers ignore the signals that setting widgets
 * causes. Callbacks hold weak references, and the destructor takes the channel off the air.
 */
#include "gui/listening/console.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/core/band_presets.hpp"
#include "engine/live/control_client.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "gui/support/label_text.hpp"

namespace listening_gui {
namespace lm = listening_model;

namespace {

using StatePtr = std::shared_ptr<ReceiverConsole::State>;
using Request = ReceiverConsole::State::Request;

// The locked pointer is released on return, so the result is not kept alive by this call but by
// the console, or by a request still under way. It is null once the state is gone, which callers
// must test.
ReceiverConsole::State* from(gpointer d) {
    return static_cast<std::weak_ptr<ReceiverConsole::State>*>(d)->lock().get();
}
void free_ref(gpointer d, GClosure*) {
    delete static_cast<std::weak_ptr<ReceiverConsole::State>*>(d);
}

// Handlers hold a weak reference: the panel never keeps the state alive by itself.
template <typename F>
void connect(GtkWidget* w, const char* signal, F handler, const StatePtr& state) {
    // GLib calls free_ref when the handler is disconnected or its widget goes, which deletes the
    // weak pointer allocated here. Handlers must be plain functions or lambdas without captures,
    // because G_CALLBACK casts a function pointer; that is why they are passed with a leading
    // plus.
    g_signal_connect_data(w, signal, G_CALLBACK(handler),
                          new std::weak_ptr<ReceiverConsole::State>(state), free_ref,
                          GConnectFlags(0));
}

GtkWidget* small(const char* text) {
    GtkWidget* l = gtk_label_new(text);
    gtk_style_context_add_class(gtk_widget_get_style_context(l), "small");
    return l;
}

void add_class(GtkWidget* w, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(w), name);
}
// Adding a class that is present, or removing one that is absent, changes nothing, so paint() can
// call this on each pass without tracking the old state.
void set_class(GtkWidget* w, const char* name, bool on) {
    if (on)
        gtk_style_context_add_class(gtk_widget_get_style_context(w), name);
    else
        gtk_style_context_remove_class(gtk_widget_get_style_context(w), name);
}

// Runs off the main thread, so it reads only the request's own strings and touches neither widgets
// nor the state. Exceptions are turned into a task error because they must not leave a C callback.
void request_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* r = static_cast<Request*>(data);
    try {
        std::string reply = audio_request(r->socket, r->text, 5000);
        // The reply is duplicated with GLib's allocator because the task frees it with g_free if
        // nobody collects it.
        g_task_return_pointer(task, g_strdup(reply.c_str()), g_free);
    } catch (const std::exception& e) {
        g_task_return_error(task, g_error_new_literal(g_io_error_quark(), 0, e.what()));
    }
}

// Runs on the main loop after the worker ends. The request's shared pointer keeps the state alive
// here even if the console has been destroyed in the meantime.
void request_done(GObject*, GAsyncResult* result, gpointer) {
    GTask* task = G_TASK(result);
    auto* r = static_cast<Request*>(g_task_get_task_data(task));
    auto& s = *r->state;
    // Cleared before finish(), which calls apply(); apply() does nothing while a request is under
    // way.
    s.busy = false;
    GError* error = nullptr;
    gchar* reply = static_cast<gchar*>(g_task_propagate_pointer(task, &error));
    // A closing console ignores the reply, since its widgets may be gone. Otherwise only a reply
    // that begins with "OK" counts as success, and a transport error passes its message on as the
    // text.
    if (!s.closing) {
        std::string text = error ? error->message : (reply ? reply : "No audio-control response");
        bool ok = !error && text.rfind("OK", 0) == 0;
        s.finish(*r, ok, text);
    }
    if (error) g_error_free(error);
    g_free(reply);
}

// The hertz each readout digit stands for, from 100 MHz down to 1 Hz. The index is the "place"
// stored on the digit's button.
const double places[9] = {1e8, 1e7, 1e6, 1e5, 1e4, 1e3, 100, 10, 1};

// The minus is the typographic sign, not a hyphen: -100 gives "−100" and 10 gives "+10". Fractions
// are cut off.
std::string step_text(double amount) {
    std::string n = std::to_string(static_cast<int>(std::fabs(amount)));
    return (amount < 0 ? "\u2212" : "+") + n;
}

}  // namespace

// ---- Requests ----

AudioChannel ReceiverConsole::State::wanted() const {
    // Built afresh from the four settings at each call, so it shows the present wish, while
    // on_air_channel holds what the engine last accepted.
    return lm::channel_for(frequency, mode, bandwidth, volume);
}

// The owner's serial is passed only while on the air; off the air the model gets an empty one.
std::vector<const ConsoleReceiver*> ReceiverConsole::State::covering() const {
    return lm::covering(receivers, wanted(), on_air ? owner : std::string());
}

// The user's pick wins only while it is among the covering receivers; otherwise the first in the
// list serves. Null means that no receiver covers the channel. The pick itself is left alone here
// and is dropped by refresh().
const ConsoleReceiver* ReceiverConsole::State::chosen() const {
    auto list = covering();
    for (auto* r : list)
        if (!choice.empty() && r->serial == choice) return r;
    return list.empty() ? nullptr : list.front();
}

// The model gets a function that builds the channel at any trial frequency with the present mode
// and bandwidth. Callers that change either should do so before clamping, or the old passband is
// used.
double ReceiverConsole::State::clamp_tune(double f) const {
    return lm::clamp_tune(receivers, f,
                          [this](double x) { return lm::channel_for(x, mode, bandwidth, volume); });
}

// Brings the engine one step closer to the wanted state and sends at most one request. Further
// steps follow from finish(), so moving from one receiver to another takes two rounds: REMOVE at
// the old one, then ADD at the new one.
void ReceiverConsole::State::apply() {
    // A change made while a request is out is not lost: the settings are already stored, and
    // finish() calls here again.
    if (closing || busy) return;
    const ConsoleReceiver* r = chosen();
    if (listening && r) {
        if (!on_air) {
            if (r->running)
                send(r->socket, "ADD " + audio_channel_specification(wanted()), Verb::add, wanted(),
                     r->serial);
            return;
        }
        if (r->running && r->socket == owner_socket) {
            std::string spec = audio_channel_specification(wanted());
            // The specification texts are compared, so a change that does not show in the text
            // causes no traffic.
            if (spec != audio_channel_specification(on_air_channel))
                send(r->socket, "SET " + spec, Verb::set, wanted(), r->serial);
            return;
        }
    }
    // Reached when listening is off, when no receiver covers the channel, or when the chosen one
    // is not the running engine that holds it. The request goes to the owner's socket, not the
    // chosen receiver's.
    if (on_air) send(owner_socket, "REMOVE console", Verb::remove, AudioChannel{}, owner);
}

void ReceiverConsole::State::send(const std::string& socket, const std::string& text, Verb kind,
                                  const AudioChannel& channel, const std::string& serial) {
    // Stays set until request_done() runs, which keeps requests in order and limits them to one at
    // a time.
    busy = true;
    // The request owns copies of all it needs and a shared pointer to the state. The task deletes
    // it with its data, so the state outlives the worker.
    auto* r = new Request{shared_from_this(), socket, text, kind, channel, serial};
    GTask* task = g_task_new(nullptr, nullptr, request_done, nullptr);
    g_task_set_task_data(task, r, [](gpointer p) { delete static_cast<Request*>(p); });
    g_task_run_in_thread(task, request_worker);
    // The running task holds its own reference, so this drops only the one made here.
    g_object_unref(task);
}

// Updates the on-air record from the reply. Success stores the channel that was sent, not the
// present wish, so that apply() sees any change made while waiting.
void ReceiverConsole::State::finish(const Request& r, bool ok, const std::string& text) {
    auto off_air = [this] {
        on_air = false;
        owner_socket.clear();
        owner.clear();
    };
    // The channel counts as gone even if the removal failed, so a dead engine cannot block a move
    // to another receiver; the failure is only logged.
    if (r.kind == Verb::remove) {
        off_air();
        if (!ok && hooks.log) hooks.log("Console: " + text);
    } else if (ok) {
        on_air = true;
        on_air_channel = r.channel;
        owner_socket = r.socket;
        owner = r.serial;
        // A standing error ends with the first ADD or SET that succeeds.
        error_text.clear();
    } else if (r.kind == Verb::add && text.find("already exists") != std::string::npos) {
        // The engine already has the console's channel, with settings unknown here. It is taken
        // over with a blank record, which differs from the wanted channel, so that apply() follows
        // with a SET.
        on_air = true;
        owner_socket = r.socket;
        owner = r.serial;
        on_air_channel = AudioChannel{};
    } else if (r.kind == Verb::set && text.find("does not exist") != std::string::npos) {
        // The engine has lost the channel, for example after a restart. Going off the air makes
        // apply() send a new ADD.
        off_air();
    } else {
        // "ERROR no such channel" is shown as "no such channel": the six characters of the prefix
        // are cut.
        error_text = text.rfind("ERROR ", 0) == 0 ? text.substr(6) : text;
        if (hooks.log) hooks.log("Console: " + error_text);
    }
    paint();
    // After an error nothing is sent from here; otherwise a request the engine refuses would be
    // repeated without end. commit() clears the error and so opens the way for another try.
    if (error_text.empty()) apply();
}

// Repeats the SET of the channel on the air even though nothing changed. If the engine no longer
// has it, the reply leads finish() to add it again. After a takeover the record has no id, so the
// wanted channel is sent instead.
void ReceiverConsole::State::keep_alive_tick() {
    if (closing || busy || !on_air) return;
    const ConsoleReceiver* r = chosen();
    if (!r || !r->running) return;
    AudioChannel channel = on_air_channel.id.empty() ? wanted() : on_air_channel;
    send(r->socket, "SET " + audio_channel_specification(channel), Verb::set, channel, r->serial);
}

// ---- Tuning ----

double ReceiverConsole::State::step() const {
    // The box's ids are hertz written as text. Without a box or a selection the step is 100, the
    // same as the box's starting choice.
    const char* id =
        ui.step_box ? gtk_combo_box_get_active_id(GTK_COMBO_BOX(ui.step_box)) : nullptr;
    return id ? std::atof(id) : 100;
}

// The common end of a user's change. The error is cleared first, so that paint() does not show a
// stale message and the reply to the new request can lead to another apply().
void ReceiverConsole::State::commit() {
    error_text.clear();
    paint();
    apply();
    changed();
}

// FM has two kinds of width. Inside the broadcast range it is set to 200 kHz; outside it, a width
// above 10 kHz is taken as left over from broadcast and returns to the default, while a narrower
// choice is kept. The width must be settled before the clamp, which depends on it.
void ReceiverConsole::State::tune_rule(double f) {
    frequency = std::round(f);
    if (mode == "FM") {
        if (lm::broadcast_fm(frequency))
            bandwidth = 200000;
        else if (bandwidth > 10000)
            bandwidth = lm::default_width("FM", frequency);
    }
    frequency = clamp_tune(frequency);
    commit();
}

// Sets mode, then width, then frequency, because each later step uses the earlier ones. The view
// gets 8 percent more than the band: one from 14.0 to 14.35 MHz would be shown 378 kHz wide around
// 14.175 MHz.
void ReceiverConsole::State::band(const ConsoleBand& b, double f, const std::string& m) {
    mode = m;
    bandwidth = lm::default_width(mode, f);
    frequency = clamp_tune(f);
    if (ui.waterfall) {
        ui.waterfall->set_span_choices(span_choices(), "band");
        ui.waterfall->set_view((b.low + b.high) / 2, (b.high - b.low) * 1.08);
    }
    commit();
}

void ReceiverConsole::State::typed(const std::string& text) {
    auto hz = lm::typed_frequency(text);
    // Unreadable text leaves the tuning as it was and shows the hint. A readable value below 1000
    // Hz is ignored without a message.
    if (!hz) {
        error_text = "Type a frequency in MHz (14.325) or kHz (7268k).";
        paint();
        return;
    }
    if (*hz >= 1000) tune_rule(*hz);
}

// The level is stored for the draw handler, which runs later on the queued redraw. The label
// rounds, so 23.6 reads "24 dB over the noise".
void ReceiverConsole::State::meter(double db) {
    meter_db = db;
    if (ui.meter) gtk_widget_queue_draw(ui.meter);
    if (ui.meter_label)
        support_gui::set_label_text(
            GTK_LABEL(ui.meter_label),
            (std::to_string(static_cast<long long>(std::round(db))) + " dB over the noise")
                .c_str());
}

// Each id is zeroed once removed, so this can run again, as it does when the destructor follows
// the panel's destroy handler, without removing a source that no longer exists.
void ReceiverConsole::State::stop_timers() {
    for (guint* t : {&keep_alive, &hold_timer, &repeat_timer}) {
        if (*t) g_source_remove(*t);
        *t = 0;
    }
}

// Ids are widths in hertz as text, apart from "band", which follows the band's own limits. save()
// writes the id the waterfall reports and load() passes it back.
std::vector<std::pair<std::string, std::string>> ReceiverConsole::State::span_choices() {
    return {{"band", "Whole band"}, {"10000", "10 kHz"},   {"25000", "25 kHz"},
            {"50000", "50 kHz"},    {"100000", "100 kHz"}, {"500000", "500 kHz"}};
}

// ---- Painting ----

void ReceiverConsole::State::paint_digits(double f) {
    // Takes the frequency as an argument because the waterfall previews one here before it is
    // tuned.
    std::string d = lm::digits(f);
    bool lead = true;
    for (std::size_t i = 0; i < ui.digits.size() && i < 9; ++i) {
        support_gui::set_button_label(GTK_BUTTON(ui.digits[i]), std::string(1, d[i]).c_str());
        // Only zeros in the first two places can count as leading: 7.268 MHz reads 007.268.000 and
        // its first two zeros get the class, while the whole-megahertz digit never does.
        lead = lead && d[i] == '0' && i < 2;
        set_class(ui.digits[i], "lead", lead);
    }
}

void ReceiverConsole::State::paint() {
    // The destroy handler sets the panel to null; after that the widget pointers must not be used.
    if (!ui.panel) return;
    // Setting sliders, the toggle and the picker emits the same signals as a user's action.
    // Handlers that check this flag return at once, which stops painting from sending requests or
    // calling paint() again.
    painting = true;
    paint_digits(frequency);
    for (auto& [id, button] : ui.mode_buttons) set_class(button, "primary", id == mode);
    for (const auto& b : lm::bands()) {
        auto it = ui.band_buttons.find(b.name);
        if (it == ui.band_buttons.end()) continue;
        bool covered =
            std::any_of(receivers.begin(), receivers.end(), [&b](const ConsoleReceiver& r) {
                // A band button works only if one receiver reaches 3 kHz to both sides of the
                // band's dial frequency, which leaves room for either sideband.
                return r.low <= b.dial - 3000 && r.high >= b.dial + 3000;
            });
        gtk_widget_set_sensitive(it->second, covered);
        set_class(it->second, "primary", b.low <= frequency && frequency <= b.high);
    }
    double wide = lm::widest(mode, frequency);
    const auto& widths = lm::widths();
    int count = 0;
    // The slider works in indexes, not hertz. `count` ends as the last width allowed for this mode
    // and frequency, and `nearest` as the allowed one closest to the present width, so a width
    // that is not in the table still gets a position.
    for (int i = 0; i < static_cast<int>(widths.size()); ++i)
        if (widths[static_cast<std::size_t>(i)] <= wide) count = i;
    int nearest = 0;
    for (int i = 0; i <= count; ++i)
        if (std::fabs(widths[static_cast<std::size_t>(i)] - bandwidth) <
            std::fabs(widths[static_cast<std::size_t>(nearest)] - bandwidth))
            nearest = i;
    // The upper end is at least 1, so that the range is not empty when only the first width is
    // allowed.
    gtk_range_set_range(GTK_RANGE(ui.width_slider), 0, std::max(1, count));
    gtk_range_set_value(GTK_RANGE(ui.width_slider), nearest);
    // Broadcast FM has a fixed width, so its slider is locked; plain FM is locked only where
    // tune_rule() would set 200 kHz anyway.
    gtk_widget_set_sensitive(
        ui.width_slider,
        mode == "FM-W" ? false : (mode == "FM" ? !lm::broadcast_fm(frequency) : true));
    support_gui::set_label_text(GTK_LABEL(ui.width_label), lm::width_text(bandwidth).c_str());
    gtk_range_set_value(GTK_RANGE(ui.volume_slider), volume);
    support_gui::set_label_text(GTK_LABEL(ui.volume_label),
                                std::to_string(static_cast<long long>(std::round(volume))).c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ui.listen), listening);
    support_gui::set_button_label(GTK_BUTTON(ui.listen),
                                  listening ? "Stop listening" : "Start listening");
    const ConsoleReceiver* r = chosen();
    // The switch stays usable while listening, even if the receiver has stopped or no longer
    // covers the frequency, so that listening can still be turned off.
    gtk_widget_set_sensitive(ui.listen, (r && r->running) || listening);
    if (ui.picker) {
        auto list = covering();
        std::vector<std::string> serials;
        for (auto* c : list) serials.push_back(c->serial);
        // The picker is refilled only when the list of serials or its order changes; repainting
        // the same list just sets the active entry.
        if (serials != picker_serials) {
            gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(ui.picker));
            for (auto* c : list)
                gtk_combo_box_text_append(
                    GTK_COMBO_BOX_TEXT(ui.picker), c->serial.c_str(),
                    (c->model + " " + c->serial + (c->running ? "" : " (stopped)")).c_str());
            picker_serials = serials;
        }
        if (r) gtk_combo_box_set_active_id(GTK_COMBO_BOX(ui.picker), r->serial.c_str());
        // A choice is offered only where there is one: with a single covering receiver the picker
        // is hidden.
        gtk_widget_set_visible(ui.picker, list.size() > 1);
    }
    // The environment variable shows the presets whatever its value, even an empty one; otherwise
    // the net must be both known and active.
    bool presets = (net_known && net_active) || std::getenv("TELLOMAR_GUI_SHOW_PRESETS");
    gtk_widget_set_visible(ui.presets, presets);
    if (net_known && net_active)
        gtk_widget_set_tooltip_text(
            ui.presets,
            ("The Hurricane Watch Net is active" +
             (net_level ? " (alert level " + std::to_string(net_level) + ")" : std::string()))
                .c_str());
    std::string status;
    bool any_running = std::any_of(receivers.begin(), receivers.end(),
                                   [](const ConsoleReceiver& c) { return c.running; });
    // The first obstacle in the way of listening is named. error_text comes last, so a refused
    // request or a typing error is visible only while a running receiver covers the frequency.
    if (receivers.empty())
        status = "No receiver is configured. Set one up on SDR Config and start it to listen.";
    else if (!any_running)
        status = "Receivers are stopped. Start receivers to listen.";
    else if (!r)
        status = "No receiver covers " + lm::mhz_text(frequency, 6) +
                 " MHz. Pick a band a receiver covers.";
    else if (!r->running)
        status = "The " + r->model + " that covers " + lm::mhz_text(frequency, 6) +
                 " MHz is not running.";
    else
        status = error_text;
    support_gui::set_label_text(GTK_LABEL(ui.status), status.c_str());
    gtk_widget_set_visible(ui.status, !status.empty());
    std::string coverage = lm::coverage_text(receivers);
    support_gui::set_label_text(GTK_LABEL(ui.coverage), coverage.c_str());
    gtk_widget_set_visible(ui.coverage, !coverage.empty());
    // A stopped or missing receiver gives the waterfall an empty socket. Without a receiver its
    // limits are 1 kHz and 2 GHz, the same bounds load() applies to a saved frequency.
    if (ui.waterfall)
        ui.waterfall->configure(wanted(), r && r->running ? r->socket : std::string(),
                                r ? r->low : 1000, r ? r->high : 2000000000, step(),
                                r && r->running);
    gtk_widget_set_tooltip_text(
        ui.listen, r ? (r->model + " " + r->serial + (on_air ? " · on the air" : "")).c_str()
                     : "No receiver covers this frequency");
    painting = false;
}

// ---- The panel ----

namespace {

using State = ReceiverConsole::State;

// The band buttons across the top.
// A row of controls that wraps onto a second line where the window is narrow: the children
// of `row`, in their order, in a flow box that takes its place.
GtkWidget* flowing(GtkWidget* row) {
    GtkWidget* flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(flow), FALSE);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(flow),
                                    static_cast<guint>(gtk_box_get_spacing(GTK_BOX(row))));
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(flow), 4);
    gtk_style_context_add_class(gtk_widget_get_style_context(flow), "page-columns");
    // GTK returns a separate list, so children can be moved out of the row while it is walked; the
    // list itself is freed below.
    GList* children = gtk_container_get_children(GTK_CONTAINER(row));
    guint count = 0;
    for (GList* c = children; c; c = c->next) {
        auto* child = GTK_WIDGET(c->data);
        // Removing a child drops the container's reference, which may be the last one. This extra
        // reference keeps the widget alive until the flow box holds it.
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(row), child);
        gtk_container_add(GTK_CONTAINER(flow), child);
        // A flow box wraps each child in a widget of its own. That wrapper must not take the
        // focus, or the Tab key would stop once on it and once more on the control.
        GtkWidget* place = gtk_widget_get_parent(child);
        gtk_widget_set_can_focus(place, FALSE);
        gtk_widget_set_valign(place, GTK_ALIGN_CENTER);
        g_object_unref(child);
        ++count;
    }
    g_list_free(children);
    // Allowing all children on one line lets a wide window show an unbroken row; GTK would
    // otherwise wrap after its default number. The limit must be at least 1, even for an empty
    // row.
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), std::max(count, 1u));
    // The row was never put into a container, so its first reference is still floating. Sinking
    // and then releasing it destroys the emptied box.
    g_object_ref_sink(row);
    g_object_unref(row);
    return flow;
}

void build_bands(const StatePtr& state) {
    auto& ui = state->ui;
    // Each button carries its band's name as object data, and ui.band_buttons maps the name back
    // to the button so that paint() can find it.
    ui.band_flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(ui.band_flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(ui.band_flow), 20);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(ui.band_flow), 4);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(ui.band_flow), 4);
    for (const auto& b : lm::bands()) {
        GtkWidget* button = gtk_button_new_with_label(band_label(b.name).c_str());
        g_object_set_data_full(G_OBJECT(button), "band", g_strdup(b.name.c_str()), g_free);
        connect(
            button, "clicked",
            +[](GtkButton* w, gpointer d) {
                auto* st = from(d);
                if (!st) return;
                std::string name = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "band"));
                // The band is looked up by name at each click. Below 10 MHz it starts in LSB and
                // above in USB, except "60", which starts in USB: a dial at 7.2 MHz gives LSB, one
                // at 14.2 MHz gives USB.
                for (const auto& band : lm::bands())
                    if (band.name == name)
                        st->band(band, band.dial,
                                 band.dial < 10e6 && band.name != "60" ? "LSB" : "USB");
            },
            state);
        ui.band_buttons[b.name] = button;
        gtk_container_add(GTK_CONTAINER(ui.band_flow), button);
        gtk_widget_set_can_focus(gtk_widget_get_parent(button), FALSE);
    }
    gtk_box_pack_start(GTK_BOX(ui.panel), ui.band_flow, FALSE, FALSE, 0);
}

// The frequency readout: a digit to click, scroll or type, and the typed-frequency popover.
void build_readout(const StatePtr& state, GtkWidget* tuning) {
    auto& ui = state->ui;
    GtkWidget* readout = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    add_class(readout, "digits");
    for (int i = 0; i < 9; ++i) {
        // Points stand before the fourth and seventh digits, so that the nine digits read as
        // megahertz, kilohertz and hertz, such as 014.325.000.
        if (i == 3 || i == 6) {
            GtkWidget* sep = gtk_label_new(".");
            add_class(sep, "tuner-readout");
            add_class(sep, "sep");
            gtk_box_pack_start(GTK_BOX(readout), sep, FALSE, FALSE, 0);
        }
        GtkWidget* digit = gtk_button_new_with_label("0");
        gtk_button_set_relief(GTK_BUTTON(digit), GTK_RELIEF_NONE);
        add_class(digit, "digit");
        add_class(digit, "tuner-readout");
        if (i >= 6) add_class(digit, "hz");
        // Buttons do not ask for scroll events by themselves; without these masks the handler
        // below would not be called.
        gtk_widget_add_events(digit, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
        gtk_widget_set_tooltip_text(
            digit,
            "Click to type a frequency. Scroll or press up and down to change this "
            "digit; type a digit to set it.");
        g_object_set_data(G_OBJECT(digit), "place", GINT_TO_POINTER(i));
        connect(
            digit, "clicked",
            +[](GtkButton*, gpointer d) {
                auto* st = from(d);
                if (!st) return;
                // The entry starts with the present frequency, fully selected, so typing replaces
                // it at once while a small correction is still possible.
                gtk_entry_set_text(GTK_ENTRY(st->ui.entry), lm::mhz_text(st->frequency, 6).c_str());
                gtk_popover_popup(GTK_POPOVER(st->ui.popover));
                gtk_widget_grab_focus(st->ui.entry);
                gtk_editable_select_region(GTK_EDITABLE(st->ui.entry), 0, -1);
            },
            state);
        connect(
            digit, "scroll-event",
            +[](GtkWidget* w, GdkEventScroll* e, gpointer d) -> gboolean {
                auto* st = from(d);
                if (!st) return FALSE;
                double place = places[GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "place"))];
                int sign = 0;
                if (e->direction == GDK_SCROLL_UP) sign = 1;
                if (e->direction == GDK_SCROLL_DOWN) sign = -1;
                // A smooth scroll counts by direction only: each event moves the digit by one,
                // however large its delta. A negative delta means up.
                if (e->direction == GDK_SCROLL_SMOOTH && e->delta_y != 0)
                    sign = e->delta_y < 0 ? 1 : -1;
                // Sideways scrolling is passed on, so that a parent widget can use it.
                if (!sign) return FALSE;
                st->tune_rule(st->frequency + sign * place);
                return TRUE;
            },
            state);
        connect(
            digit, "key-press-event",
            +[](GtkWidget* w, GdkEventKey* e, gpointer d) -> gboolean {
                auto* st = from(d);
                if (!st) return FALSE;
                int i = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "place"));
                double place = places[i];
                if (e->keyval == GDK_KEY_Up || e->keyval == GDK_KEY_Down) {
                    st->tune_rule(st->frequency + (e->keyval == GDK_KEY_Up ? place : -place));
                    return TRUE;
                }
                int key = -1;
                if (e->keyval >= GDK_KEY_0 && e->keyval <= GDK_KEY_9)
                    key = static_cast<int>(e->keyval - GDK_KEY_0);
                if (e->keyval >= GDK_KEY_KP_0 && e->keyval <= GDK_KEY_KP_9)
                    key = static_cast<int>(e->keyval - GDK_KEY_KP_0);
                // Keys that are neither digits nor up and down go on to GTK, which keeps Tab and
                // Enter working on the button.
                if (key < 0) return FALSE;
                // A typed digit replaces the one shown by adding the difference. At 14.322 MHz, 7
                // typed on the 1 kHz digit, which shows 2, adds 5 times 1000 and gives 14.327 MHz.
                // Carrying never arises, since the digit stays between 0 and 9.
                int current = lm::digits(st->frequency)[static_cast<std::size_t>(i)] - '0';
                GtkWidget* next = i + 1 < static_cast<int>(st->ui.digits.size())
                                      ? st->ui.digits[static_cast<std::size_t>(i + 1)]
                                      : nullptr;
                st->tune_rule(st->frequency + (key - current) * place);
                // The focus moves right, so a frequency can be typed digit by digit; on the last
                // place it stays.
                if (next) gtk_widget_grab_focus(next);
                return TRUE;
            },
            state);
        // Buttons are stored in order of place. paint_digits() and the key handler use the
        // position in this vector as the digit's index.
        ui.digits.push_back(digit);
        gtk_box_pack_start(GTK_BOX(readout), digit, FALSE, FALSE, 0);
    }
    GtkWidget* unit = gtk_label_new("MHz");
    add_class(unit, "unit");
    gtk_box_pack_start(GTK_BOX(readout), unit, FALSE, FALSE, 4);
    gtk_box_pack_start(GTK_BOX(tuning), readout, FALSE, FALSE, 0);
    ui.popover = gtk_popover_new(readout);
    GtkWidget* pop = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(pop), 8);
    gtk_box_pack_start(GTK_BOX(pop), small("MHz, or k for kHz"), FALSE, FALSE, 0);
    ui.entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(ui.entry), 12);
    gtk_entry_set_placeholder_text(GTK_ENTRY(ui.entry), "14.325 or 7268k");
    connect(
        ui.entry, "activate",
        +[](GtkEntry* e, gpointer d) {
            auto* st = from(d);
            if (!st) return;
            // GTK owns the entry's text, so it is copied before the popover closes and the tuning
            // changes.
            std::string text = gtk_entry_get_text(e);
            gtk_popover_popdown(GTK_POPOVER(st->ui.popover));
            st->typed(text);
        },
        state);
    gtk_box_pack_start(GTK_BOX(pop), ui.entry, FALSE, FALSE, 0);
    gtk_widget_show_all(pop);
    gtk_container_add(GTK_CONTAINER(ui.popover), pop);
}

// The demodulation buttons.
void build_modes(const StatePtr& state, GtkWidget* tuning) {
    auto& ui = state->ui;
    GtkWidget* modes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_widget_set_valign(modes, GTK_ALIGN_CENTER);
    for (const auto& m : lm::modes()) {
        GtkWidget* button = gtk_button_new_with_label(m.c_str());
        g_object_set_data_full(G_OBJECT(button), "mode", g_strdup(m.c_str()), g_free);
        connect(
            button, "clicked",
            +[](GtkButton* w, gpointer d) {
                auto* st = from(d);
                if (!st) return;
                std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "mode"));
                // A click on the mode already in use keeps a width the user has set; only a real
                // change of mode brings the default. The clamp comes last because mode and width
                // decide the passband.
                if (id != st->mode) st->bandwidth = lm::default_width(id, st->frequency);
                st->mode = id;
                st->frequency = st->clamp_tune(st->frequency);
                st->commit();
            },
            state);
        ui.mode_buttons[m] = button;
        gtk_box_pack_start(GTK_BOX(modes), button, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(tuning), modes, FALSE, FALSE, 0);
}

// The net presets, shown when the net feed asks.
void build_presets(const StatePtr& state, GtkWidget* tuning) {
    auto& ui = state->ui;
    ui.presets = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    // Keeps a show_all on the window from revealing the presets; paint() alone decides. As
    // show_all then skips the children too, each button is shown individually below.
    gtk_widget_set_no_show_all(ui.presets, TRUE);
    struct Preset {
        const char* label;
        const char* tip;
        double frequency;
        const char* mode;
    };
    static const Preset presets[] = {
        {"HWN 20 m", "Hurricane Watch Net, 14.325 MHz upper sideband", 14325000, "USB"},
        {"HWN 40 m", "Hurricane Watch Net, 7.268 MHz lower sideband", 7268000, "LSB"}};
    for (const auto& p : presets) {
        GtkWidget* button = gtk_button_new_with_label(p.label);
        gtk_widget_set_tooltip_text(button, p.tip);
        // The button keeps a plain pointer to the preset, which is valid because the table is
        // static.
        g_object_set_data(G_OBJECT(button), "preset", const_cast<Preset*>(&p));
        connect(
            button, "clicked",
            +[](GtkButton* w, gpointer d) {
                auto* st = from(d);
                if (!st) return;
                const auto* p =
                    static_cast<const Preset*>(g_object_get_data(G_OBJECT(w), "preset"));
                // Inside a known band the view moves to the whole band as well. Elsewhere only the
                // tuning changes, with mode and width set before tune_rule() clamps.
                if (const ConsoleBand* b = lm::band_holding(p->frequency)) {
                    st->band(*b, p->frequency, p->mode);
                } else {
                    st->mode = p->mode;
                    st->bandwidth = lm::default_width(st->mode, p->frequency);
                    st->tune_rule(p->frequency);
                }
            },
            state);
        gtk_widget_show(button);
        ui.preset_buttons.push_back(button);
        gtk_box_pack_start(GTK_BOX(ui.presets), button, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(tuning), ui.presets, FALSE, FALSE, 0);
}

// The receiver choice and the listen switch at the row's end.
void build_listen(const StatePtr& state, GtkWidget* tuning) {
    auto& ui = state->ui;
    GtkWidget* end = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_valign(end, GTK_ALIGN_CENTER);
    ui.picker = gtk_combo_box_text_new();
    // The picker's visibility belongs to paint(), so show_all must not reveal it.
    gtk_widget_set_no_show_all(ui.picker, TRUE);
    gtk_widget_set_tooltip_text(
        ui.picker,
        "More than one receiver covers this frequency; choose which one to listen through.");
    connect(
        ui.picker, "changed",
        +[](GtkComboBox* c, gpointer d) {
            auto* st = from(d);
            // paint() refills and selects in this same box; without the check each repaint would
            // overwrite the user's choice.
            if (!st || st->painting) return;
            const char* id = gtk_combo_box_get_active_id(c);
            // No active entry becomes an empty choice, which makes chosen() take the first
            // covering receiver.
            st->choice = id ? id : "";
            st->commit();
        },
        state);
    ui.listen = gtk_toggle_button_new_with_label("Start listening");
    add_class(ui.listen, "console-listen");
    gtk_widget_set_tooltip_text(
        ui.listen,
        "Play this receiver through the computer's speakers or headphones; again to stop.");
    connect(
        ui.listen, "toggled",
        +[](GtkToggleButton* t, gpointer d) {
            auto* st = from(d);
            if (!st || st->painting) return;
            // Only the wish is stored here. commit() leads to the ADD or REMOVE, and the on-air
            // state changes when the reply arrives.
            st->listening = gtk_toggle_button_get_active(t);
            st->commit();
        },
        state);
    gtk_box_pack_start(GTK_BOX(end), ui.picker, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(end), ui.listen, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(tuning), end, FALSE, FALSE, 0);
}

// The bandwidth and volume sliders.
void build_sliders(const StatePtr& state, GtkWidget* level) {
    auto& ui = state->ui;
    gtk_box_pack_start(GTK_BOX(level), small("Bandwidth"), FALSE, FALSE, 0);
    ui.width_slider = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 13, 1);
    gtk_scale_set_draw_value(GTK_SCALE(ui.width_slider), FALSE);
    gtk_widget_set_hexpand(ui.width_slider, TRUE);
    connect(
        ui.width_slider, "value-changed",
        +[](GtkRange* r, gpointer d) {
            auto* st = from(d);
            if (!st || st->painting) return;
            // The slider's value is an index into the model's list of widths, held to the same 0
            // to 13 the scale is built with. paint() later narrows the scale to the widths the
            // mode allows.
            int index = std::clamp(static_cast<int>(std::lround(gtk_range_get_value(r))), 0, 13);
            st->bandwidth = std::min(lm::widths()[static_cast<std::size_t>(index)],
                                     lm::widest(st->mode, st->frequency));
            st->frequency = st->clamp_tune(st->frequency);
            // Only the label is refreshed, not the whole panel, so the slider is not set again in
            // the middle of a drag. The volume handler does the same.
            support_gui::set_label_text(GTK_LABEL(st->ui.width_label),
                                        lm::width_text(st->bandwidth).c_str());
            st->apply();
            st->changed();
        },
        state);
    gtk_box_pack_start(GTK_BOX(level), ui.width_slider, TRUE, TRUE, 0);
    ui.width_label = small("");
    gtk_widget_set_size_request(ui.width_label, 56, -1);
    gtk_box_pack_start(GTK_BOX(level), ui.width_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(level), small("Volume"), FALSE, FALSE, 0);
    ui.volume_slider = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    gtk_scale_set_draw_value(GTK_SCALE(ui.volume_slider), FALSE);
    gtk_widget_set_hexpand(ui.volume_slider, TRUE);
    gtk_widget_set_tooltip_text(ui.volume_slider,
                                "Loudness. The receiver levels strong and weak signals to it "
                                "automatically; fully left mutes.");
    connect(
        ui.volume_slider, "value-changed",
        +[](GtkRange* r, gpointer d) {
            auto* st = from(d);
            if (!st || st->painting) return;
            st->volume = gtk_range_get_value(r);
            support_gui::set_label_text(GTK_LABEL(st->ui.volume_label),
                                        std::to_string(std::lround(st->volume)).c_str());
            // A drag produces many of these calls. While one request is out the rest return early,
            // and the reply then sends just the latest value.
            st->apply();
            st->changed();
        },
        state);
    gtk_box_pack_start(GTK_BOX(level), ui.volume_slider, TRUE, TRUE, 0);
    ui.volume_label = small("");
    gtk_widget_set_size_request(ui.volume_label, 28, -1);
    gtk_box_pack_start(GTK_BOX(level), ui.volume_label, FALSE, FALSE, 0);
}

// The signal meter.
void build_meter(const StatePtr& state, GtkWidget* level) {
    auto& ui = state->ui;
    GtkWidget* meter_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    ui.meter = gtk_drawing_area_new();
    ui_scale::size_request(ui.meter, 120, 12);
    connect(
        ui.meter, "draw",
        +[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
            auto* st = from(d);
            if (!st) return FALSE;
            auto [width, height] = ui_scale::begin(w, cr);
            cairo_set_source_rgb(cr, 0.09, 0.16, 0.22);
            cairo_rectangle(cr, 0, 0, width, height);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0.39, 0.71, 0.93);
            // The bar's full width stands for 60 dB: 15 dB fills a quarter, negative levels leave
            // it empty and anything above 60 stays at the end.
            cairo_rectangle(cr, 0, 0, width * std::clamp(st->meter_db / 60, 0.0, 1.0), height);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0.13, 0.22, 0.30);
            cairo_set_line_width(cr, 1);
            // Five lines divide the bar into sixths, one for each 10 dB. The added half puts a
            // line one unit wide on the middle of a pixel, where it is drawn sharp at normal
            // scale.
            for (int i = 1; i <= 5; ++i) {
                double x = std::round(i * width / 6) + 0.5;
                cairo_move_to(cr, x, 0);
                cairo_line_to(cr, x, height);
            }
            cairo_stroke(cr);
            return TRUE;
        },
        state);
    ui.meter_label = small("");
    gtk_label_set_xalign(GTK_LABEL(ui.meter_label), 0);
    for (GtkWidget* w : {ui.meter, ui.meter_label})
        gtk_widget_set_tooltip_text(
            w, "Signal strength: the strongest point inside the passband, over the noise");
    gtk_box_pack_start(GTK_BOX(meter_box), ui.meter, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(meter_box), ui.meter_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(level), meter_box, FALSE, FALSE, 0);
}

// The step buttons: a click tunes once, a hold keeps tuning.
void build_steps(const StatePtr& state, GtkWidget* level) {
    auto& ui = state->ui;
    for (double amount : {-100.0, -10.0, 10.0, 100.0}) {
        GtkWidget* button = gtk_button_new_with_label(step_text(amount).c_str());
        gtk_widget_set_tooltip_text(button, ((amount < 0 ? "Down " : "Up ") +
                                             std::to_string(static_cast<int>(std::fabs(amount))) +
                                             " hertz; hold to keep going")
                                                .c_str());
        // The amount travels inside the pointer itself, sign included, so there is nothing to
        // free.
        g_object_set_data(G_OBJECT(button), "amount", GINT_TO_POINTER(static_cast<int>(amount)));
        connect(
            button, "clicked",
            +[](GtkButton* w, gpointer d) {
                auto* st = from(d);
                if (!st) return;
                // A click also arrives at the end of a hold and must not add one more step. The
                // time is compared too, in microseconds, for a release handled before the 450 ms
                // timer got its turn. Pressing the button from the keyboard leaves hold_started at
                // 0 and tunes once.
                bool long_hold = st->held || (st->hold_started &&
                                              g_get_monotonic_time() - st->hold_started >= 450000);
                st->held = false;
                st->hold_started = 0;
                if (long_hold) return;
                st->tune_rule(st->frequency +
                              GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "amount")));
            },
            state);
        connect(
            button, "button-press-event",
            +[](GtkWidget* w, GdkEventButton* e, gpointer d) -> gboolean {
                auto* st = from(d);
                if (!st || e->button != 1) return FALSE;
                st->hold_amount = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "amount"));
                st->held = false;
                st->hold_started = g_get_monotonic_time();
                // A timer still pending from an earlier press is removed, so that two holds cannot
                // run side by side.
                if (st->hold_timer) g_source_remove(st->hold_timer);
                st->hold_timer = g_timeout_add_full(
                    G_PRIORITY_DEFAULT, 450,
                    +[](gpointer p) -> gboolean {
                        auto* s = from(p);
                        if (!s) return G_SOURCE_REMOVE;
                        // This timer ends by returning G_SOURCE_REMOVE, so its id is forgotten
                        // first; otherwise the release handler would remove a source that is
                        // already gone. From here on, repeat_timer tunes about nine times a
                        // second.
                        s->hold_timer = 0;
                        s->held = true;
                        s->repeat_timer = g_timeout_add_full(
                            G_PRIORITY_DEFAULT, 110,
                            +[](gpointer q) -> gboolean {
                                auto* t = from(q);
                                if (!t) return G_SOURCE_REMOVE;
                                t->tune_rule(t->frequency + t->hold_amount);
                                return G_SOURCE_CONTINUE;
                            },
                            new std::weak_ptr<State>(s->weak_from_this()),
                            [](gpointer q) { delete static_cast<std::weak_ptr<State>*>(q); });
                        return G_SOURCE_REMOVE;
                    },
                    new std::weak_ptr<State>(st->weak_from_this()),
                    [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
                // The event is passed on, as the button needs it to produce its click.
                return FALSE;
            },
            state);
        for (const char* signal : {"button-release-event", "leave-notify-event"})
            connect(
                button, signal,
                +[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                    auto* st = from(d);
                    if (!st) return FALSE;
                    // Letting go or leaving the button stops both timers. `held` is left set on
                    // purpose: the click that follows a release reads it to know that the hold has
                    // already tuned.
                    for (guint* t : {&st->hold_timer, &st->repeat_timer}) {
                        if (*t) g_source_remove(*t);
                        *t = 0;
                    }
                    return FALSE;
                },
                state);
        ui.steps.push_back(button);
        gtk_box_pack_start(GTK_BOX(level), button, FALSE, FALSE, 0);
    }
}

// The waterfall, clicked or dragged to tune.
void build_waterfall(const StatePtr& state) {
    auto& ui = state->ui;
    auto& s = *state;
    // The state owns the waterfall and the waterfall keeps these callbacks, so a shared pointer in
    // them would form a ring that is never freed.
    std::weak_ptr<State> weak = state;
    ui.waterfall = std::make_unique<AudioWaterfall>(
        [weak](double f) {
            // A preview: the digits follow the pointer while the stored frequency stays as it is.
            if (auto st = weak.lock()) st->paint_digits(f);
        },
        [weak](double f) {
            auto st = weak.lock();
            if (!st) return;
            // Clicks snap to the tuning step: at 100 Hz, 14325060 becomes 14325100. A step that is
            // not positive is replaced by 100, which avoids a division by zero.
            double step = st->step() > 0 ? st->step() : 100;
            st->tune_rule(std::round(f / step) * step);
        },
        [weak](const std::string& text) {
            if (auto st = weak.lock(); st && st->hooks.log)
                st->hooks.log("Console waterfall: " + text);
        },
        s.hooks.polls,
        [weak](double f, double w) {
            auto st = weak.lock();
            if (!st) return;
            // A dragged passband brings its own frequency and width. The width is limited to the
            // widest the mode allows at the clamped frequency.
            st->frequency = st->clamp_tune(f);
            st->bandwidth = std::min(lm::widest(st->mode, st->frequency), w);
            st->commit();
        });
    // 57 dB and a rate of 10 match the starting positions of the contrast slider, 105 less 48, and
    // of the speed slider. Those sliders get their values before their handlers are connected, so
    // a change in one place needs the same change in the other.
    ui.waterfall->set_range_db(57);
    ui.waterfall->set_rate(10);
    ui.waterfall->set_span_choices(State::span_choices(), "band");
    ui.waterfall->on_band_view([weak]() -> std::pair<double, double> {
        auto st = weak.lock();
        const ConsoleBand* b = st ? lm::band_holding(st->frequency) : nullptr;
        // A width of 0 tells the waterfall that the frequency lies in no known band. The 1.08 is
        // the same margin that band() uses.
        if (!b) return {0, 0};
        return {(b->low + b->high) / 2, (b->high - b->low) * 1.08};
    });
    ui.waterfall->on_meter([weak](double db) {
        if (auto st = weak.lock()) st->meter(db);
    });
    ui.waterfall->on_layout([weak](int) {
        if (auto st = weak.lock()) st->changed();
    });
    GtkWidget* wf = ui.waterfall->widget();
    gtk_widget_set_vexpand(wf, TRUE);
    gtk_box_pack_start(GTK_BOX(ui.panel), wf, TRUE, TRUE, 0);
}

// The waterfall's span, look and tuning step controls.
void build_waterfall_controls(const StatePtr& state) {
    auto& ui = state->ui;
    GtkWidget* controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    ui.waterfall->span_into(controls);
    // The waterfall's own controls are moved one by one into this row, each held by a reference
    // during the move, and their emptied container is destroyed.
    GtkWidget* own = ui.waterfall->controls();
    GList* children = gtk_container_get_children(GTK_CONTAINER(own));
    for (GList* c = children; c; c = c->next) {
        auto* child = GTK_WIDGET(c->data);
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(own), child);
        gtk_box_pack_start(GTK_BOX(controls), child, FALSE, FALSE, 0);
        g_object_unref(child);
    }
    g_list_free(children);
    gtk_widget_destroy(own);
    auto slider = [&](const char* name, double low, double high, double value, int width,
                      const char* tip) {
        gtk_box_pack_start(GTK_BOX(controls), small(name), FALSE, FALSE, 0);
        GtkWidget* sl = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, low, high, 1);
        gtk_scale_set_draw_value(GTK_SCALE(sl), FALSE);
        gtk_range_set_value(GTK_RANGE(sl), value);
        gtk_widget_set_size_request(sl, width, -1);
        if (tip) gtk_widget_set_tooltip_text(sl, tip);
        gtk_box_pack_start(GTK_BOX(controls), sl, FALSE, FALSE, 0);
        return sl;
    };
    ui.contrast = slider("Contrast", 25, 80, 48, 110, nullptr);
    ui.speed = slider("Speed", 2, 20, 10, 110, nullptr);
    ui.resolution = slider(
        "Resolution", 7, 10, 9, 80,
        "Points across the waterfall: 128, 256, 512 or 1024. Finer shows narrower signals apart; "
        "coarser is lighter on the receiver.");
    for (GtkWidget* sl : {ui.contrast, ui.speed, ui.resolution})
        connect(
            sl, "value-changed",
            +[](GtkRange* r, gpointer d) {
                auto* st = from(d);
                if (!st || !st->ui.waterfall) return;
                double v = gtk_range_get_value(r);
                // The slider runs against the range: 25 gives 80 dB and 80 gives 25 dB, so moving
                // right narrows the range and raises the contrast.
                if (GTK_WIDGET(r) == st->ui.contrast) st->ui.waterfall->set_range_db(105 - v);
                if (GTK_WIDGET(r) == st->ui.speed) st->ui.waterfall->set_rate(v);
                // The resolution slider holds an exponent of two: 9 gives 512 points.
                if (GTK_WIDGET(r) == st->ui.resolution)
                    st->ui.waterfall->set_points(
                        static_cast<unsigned>(std::pow(2.0, std::round(v))));
                // While load() restores the sliders, the waterfall must still get the values, so
                // `painting` blocks only the change notice and not the whole handler.
                if (!st->painting) st->changed();
            },
            state);
    gtk_box_pack_start(GTK_BOX(controls), small("Tuning step"), FALSE, FALSE, 0);
    ui.step_box = gtk_combo_box_text_new();
    for (auto [id, text] : std::vector<std::pair<const char*, const char*>>{{"10", "10 Hz"},
                                                                            {"100", "100 Hz"},
                                                                            {"500", "500 Hz"},
                                                                            {"1000", "1 kHz"},
                                                                            {"5000", "5 kHz"}})
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(ui.step_box), id, text);
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(ui.step_box), "100");
    gtk_widget_set_tooltip_text(
        ui.step_box, "How far a click on the waterfall snaps, and how far the arrow keys tune");
    connect(
        ui.step_box, "changed",
        +[](GtkComboBox*, gpointer d) {
            auto* st = from(d);
            if (!st || st->painting) return;
            // paint() hands the new step to the waterfall through configure(); no request to the
            // engine is needed.
            st->paint();
            st->changed();
        },
        state);
    gtk_box_pack_start(GTK_BOX(controls), ui.step_box, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(ui.panel), flowing(controls), FALSE, FALSE, 0);
}

}  // namespace

// The build order sets the layout from top to bottom, and the waterfall must exist before its
// controls are built. Each row is filled first and then rewrapped by flowing(), which moves the
// widgets themselves, so the pointers kept in `ui` stay valid.
ReceiverConsole::ReceiverConsole(Hooks hooks) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.hooks = std::move(hooks);
    auto& ui = s.ui;
    ui.panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    add_class(ui.panel, "card");
    add_class(ui.panel, "console");
    gtk_widget_set_vexpand(ui.panel, TRUE);

    build_bands(state_);

    GtkWidget* tuning = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    build_readout(state_, tuning);
    build_modes(state_, tuning);
    build_presets(state_, tuning);
    build_listen(state_, tuning);
    gtk_box_pack_start(GTK_BOX(ui.panel), flowing(tuning), FALSE, FALSE, 0);

    GtkWidget* level = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    build_sliders(state_, level);
    build_meter(state_, level);
    build_steps(state_, level);
    gtk_box_pack_start(GTK_BOX(ui.panel), flowing(level), FALSE, FALSE, 0);

    build_waterfall(state_);
    build_waterfall_controls(state_);

    for (GtkWidget** label : {&ui.coverage, &ui.status}) {
        *label = small("");
        gtk_label_set_line_wrap(GTK_LABEL(*label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(*label), 0);
        // Both labels are hidden while empty, which paint() decides, so show_all must leave them
        // alone.
        gtk_widget_set_no_show_all(*label, TRUE);
        gtk_box_pack_start(GTK_BOX(ui.panel), *label, FALSE, FALSE, 0);
    }
    connect(
        ui.panel, "destroy",
        +[](GtkWidget*, gpointer d) {
            auto* st = from(d);
            if (!st) return;
            // The window may destroy the panel before the console goes. Stopping the timers and
            // clearing the pointer makes later paint() calls return, and keeps the destructor from
            // destroying the panel a second time.
            st->stop_timers();
            st->ui.panel = nullptr;
        },
        state_);

    // The keep-alive runs every five seconds, and only when the hooks allow polling. Its weak
    // pointer belongs to the timer source.
    if (s.hooks.polls)
        s.keep_alive = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, 5,
            +[](gpointer d) -> gboolean {
                if (auto* st = from(d)) st->keep_alive_tick();
                return G_SOURCE_CONTINUE;
            },
            new std::weak_ptr<State>(state_),
            [](gpointer d) { delete static_cast<std::weak_ptr<State>*>(d); });
    // The first paint takes place before any receiver is known; refresh() fills them in.
    s.paint();
}

ReceiverConsole::~ReceiverConsole() {
    auto& s = *state_;
    // Set first, so that apply(), the keep-alive and the reply of a request still out do nothing
    // more.
    s.closing = true;
    s.stop_timers();
    // The channel leaves the engine with its console: nothing is left playing.
    if (s.on_air && !s.owner_socket.empty()) {
        try {
            // Sent directly and waited for, because a reply through the main loop would be ignored
            // now that the console is closing. The exception is caught here, since one leaving a
            // destructor ends the program.
            audio_request(s.owner_socket, "REMOVE console", 2000);
        } catch (const std::exception& e) {
            if (s.hooks.log) s.hooks.log(std::string("Console: ") + e.what());
        }
        s.on_air = false;
    }
    // The waterfall goes before the panel that contains its widget.
    s.ui.waterfall.reset();
    if (s.ui.panel) gtk_widget_destroy(s.ui.panel);
}

// Follows the same steps as a mode button, but throws on an unknown id. The mode already in use
// returns early and keeps its width.
void ReceiverConsole::set_mode(const std::string& id) {
    auto& s = *state_;
    const auto& modes = lm::modes();
    if (std::find(modes.begin(), modes.end(), id) == modes.end())
        throw std::runtime_error("Unknown mode " + id);
    if (id == s.mode) return;
    s.mode = id;
    s.bandwidth = lm::default_width(id, s.frequency);
    s.frequency = s.clamp_tune(s.frequency);
    s.commit();
}

void ReceiverConsole::set_bandwidth(double w) {
    auto& s = *state_;
    // The cap depends on mode and frequency, so a caller that changes those as well should set
    // them first.
    s.bandwidth = std::min(w, lm::widest(s.mode, s.frequency));
    s.paint();
    s.apply();
    s.changed();
}

void ReceiverConsole::set_volume(double v) {
    auto& s = *state_;
    // Volume runs from 0, which mutes, to 100; values outside are pulled in.
    s.volume = std::clamp(v, 0.0, 100.0);
    s.paint();
    s.apply();
    s.changed();
}

void ReceiverConsole::set_listening(bool on) {
    state_->listening = on;
    state_->commit();
}

// Only the presets and their tooltip depend on the net, so painting is enough and nothing is sent
// to the engine.
void ReceiverConsole::set_net(bool known, bool active, int level) {
    state_->net_known = known;
    state_->net_active = active;
    state_->net_level = level;
    state_->paint();
}

// Takes in the present receivers and repairs what depends on them, in this order: the on-air
// record, then the user's choice, then the widgets, then the engine.
void ReceiverConsole::refresh() {
    auto& s = *state_;
    if (s.hooks.receivers) s.receivers = s.hooks.receivers();
    // If the engine that held the channel no longer runs at that socket, the channel went with it.
    // The record is cleared without a REMOVE, and apply() below adds the channel again if a
    // running receiver covers it.
    if (s.on_air &&
        std::none_of(s.receivers.begin(), s.receivers.end(), [&s](const ConsoleReceiver& r) {
            return r.running && r.socket == s.owner_socket;
        })) {
        s.on_air = false;
        s.owner_socket.clear();
        s.owner.clear();
    }
    if (!s.choice.empty()) {
        // A pick that no longer covers the channel is forgotten, so it does not come back by
        // itself when the tuning returns to its range.
        auto list = s.covering();
        if (std::none_of(list.begin(), list.end(),
                         [&s](const ConsoleReceiver* r) { return r->serial == s.choice; }))
            s.choice.clear();
    }
    s.paint();
    s.apply();
}

// Contrast, speed, resolution and step live only in their widgets, so the panel must still exist
// when this runs. The receiver choice is not written.
void ReceiverConsole::save(GKeyFile* file) const {
    const auto& s = *state_;
    const char* g = "console";
    g_key_file_set_double(file, g, "frequency", s.frequency);
    g_key_file_set_string(file, g, "mode", s.mode.c_str());
    g_key_file_set_double(file, g, "bandwidth", s.bandwidth);
    g_key_file_set_double(file, g, "volume", s.volume);
    g_key_file_set_boolean(file, g, "listening", s.listening);
    g_key_file_set_double(file, g, "contrast", gtk_range_get_value(GTK_RANGE(s.ui.contrast)));
    g_key_file_set_double(file, g, "speed", gtk_range_get_value(GTK_RANGE(s.ui.speed)));
    g_key_file_set_double(file, g, "resolution", gtk_range_get_value(GTK_RANGE(s.ui.resolution)));
    if (const char* step = gtk_combo_box_get_active_id(GTK_COMBO_BOX(s.ui.step_box)))
        g_key_file_set_string(file, g, "step", step);
    if (s.ui.waterfall) {
        g_key_file_set_integer(file, g, "spectrum", s.ui.waterfall->spectrum_height());
        std::string span = s.ui.waterfall->span_choice();
        if (!span.empty()) g_key_file_set_string(file, g, "span", span.c_str());
    }
}

void ReceiverConsole::load(GKeyFile* file) {
    auto& s = *state_;
    const char* g = "console";
    // Without a saved group the starting values stay as they are.
    if (!file || !g_key_file_has_group(file, g)) return;
    // GLib returns 0 for a missing or malformed number, so the error is what tells it from a
    // stored 0 and brings in the fallback.
    auto number = [&](const char* key, double fallback, bool* found = nullptr) {
        GError* error = nullptr;
        double v = g_key_file_get_double(file, g, key, &error);
        if (found) *found = !error;
        if (error) {
            g_error_free(error);
            return fallback;
        }
        return v;
    };
    s.frequency = std::clamp(number("frequency", s.frequency), 1000.0, 2000000000.0);
    s.bandwidth = number("bandwidth", s.bandwidth);
    s.volume = std::clamp(number("volume", s.volume), 0.0, 100.0);
    if (gchar* m = g_key_file_get_string(file, g, "mode", nullptr)) {
        const auto& modes = lm::modes();
        // A mode the model does not know is skipped, and the present one stays.
        if (std::find(modes.begin(), modes.end(), std::string(m)) != modes.end()) s.mode = m;
        g_free(m);
    }
    GError* error = nullptr;
    // Anything but a readable value means not listening, so sound never starts from a damaged
    // entry.
    s.listening = g_key_file_get_boolean(file, g, "listening", &error);
    if (error) {
        s.listening = false;
        g_error_free(error);
    }
    // The flag keeps the restored values from being reported as the user's changes, while the
    // sliders still pass theirs on to the waterfall.
    s.painting = true;
    gtk_range_set_value(GTK_RANGE(s.ui.contrast), std::clamp(number("contrast", 48), 25.0, 80.0));
    gtk_range_set_value(GTK_RANGE(s.ui.resolution), std::clamp(number("resolution", 9), 7.0, 10.0));
    gtk_range_set_value(GTK_RANGE(s.ui.speed), std::clamp(number("speed", 10), 2.0, 20.0));
    if (gchar* step = g_key_file_get_string(file, g, "step", nullptr)) {
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(s.ui.step_box), step);
        g_free(step);
    }
    if (gchar* span = g_key_file_get_string(file, g, "span", nullptr)) {
        if (s.ui.waterfall) s.ui.waterfall->set_span_choices(State::span_choices(), span);
        g_free(span);
    }
    s.painting = false;
    GError* spectrum_error = nullptr;
    int spectrum = g_key_file_get_integer(file, g, "spectrum", &spectrum_error);
    if (spectrum_error)
        g_error_free(spectrum_error);
    else if (spectrum > 0 && s.ui.waterfall)
        s.ui.waterfall->set_spectrum_height(spectrum);
    // Painting shows the restored state and gives the waterfall the step, but nothing is sent: a
    // restored `listening` takes effect at the next apply(), for example through refresh().
    s.paint();
}

}  // namespace listening_gui

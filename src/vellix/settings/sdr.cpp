// The SDR Config page: a card per shared receiver with its live level meter and, for
// receivers the broker runs, its radio controls; changes go out 250 ms after the last move.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/core/backend_type.hpp"
#include "engine/radio/sdrplay/rf_gain.hpp"
#include "platform/text.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/app.hpp"
#include "vellix/settings/diagnostic_mode.hpp"
#include "vellix/settings/sdr.hpp"
#include "gtk_shared/ui_scale.hpp"

namespace vellix::pages {

namespace json = boost::json;

namespace {

// Seconds on the steady clock, so a change of the system time cannot disturb the three-second wait
// that paint_meter measures from last_change.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string key_file() { return (vellix::diag::user_folder() / "settings-window.ini").string(); }

// Looks a setting up as text: the value in the engine's RADIO line wins, then the saved one. Saved
// booleans become "on" or "off" to match the engine's wording, and a saved number 3 becomes
// "3.000000". An empty result means unset, and the caller picks the default.
std::string radio_value(const std::map<std::string, std::string>& radio, const json::object& saved,
                        const std::string& key) {
    auto it = radio.find(key);
    if (it != radio.end()) return it->second;
    auto s = saved.find(key);
    if (s == saved.end()) return "";
    if (s->value().is_bool()) return s->value().as_bool() ? "on" : "off";
    if (s->value().is_string()) return std::string(s->value().as_string());
    if (s->value().is_number()) {
        char text[64];
        std::snprintf(text, sizeof text, "%f", num(&s->value()));
        return text;
    }
    return "";
}

std::string db_text(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f dB", x);
    return text;
}

// Parses the leading number and ignores what follows it, so "40 dB" gives 40. Empty text, or text
// that does not begin with a number, gives the fallback.
double number(const std::string& text, double fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    return end == text.c_str() ? fallback : v;
}

// The one state object behind the page, built on first use. Callbacks and painting reach it from
// the main loop; the worker in exchange does not touch it.
Radios& radios_state() {
    static Radios r;
    return r;
}

// Declared ahead of its definition because the control handlers below call it.
void radio_changed(RadioCard* card, const std::string& key, json::value value);

GtkWidget* slider(double lo, double hi, double step) {
    GtkWidget* s = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, lo, hi, step);
    gtk_scale_set_draw_value(GTK_SCALE(s), FALSE);
    size(s, 240, -1);
    return s;
}

// Adds a row and, if it is advanced, remembers it so the advanced switch can hide it. A widget
// that the row carries under "line" is remembered too, otherwise it would stay visible after its
// row was hidden.
GtkWidget* card_row(RadioCard* card, GtkWidget* parent, const std::string& title, const std::string& help,
                    GtkWidget* control, bool advanced) {
    GtkWidget* r = row(parent, title, help, control);
    if (advanced) {
        card->advanced_rows.push_back(r);
        if (auto* line = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(r), "line")))
            card->advanced_rows.push_back(line);
    }
    return r;
}

// Highest RF slider position. The slider runs opposite to the LNA state: state = top - position,
// so with a 10-entry table position 9 is state 0 and position 6 is state 3. Without a table the
// top is 9.
int top_position(RadioCard* c) { return c->gains ? static_cast<int>(c->gains->size()) - 1 : 9; }

// Fetches the gain reduction table for this model, centre frequency and antenna port; an empty
// port counts as "A". The old table is dropped first, so a lookup that finds nothing leaves gains
// unset and top_position and rf_label use their fallbacks.
void load_gains(RadioCard* c, const std::string& antenna) {
    auto g = launcher::rf_gain_reductions(c->model, c->centre, antenna.empty() ? "A" : antenna);
    c->gains.reset();
    if (g && !g->empty()) c->gains = std::vector<int>(g->begin(), g->end());
}

// Draws 40 segments over a 60 dB span, with the average as the bar and the held peak as a tick.
// The data pointer is the card itself, so the card must live as long as this widget can be drawn.
gboolean draw_meter(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* c = static_cast<RadioCard*>(data);
    auto [W, H] = ui_scale::begin(widget, cr);
    (void)H;
    double w = std::max(1.0, W - 8);
    // Maps a linear level to 0..1, with -60 dB at 0 and 0 dB at 1. A level of 0.1 is -20 dB, which
    // gives 40/60 = 0.667 and lights segments 0 to 26. Zero and negative levels skip the logarithm
    // and give 0.
    auto fraction = [](double x) { return x > 0 ? std::clamp((20 * std::log10(x) + 60) / 60, 0.0, 1.0) : 0.0; };
    double L = fraction(c->rms), P = fraction(c->hold);
    for (int i = 0; i < 40; ++i) {
        bool lit = c->ready && L > i / 40.0;
        // Overload comes first, so segments 34 to 39 turn red whatever the average is, even when
        // no level is ready. Otherwise yellow starts at segment 30, which is -15 dB, and red at
        // segment 37, which is -4.5 dB.
        if (c->overload && i >= 34)
            cairo_set_source_rgb(cr, 1, 0.25, 0.25);
        else if (!lit)
            cairo_set_source_rgb(cr, 0.13, 0.22, 0.29);
        else if (i < 30)
            cairo_set_source_rgb(cr, 0.26, 0.82, 0.62);
        else if (i < 37)
            cairo_set_source_rgb(cr, 1, 0.78, 0.32);
        else
            cairo_set_source_rgb(cr, 1, 0.36, 0.36);
        cairo_rectangle(cr, i / 40.0 * w + 4, 2, std::max(1.0, w / 40 - 2), 14);
        cairo_fill(cr);
    }
    if (c->ready) {
        cairo_set_source_rgb(cr, 0.91, 0.95, 0.99);
        // Scaling by w - 2 keeps the two-unit tick inside the bar when the peak is at full scale.
        cairo_rectangle(cr, (w - 2) * P + 4, 0, 2, 18);
        cairo_fill(cr);
    }
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    cairo_set_source_rgb(cr, 0.46, 0.57, 0.66);
    const char* marks[4] = {"-60", "-40", "-20", "0"};
    for (int k = 0; k < 4; ++k) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, marks[k], &e);
        // The four marks are 20 dB apart, so they sit at thirds of the width. The middle two are
        // centred on their point and the last is right-aligned so that it does not run past the
        // end.
        double x = k * w / 3 + 4;
        if (k == 1 || k == 2) x -= e.x_advance / 2;
        if (k == 3) x -= e.x_advance;
        cairo_move_to(cr, x, 31);
        cairo_show_text(cr, marks[k]);
    }
    return FALSE;
}

// Stores both pointers on the widget without copying or owning them. The key must outlive the
// widget, which the string literals passed here do, and the card belongs to Radios::cards.
void attach_key(GtkWidget* w, RadioCard* card, const char* key) {
    g_object_set_data(G_OBJECT(w), "card", card);
    g_object_set_data(G_OBJECT(w), "key", const_cast<char*>(key));
}

RadioCard* card_of(gpointer w) { return static_cast<RadioCard*>(g_object_get_data(G_OBJECT(w), "card")); }

// Refreshes the label on every move but queues a change only when the user made it: updating is
// set while code moves the slider, and without that test a value read from the engine would be
// sent straight back.
void on_rf(GtkRange* r, gpointer) {
    RadioCard* c = card_of(r);
    gtk_label_set_text(GTK_LABEL(c->rf_value), rf_label(c).c_str());
    int n = top_position(c) - static_cast<int>(std::lround(gtk_range_get_value(r)));
    if (!c->updating) radio_changed(c, "lna-state", n);
}

// The slider shows gain as a negative number while the setting is a positive reduction, so -40 on
// the slider is sent as 40.
void on_if(GtkRange* r, gpointer) {
    RadioCard* c = card_of(r);
    gtk_label_set_text(GTK_LABEL(c->if_value), db_text(gtk_range_get_value(r)).c_str());
    if (!c->updating) radio_changed(c, "gain-reduction", -gtk_range_get_value(r));
}

// Here the slider holds the positive attenuation that is sent, and only the label shows it
// negated: 10 is sent as 10 and reads "-10.0 dB".
void on_att(GtkRange* r, gpointer) {
    RadioCard* c = card_of(r);
    gtk_label_set_text(GTK_LABEL(c->att_value), db_text(-gtk_range_get_value(r)).c_str());
    if (!c->updating) radio_changed(c, "rx888-attenuation", gtk_range_get_value(r));
}

void on_vga(GtkRange* r, gpointer) {
    RadioCard* c = card_of(r);
    gtk_label_set_text(GTK_LABEL(c->vga_value), db_text(gtk_range_get_value(r)).c_str());
    if (!c->updating) radio_changed(c, "rx888-gain", gtk_range_get_value(r));
}

// Shared by the switches made in switch_row, with the setting name read from the widget. The AGC
// switch also greys out the IF gain slider, and it does so even while updating is set, so the two
// stay in step.
void on_switch(GObject* s, GParamSpec*, gpointer) {
    RadioCard* c = card_of(s);
    const char* key = static_cast<const char*>(g_object_get_data(s, "key"));
    bool on = gtk_switch_get_active(GTK_SWITCH(s));
    if (std::string(key) == "agc" && c->if_gain) gtk_widget_set_sensitive(c->if_gain, !on);
    if (!c->updating) radio_changed(c, key, on);
}

// The reduction table depends on the port, so it is reloaded and the RF label rewritten even when
// code made the change. With no active entry the id is null: the table for "A" is used and nothing
// is queued.
void on_antenna(GtkComboBox* box, gpointer) {
    RadioCard* c = card_of(box);
    const char* id = gtk_combo_box_get_active_id(box);
    load_gains(c, id ? id : "A");
    if (c->rf_gain) gtk_label_set_text(GTK_LABEL(c->rf_value), rf_label(c).c_str());
    if (!c->updating && id) radio_changed(c, "antenna", json::value(json::string(id)));
}

void on_ppm(GtkSpinButton* s, gpointer) {
    RadioCard* c = card_of(s);
    if (!c->updating) radio_changed(c, "ppm", gtk_spin_button_get_value(s));
}

// The initial state is set before the handler is connected, so building the row does not count as
// a change by the user.
GtkWidget* switch_row(RadioCard* c, GtkWidget* parent, const char* title, const char* help, const char* key,
                      bool on, bool advanced) {
    GtkWidget* s = gtk_switch_new();
    gtk_switch_set_active(GTK_SWITCH(s), on);
    attach_key(s, c, key);
    g_signal_connect(s, "notify::active", G_CALLBACK(on_switch), nullptr);
    card_row(c, parent, title, help, s, advanced);
    return s;
}

// Builds the widgets for one receiver and stores pointers to them in the card. Only the controls
// its backend has are created, so later code must test a control pointer such as rf_gain, agc or
// vga before using it. Values start from the engine's status, then the saved settings, then a
// default.
void build_card(RadioCard* c, const json::object& entry) {
    Radios& r = radios_state();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    css_class(box, "card");
    gtk_box_pack_start(GTK_BOX(r.box), box, FALSE, FALSE, 0);
    c->widget = box;
    GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    css_class(head, "row");
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    double lo = num(entry.if_contains("lo")), hi = num(entry.if_contains("hi"));
    gtk_box_pack_start(GTK_BOX(column),
                       label("<b>" + esc(c->device.empty() ? "Receiver" : c->device) + "</b>   " + platform::short_mhz_text(lo) + " – " +
                             platform::short_mhz_text(hi) + " MHz"),
                       FALSE, FALSE, 0);
    std::string info = c->attached              ? "Shared from Morlith"
                       : names_backend(c->backend, BackendType::rx888)   ? "HF direct sampling"
                       : names_backend(c->backend, BackendType::rtl_sdr) ? "RTL-SDR dongle"
                                                                          : "SDRplay receiver";
    if (!c->serial.empty()) info += " · serial " + c->serial;
    gtk_box_pack_start(GTK_BOX(column), label(esc(info), "small"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(head), column, TRUE, TRUE, 0);
    c->lamp = label("● RF overload", "lamp-hot", false);
    gtk_box_pack_end(GTK_BOX(head), c->lamp, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), head, FALSE, FALSE, 0);

    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    c->meter = gtk_drawing_area_new();
    size(c->meter, 240, 38);
    g_signal_connect(c->meter, "draw", G_CALLBACK(draw_meter), c);
    c->level = label("", "muted", false);
    gtk_box_pack_start(GTK_BOX(line), c->meter, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(line), c->level, FALSE, FALSE, 0);
    GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), rows, FALSE, FALSE, 0);
    card_row(c, rows, "Signal level",
             "Everything the receiver takes in: the bar is the average, the tick the recent peak. Keep it out of the "
             "red.",
             line, false);

    // The copy is needed: engine_lines returns its result by value here or not, and the inner map
    // must stay usable for the start lambda throughout the function.
    auto radio = engine_lines(str(entry.if_contains("status")))["RADIO"];
    const json::object& saved = object_of(entry, "saved");
    auto start = [&](const char* key) { return radio_value(radio, saved, key); };
    // Held until the end of the build so that no handler queues a change while the controls are
    // being filled in.
    c->updating = true;
    if (c->attached) {
        card_row(c, rows, "Settings",
                 "Morlith runs this receiver: change its gain and the rest in Morlith's SDR Config tab.", nullptr,
                 false);
    } else if (names_backend(c->backend, BackendType::sdrplay)) {
        // Must run before the slider is made, because the table's size sets the slider's range.
        load_gains(c, start("antenna"));
        int top = top_position(c);
        c->rf_gain = slider(0, top, 1);
        std::string lna = start("lna-state");
        // An unset LNA state puts the slider at the top, which is state 0. With top 9, a state of
        // "3" gives position 6, and on_rf turns that back into 3.
        gtk_range_set_value(GTK_RANGE(c->rf_gain), lna.empty() ? top : top - number(lna, 0));
        attach_key(c->rf_gain, c, "lna-state");
        card_row(c, rows, "RF gain",
                 "The receiver's front-end amplifier. Lower it when strong signals push the meter into the red.",
                 with_value(c->rf_gain, &c->rf_value), false);
        // Set by hand because the handler is connected only afterwards, and only after with_value
        // has been given the place to store the label.
        gtk_label_set_text(GTK_LABEL(c->rf_value), rf_label(c).c_str());
        g_signal_connect(c->rf_gain, "value-changed", G_CALLBACK(on_rf), nullptr);
        // AGC counts as on unless it is explicitly "off", so an unset value means on. The notch
        // and Bias-T switches below go the other way and need an explicit "on".
        bool agc = start("agc") != "off";
        c->agc = switch_row(c, rows, "Automatic gain (AGC)", "Holds the IF gain where the signal level suits the receiver.",
                            "agc", agc, false);
        c->if_gain = slider(-59, -20, 1);
        std::string gr = start("gain-reduction");
        // Reductions from 20 to 59 map to -20 to -59 on the slider. Both an unset and an
        // unparsable value end at -50.
        gtk_range_set_value(GTK_RANGE(c->if_gain), gr.empty() ? -50 : -number(gr, 50));
        gtk_widget_set_sensitive(c->if_gain, !agc);
        attach_key(c->if_gain, c, "gain-reduction");
        card_row(c, rows, "IF gain", "Used when automatic gain is off.", with_value(c->if_gain, &c->if_value), true);
        gtk_label_set_text(GTK_LABEL(c->if_value), db_text(gtk_range_get_value(GTK_RANGE(c->if_gain))).c_str());
        g_signal_connect(c->if_gain, "value-changed", G_CALLBACK(on_if), nullptr);
        // Stays empty for models without a choice of port, and then no antenna row is made. The
        // strings double as combo ids and as the value sent for "antenna".
        std::vector<const char*> ports;
        if (c->model == "RSP2") ports = {"A", "B", "HiZ"};
        if (c->model == "RSPdx" || c->model == "RSPdxR2") ports = {"A", "B", "C"};
        if (c->model == "RSPduo") ports = {"A", "HiZ"};
        if (!ports.empty()) {
            GtkWidget* list = gtk_combo_box_text_new();
            for (const char* p : ports)
                gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(list), p,
                                          std::string(p) == "HiZ" ? "Hi-Z" : ("Antenna " + std::string(p)).c_str());
            // Selecting by id fails when the port is unset or not offered by this model; the first
            // port is then shown. The handler is not connected yet, so this fallback is not sent.
            if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(list), start("antenna").c_str()))
                gtk_combo_box_set_active(GTK_COMBO_BOX(list), 0);
            attach_key(list, c, "antenna");
            g_signal_connect(list, "changed", G_CALLBACK(on_antenna), nullptr);
            card_row(c, rows, "Antenna port", "", list, true);
        }
        static const std::vector<std::string> notched{"RSP1A", "RSP1B", "RSP2", "RSPduo", "RSPdx", "RSPdxR2"};
        // Models outside this list get neither the notch rows nor the Bias-T row.
        if (std::find(notched.begin(), notched.end(), c->model) != notched.end()) {
            switch_row(c, rows, "MW / FM notch", "Filters out AM and FM broadcast stations that overload the receiver.",
                       "rf-notch", start("rf-notch") == "on", true);
            if (c->model == "RSPduo")
                switch_row(c, rows, "MW notch (Hi-Z)", "Filters out AM broadcast stations on the Hi-Z port.", "mw-notch",
                           start("mw-notch") == "on", true);
            switch_row(c, rows, "Bias-T",
                       "Powers an active antenna or preamp through the coax. Leave it off for a passive antenna.",
                       "bias-t", start("bias-t") == "on", true);
        }
        GtkWidget* ppm = gtk_spin_button_new_with_range(-1000, 1000, 0.1);
        gtk_spin_button_set_digits(GTK_SPIN_BUTTON(ppm), 1);
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(ppm), number(start("ppm"), 0));
        attach_key(ppm, c, "ppm");
        g_signal_connect(ppm, "value-changed", G_CALLBACK(on_ppm), nullptr);
        card_row(c, rows, "Frequency correction", "Parts per million, for a receiver whose frequencies read a little off.",
                 ppm, true);
    } else if (names_backend(c->backend, BackendType::rx888)) {
        c->attenuator = slider(0, 31.5, 0.5);
        gtk_range_set_value(GTK_RANGE(c->attenuator), number(start("rx888-attenuation"), 10));
        attach_key(c->attenuator, c, "rx888-attenuation");
        card_row(c, rows, "Attenuator",
                 "Raise it when the meter reaches the red: anything from 0 to 64 MHz can overload the RX-888.",
                 with_value(c->attenuator, &c->att_value), false);
        gtk_label_set_text(GTK_LABEL(c->att_value), db_text(-gtk_range_get_value(GTK_RANGE(c->attenuator))).c_str());
        g_signal_connect(c->attenuator, "value-changed", G_CALLBACK(on_att), nullptr);
        c->vga = slider(-8, 32, 0.5);
        gtk_range_set_value(GTK_RANGE(c->vga), number(start("rx888-gain"), 0));
        attach_key(c->vga, c, "rx888-gain");
        card_row(c, rows, "VGA gain", "The amplifier after the attenuator.", with_value(c->vga, &c->vga_value), false);
        gtk_label_set_text(GTK_LABEL(c->vga_value), db_text(gtk_range_get_value(GTK_RANGE(c->vga))).c_str());
        g_signal_connect(c->vga, "value-changed", G_CALLBACK(on_vga), nullptr);
        // Read from the saved settings alone, not from the engine's status. A missing or
        // non-boolean value shows as off.
        const json::value* bias = saved.if_contains("rx888-bias-t");
        switch_row(c, rows, "Bias-T", "Powers an active antenna through the coax. Restarts this receiver.",
                   "rx888-bias-t", bias && bias->is_bool() && bias->as_bool(), true);
    } else {
        card_row(c, rows, "Settings", "This receiver has no adjustable settings here.", nullptr, false);
    }
    c->updating = false;
}

struct Reply {
    int status;
    std::string body;
};

// Reports the outcome of a settings post. Success needs both status 200 and "ok" true in the body.
// A body that does not parse leaves doc null, which fails the object tests; a string under "error"
// becomes the reason shown, as in "Not applied: busy".
void send_done(int status, const std::string& body) {
    json::value doc;
    try {
        doc = json::parse(body);
    } catch (...) {
    }
    if (status == 200 && doc.is_object() && flag_of(doc.as_object(), "ok", false)) {
        say("Receiver setting applied.", "good");
        return;
    }
    std::string reason = "the Vellix service did not answer.";
    if (status != 0 && doc.is_object())
        if (const json::value* e = doc.as_object().if_contains("error"); e && e->is_string()) reason = str(e);
    say("Not applied: " + reason, "error");
}

// One exchange on a worker of GLib's pool; the answer comes back on the main loop.
struct Exchange {
    Method method;
    std::string target, body;
    int seconds;
    void (*done)(int, const std::string&);
    // Written by the worker and read on the main loop after the task has returned, so the two
    // threads do not use it at the same time.
    ApiReply reply{};
};

// Runs one request without blocking the interface. The task owns the Exchange and deletes it when
// the task is freed. The done function runs on the main loop, so it may touch widgets; the worker
// function must not.
void exchange(Method method, const std::string& target, std::string body, int seconds,
              void (*done)(int, const std::string&)) {
    auto* work = new Exchange{method, target, std::move(body), seconds, done};
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            auto* w = static_cast<Exchange*>(g_task_get_task_data(G_TASK(result)));
            w->done(w->reply.status, w->reply.body);
        },
        nullptr);
    g_task_set_task_data(task, work, +[](gpointer d) { delete static_cast<Exchange*>(d); });
    g_task_run_in_thread(task, +[](GTask* t, gpointer, gpointer d, GCancellable*) {
        auto* w = static_cast<Exchange*>(d);
        w->reply = request(w->method, w->target, w->body, w->seconds);
        g_task_return_boolean(t, TRUE);
    });
    // Drops the caller's reference; GLib holds its own until the callback has run.
    g_object_unref(task);
}

gboolean send_radio(gpointer data) {
    auto* c = static_cast<RadioCard*>(data);
    // Cleared first because returning G_SOURCE_REMOVE ends this source. A stale id would make the
    // next radio_changed remove a source that no longer exists.
    c->timer = 0;
    if (c->pending.empty()) return G_SOURCE_REMOVE;
    json::object body;
    body["serial"] = c->serial;
    // Everything gathered since the last send goes out in one post, for example a "set" of
    // {"lna-state":3,"agc":false}. Pending is then reset so later changes start a new batch.
    body["set"] = std::move(c->pending);
    c->pending = json::object();
    exchange(Method::post, "/api/radio", json::serialize(body), 8, send_done);
    return G_SOURCE_REMOVE;
}

// Collects changes and restarts the 250 ms wait on each one. A repeated key overwrites its earlier
// value, so a slider drag sends just its last position, while different keys travel together. The
// timer holds a raw card pointer and must be removed before the card is destroyed.
void radio_changed(RadioCard* c, const std::string& key, json::value value) {
    c->pending[key] = std::move(value);
    c->last_change = monotonic();
    if (c->timer) g_source_remove(c->timer);
    c->timer = g_timeout_add(250, send_radio, c);
}

// Refreshes one card from a poll: meter, level text and overload lamp each time, then the controls
// where the engine's values may replace what is shown.
void paint_meter(RadioCard* c, const json::object& entry) {
    auto meter = engine_lines(str(entry.if_contains("meter")));
    // A missing line or field reads as an empty string through the lookup, which then counts as
    // not ready. The reference is kept across later lookups that may insert, so the container must
    // keep its references valid.
    auto& levels = meter["LEVELS"];
    c->ready = levels["state"] == "ready";
    c->rms = c->ready ? number(levels["rms"], 0) : 0;
    c->hold = c->ready ? number(levels["hold"], 0) : 0;
    c->overload = meter["OVERLOAD"]["state"] == "detected";
    gtk_widget_queue_draw(c->meter);
    std::string text;
    if (c->ready) {
        // Zero has no logarithm, so it is shown as -99 dB. A level of 0.1 shows as -20.
        auto db = [](double x) { return x > 0 ? 20 * std::log10(x) : -99.0; };
        char t[64];
        std::snprintf(t, sizeof t, "average %.0f · peak %.0f dB", db(c->rms), db(c->hold));
        text = t;
    } else {
        text = levels["state"].empty() ? "no reading" : levels["state"];
    }
    auto& ifgain = meter["IFGAIN"];
    bool agc_on = c->agc && gtk_switch_get_active(GTK_SWITCH(c->agc));
    if (ifgain["state"] == "ready" && agc_on) text += " · IF gain −" + ifgain["reduction"] + " dB";
    gtk_label_set_text(GTK_LABEL(c->level), text.c_str());
    gtk_widget_set_visible(c->lamp, c->overload);
    // While AGC is on, the greyed-out slider follows the reduction the engine reports. The
    // updating flag keeps this move from being sent as a manual gain.
    if (c->if_gain && agc_on && ifgain["state"] == "ready") {
        c->updating = true;
        gtk_range_set_value(GTK_RANGE(c->if_gain), -number(ifgain["reduction"], 50));
        gtk_label_set_text(GTK_LABEL(c->if_value), db_text(gtk_range_get_value(GTK_RANGE(c->if_gain))).c_str());
        c->updating = false;
    }
    // The engine's settings are taken over only once three seconds have passed since the user's
    // last change. Sooner, a poll still carrying the old value would pull the control back under
    // the user's hand.
    if (monotonic() - c->last_change >= 3 && !c->attached) {
        auto radio = engine_lines(str(entry.if_contains("status")))["RADIO"];
        c->updating = true;
        // Presence is tested first because a missing key would otherwise read as state 0 and throw
        // the slider to the top.
        if (c->rf_gain && radio.count("lna-state")) {
            gtk_range_set_value(GTK_RANGE(c->rf_gain), top_position(c) - std::lround(number(radio["lna-state"], 0)));
            gtk_label_set_text(GTK_LABEL(c->rf_value), rf_label(c).c_str());
        }
        if (c->agc && radio.count("agc")) {
            gtk_switch_set_active(GTK_SWITCH(c->agc), radio["agc"] == "on");
            if (c->if_gain) gtk_widget_set_sensitive(c->if_gain, radio["agc"] != "on");
        }
        if (c->attenuator && radio.count("rx888-attenuation"))
            gtk_range_set_value(GTK_RANGE(c->attenuator), number(radio["rx888-attenuation"], 10));
        if (c->vga && radio.count("rx888-gain")) gtk_range_set_value(GTK_RANGE(c->vga), number(radio["rx888-gain"], 0));
        c->updating = false;
    }
}

void poll_done(int status, const std::string& body) {
    Radios& r = radios_state();
    // Cleared before the early returns; if a failed poll left it set, radio_tick would never ask
    // again. A failed or malformed answer leaves the cards as they were.
    r.polling = false;
    if (status != 200) return;
    json::value doc;
    try {
        doc = json::parse(body);
    } catch (...) {
        return;
    }
    if (!doc.is_array()) return;
    paint_radios(doc.as_array());
}

}  // namespace

Radios& radios() { return radios_state(); }

// Names the current slider position; the card must have an RF slider. With a table starting 0, 6,
// the top position reads "Full gain" and the next one down "−6 dB", or "−6 dB · LNA 1" in advanced
// mode. With no table, or a negative entry, only the LNA number is shown.
std::string rf_label(RadioCard* c) {
    int n = top_position(c) - static_cast<int>(std::lround(gtk_range_get_value(GTK_RANGE(c->rf_gain))));
    std::string text;
    if (c->gains && n >= 0 && n < static_cast<int>(c->gains->size()) && (*c->gains)[n] >= 0)
        text = (*c->gains)[n] == 0 ? "Full gain" : "−" + std::to_string((*c->gains)[n]) + " dB";
    else
        text = "LNA " + std::to_string(n);
    if (radios_state().advanced && c->gains) text += " · LNA " + std::to_string(n);
    return text;
}

// Brings the page in line with a polled list. Cards are rebuilt only when the set of receivers
// changes; otherwise the widgets stay and are refreshed in place, so a drag or open list is not
// destroyed by each poll.
void paint_radios(const json::array& list) {
    Radios& r = radios_state();
    std::string signature;
    for (const auto& e : list) {
        // Rejects the whole list before anything has been changed, which also lets the loops below
        // call as_object without checking.
        if (!e.is_object()) return;
        const json::object& o = e.as_object();
        char lo[64];
        std::snprintf(lo, sizeof lo, "%f", num(o.if_contains("lo")));
        std::string serial = str(o.if_contains("serial"));
        // A receiver is identified by its serial, or its device name if it has none, plus its low
        // frequency edge. Order counts too, since cards and entries are later paired by index.
        signature += (serial.empty() ? str(o.if_contains("device")) : serial) + "|" + lo + ";";
    }
    if (signature != r.signature || r.cards.empty() != list.empty()) {
        // Pending timers point at the cards about to be freed, so they are cancelled first. A
        // change still waiting in such a card is dropped with it.
        for (auto& c : r.cards)
            if (c->timer) g_source_remove(c->timer);
        r.cards.clear();
        clear(r.box);
        r.signature = signature;
        for (const auto& e : list) {
            const json::object& o = e.as_object();
            // Held by unique_ptr so the card's address stays the same as the vector grows; widgets
            // and timers keep raw pointers to it.
            auto c = std::make_unique<RadioCard>();
            c->serial = str(o.if_contains("serial"));
            c->backend = str(o.if_contains("backend"));
            c->model = str(o.if_contains("model"));
            c->device = str(o.if_contains("device"));
            c->attached = flag_of(o, "attached", false);
            c->centre = (num(o.if_contains("lo")) + num(o.if_contains("hi"))) / 2;
            build_card(c.get(), o);
            r.cards.push_back(std::move(c));
        }
        // This also reveals the advanced rows and the overload lamp. The loop after it hides the
        // rows again if needed, and paint_meter sets the lamp.
        gtk_widget_show_all(r.box);
        for (auto& c : r.cards)
            for (GtkWidget* w : c->advanced_rows) gtk_widget_set_visible(w, r.advanced);
    }
    gtk_widget_set_visible(r.empty_label, list.empty());
    for (std::size_t i = 0; i < list.size() && i < r.cards.size(); ++i) paint_meter(r.cards[i].get(), list[i].as_object());
}

// Timer callback that polls while this page is visible. The polling flag allows one request at a
// time, so a slow service does not pile them up. It keeps returning G_SOURCE_CONTINUE, so the
// timer goes on when a tick is skipped.
gboolean radio_tick(gpointer) {
    Radios& r = radios_state();
    if (r.polling || visible_page() != "sdr") return G_SOURCE_CONTINUE;
    r.polling = true;
    exchange(Method::get, "/api/radio", "", 5, poll_done);
    return G_SOURCE_CONTINUE;
}

// Must run before paint_radios or a poll, which use the box and empty label stored here. The
// switch is set from the file before its handler is connected, so loading the choice does not
// write it back.
void setup_radios(GtkWidget* advanced_switch, GtkWidget* box, GtkWidget* empty_label) {
    Radios& r = radios_state();
    r.advanced_switch = advanced_switch;
    r.box = box;
    r.empty_label = empty_label;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_file(file, key_file().c_str(), G_KEY_FILE_NONE, nullptr))
        r.advanced = g_key_file_get_boolean(file, "window", "advanced", nullptr);
    g_key_file_free(file);
    gtk_switch_set_active(GTK_SWITCH(advanced_switch), r.advanced);
    g_signal_connect(advanced_switch, "notify::active", G_CALLBACK(+[](GObject* s, GParamSpec*, gpointer) {
                         Radios& r = radios_state();
                         r.advanced = gtk_switch_get_active(GTK_SWITCH(s));
                         GKeyFile* file = g_key_file_new();
                         // Loads the existing file first so that its other keys and comments
                         // survive the save. If there is none yet, the load fails and saving
                         // starts from an empty key file.
                         g_key_file_load_from_file(file, key_file().c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
                         g_key_file_set_boolean(file, "window", "advanced", r.advanced);
                         std::string folder = vellix::diag::user_folder().string();
                         g_mkdir_with_parents(folder.c_str(), 0700);
                         g_key_file_save_to_file(file, key_file().c_str(), nullptr);
                         g_key_file_free(file);
                         // Applies the choice to the existing cards without a rebuild. The RF
                         // labels are rewritten too, because rf_label adds the LNA number in
                         // advanced mode.
                         for (auto& c : r.cards) {
                             for (GtkWidget* w : c->advanced_rows) gtk_widget_set_visible(w, r.advanced);
                             if (c->rf_gain) gtk_label_set_text(GTK_LABEL(c->rf_value), rf_label(c.get()).c_str());
                         }
                     }),
                     nullptr);
}

}  // namespace vellix::pages

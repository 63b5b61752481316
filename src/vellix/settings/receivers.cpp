// The receivers Vellix runs itself: one card per receiver with its share switch and the
// range it covers, and finding newly plugged-in receivers through the service.
#include <cstdio>

#include "engine/core/backend_type.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/app.hpp"

namespace vellix::pages {

namespace json = boost::json;

namespace {

// The units differ: span is in MHz, while lo and hi are in Hz like the lo and hi of Device. lo and
// hi are the range a newly found receiver starts with.
struct Limits {
    const char* kind;
    double span;  // MHz at once
    double lo, hi;
};

// What a receiver entry's backend names; any other name is taken for an SDRplay.
Limits limits(const std::string& backend) {
    auto span = [](BackendType type) { return traits(type).web_span / 1e6; };
    // A name parse_backend does not know becomes sdrplay, and that case leaves the switch for the
    // return below it. The function thus has an answer for every string.
    switch (parse_backend(backend).value_or(BackendType::sdrplay)) {
    case BackendType::rx888: return {"HF direct sampling", span(BackendType::rx888), 0, 30e6};
    case BackendType::rtl_sdr: return {"RTL-SDR dongle (experimental)", span(BackendType::rtl_sdr), 144e6, 146e6};
    case BackendType::sdrplay: break;
    }
    return {"SDRplay receiver", span(BackendType::sdrplay), 7.0e6, 7.3e6};
}

// The first text of each pair is the menu id and also the data: preset_chosen reads the two ends
// in MHz back out of it. The empty id belongs to the "Band…" prompt.
const char* const presets[][2] = {
    {"", "Band…"},          {"1.8-2.0", "160 m"},         {"3.5-4.0", "80 m"},
    {"3.5-7.3", "80 m to 40 m"}, {"7.0-7.3", "40 m"},     {"7.0-14.35", "40 m to 20 m"},
    {"10.1-10.15", "30 m"}, {"14.0-14.35", "20 m"},       {"14.0-21.45", "20 m to 15 m"},
    {"18.068-18.168", "17 m"}, {"21.0-21.45", "15 m"},    {"24.89-24.99", "12 m"},
    {"28.0-29.7", "10 m"},  {"50.0-54.0", "6 m"},         {"144.0-148.0", "2 m"},
    {"118.0-126.0", "Airband, lower part"}, {"156.0-162.1", "Marine VHF"}, {"430.0-438.0", "70 cm"},
    {"0.5-1.7", "AM broadcast"},
};

// Widgets carry their receiver's index rather than a pointer, because push_back in find_devices
// may move the whole list. An index past the end gives null. Use the returned pointer at once and
// do not keep it over a change to the list.
Device* device_of(GtkWidget* w) {
    std::size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(w), "device"));
    return index < app().devices.size() ? &app().devices[index] : nullptr;
}

void update_hint(GtkWidget* w) {
    Device* d = device_of(w);
    // A card without frequency fields has no hint label, and then there is nothing to work out.
    if (!d || !d->hint) return;
    const char* t = nullptr;
    std::string text = range_hint(d->backend, gtk_spin_button_get_value(GTK_SPIN_BUTTON(d->bottom)),
                                  gtk_spin_button_get_value(GTK_SPIN_BUTTON(d->top)), &t);
    gtk_label_set_text(GTK_LABEL(d->hint), text.c_str());
    tone(d->hint, t);
}

void preset_chosen(GtkComboBox* menu, gpointer) {
    const char* id = gtk_combo_box_get_active_id(menu);
    double lo = 0;
    double hi = 0;
    Device* d = device_of(GTK_WIDGET(menu));
    // Choosing "Band…" again ends here: its empty id yields no numbers, so the fields keep their
    // values.
    if (!d || !id || std::sscanf(id, "%lf-%lf", &lo, &hi) != 2) return;
    // Each set value that differs runs update_hint, so the hint may be wrong for a moment. Going
    // from 7.0-7.3 to 14.0-14.35, the bottom at 14 with the top still at 7.3 gives the "must be
    // above" error; setting the top then replaces it with 0.35 MHz.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(d->bottom), lo);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(d->top), hi);
}

}  // namespace

// Takes both ends in MHz and returns the sentence to show, with its tone through tone_name, which
// must not be null. The tone is "error" for both refusals and null for a usable range.
std::string range_hint(const std::string& backend, double bottom, double top, const char** tone_name) {
    double width = top - bottom, span = limits(backend).span;
    char text[160];
    *tone_name = "error";
    // Equal ends count as an error too, since a range of no width covers nothing.
    if (width <= 0) return "The top of the range must be above its bottom.";
    if (width > span) {
        std::snprintf(text, sizeof text, "%.2f MHz is too wide: this receiver covers up to %.0f MHz at once.", width,
                      span);
        return text;
    }
    *tone_name = nullptr;
    // 7.0 to 7.3 gives a width of 0.3; three significant digits hide the rounding error of the
    // subtraction.
    std::snprintf(text, sizeof text, "Covers %.3g MHz of the %.0f MHz this receiver can take at once.", width, span);
    return text;
}

// Copies what the controls show into the list, turning MHz into Hz: 7.1 becomes 7100000. It checks
// no range; an inverted one is stored as it stands.
void take_device_edits() {
    for (Device& d : app().devices) {
        // An entry that has not been painted yet has no controls, so its stored values stand.
        if (!d.share) continue;
        d.enabled = gtk_switch_get_active(GTK_SWITCH(d.share));
        // Receivers painted without frequency fields keep the lo and hi they had.
        if (d.bottom && d.top) {
            d.lo = gtk_spin_button_get_value(GTK_SPIN_BUTTON(d.bottom)) * 1e6;
            d.hi = gtk_spin_button_get_value(GTK_SPIN_BUTTON(d.top)) * 1e6;
        }
    }
}

// Rebuilds every card from the list, so whatever was changed only in the controls is lost unless
// take_device_edits ran first, as find_devices does.
void paint_devices() {
    App& a = app();
    if (!a.devices_box) return;
    clear(a.devices_box);
    if (a.devices.empty()) {
        GtkWidget* c = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        css_class(c, "card");
        GtkWidget* l = label("No receivers yet. Plug in your SDR and press <b>Find devices</b>.", "muted");
        gtk_widget_set_margin_top(l, 14);
        gtk_widget_set_margin_bottom(l, 14);
        gtk_box_pack_start(GTK_BOX(c), l, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(a.devices_box), c, FALSE, FALSE, 0);
        gtk_widget_show_all(c);
        return;
    }
    for (std::size_t i = 0; i < a.devices.size(); ++i) {
        Device& d = a.devices[i];
        // The old pointers belong to the cards just cleared. Null also tells the other functions
        // which controls a card lacks: an rx888 card leaves bottom, top and hint null.
        d.share = d.bottom = d.top = d.hint = d.details = nullptr;
        Limits lim = limits(d.backend);
        GtkWidget* c = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        css_class(c, "card");
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        css_class(row, "row");
        GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_box_pack_start(GTK_BOX(text), label("<b>" + esc(d.model) + "</b>"), FALSE, FALSE, 0);
        // The label text is markup, so the model and the serial are escaped, while the coloured
        // span is added outside esc() to keep its tags working.
        gtk_box_pack_start(GTK_BOX(text),
                           label(esc(std::string(lim.kind) + " · serial " + d.serial) +
                                     (d.available ? "" : " · <span foreground=\"#FFB020\">in use by another program</span>"),
                                 "small"),
                           FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
        d.share = gtk_switch_new();
        gtk_switch_set_active(GTK_SWITCH(d.share), d.enabled);
        gtk_widget_set_valign(d.share, GTK_ALIGN_CENTER);
        gtk_widget_set_tooltip_text(d.share, "Share this receiver with listeners");
        gtk_box_pack_end(GTK_BOX(row), d.share, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(c), row, FALSE, FALSE, 0);
        d.details = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        gtk_widget_set_margin_bottom(d.details, 12);
        // Set by hand because the switch got its state before its handler was connected; from then
        // on "notify::active" keeps the two in step.
        gtk_widget_set_sensitive(d.details, d.enabled);
        g_object_set_data(G_OBJECT(d.share), "device", GSIZE_TO_POINTER(i));
        g_signal_connect(d.share, "notify::active", G_CALLBACK(+[](GObject* s, GParamSpec*, gpointer) {
                             if (Device* dev = device_of(GTK_WIDGET(s)))
                                 gtk_widget_set_sensitive(dev->details, gtk_switch_get_active(GTK_SWITCH(s)));
                         }),
                         nullptr);
        watch(d.share);
        // This kind takes its whole range at once, so there is nothing to choose and no fields are
        // made.
        if (names_backend(d.backend, BackendType::rx888)) {
            gtk_box_pack_start(GTK_BOX(d.details), label("Covers all of HF, 0 to 30 MHz.", "muted"), FALSE, FALSE, 0);
        } else {
            GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            d.bottom = gtk_spin_button_new_with_range(0, 6000, 0.001);
            d.top = gtk_spin_button_new_with_range(0, 6000, 0.001);
            GtkWidget* menu = gtk_combo_box_text_new();
            for (auto& p : presets) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(menu), p[0], p[1]);
            gtk_combo_box_set_active(GTK_COMBO_BOX(menu), 0);
            for (GtkWidget* s : {d.bottom, d.top}) {
                gtk_spin_button_set_digits(GTK_SPIN_BUTTON(s), 3);
                gtk_entry_set_width_chars(GTK_ENTRY(s), 9);
                g_object_set_data(G_OBJECT(s), "device", GSIZE_TO_POINTER(i));
            }
            g_object_set_data(G_OBJECT(menu), "device", GSIZE_TO_POINTER(i));
            // The values go in before "value-changed" is connected, so filling the card does not
            // set off its handlers.
            gtk_spin_button_set_value(GTK_SPIN_BUTTON(d.bottom), d.lo / 1e6);
            gtk_spin_button_set_value(GTK_SPIN_BUTTON(d.top), d.hi / 1e6);
            gtk_box_pack_start(GTK_BOX(line), label("Frequencies", nullptr, false), FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(line), d.bottom, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(line), label("to", nullptr, false), FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(line), d.top, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(line), label("MHz", nullptr, false), FALSE, FALSE, 0);
            gtk_box_pack_end(GTK_BOX(line), menu, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(d.details), line, FALSE, FALSE, 0);
            d.hint = label("", "small");
            gtk_box_pack_start(GTK_BOX(d.details), d.hint, FALSE, FALSE, 0);
            // Connected only once d.hint exists, since both fields write to it.
            for (GtkWidget* s : {d.bottom, d.top}) {
                g_signal_connect(s, "value-changed",
                                 G_CALLBACK(+[](GtkSpinButton* s, gpointer) { update_hint(GTK_WIDGET(s)); }), nullptr);
                watch(s);
            }
            g_signal_connect(menu, "changed", G_CALLBACK(preset_chosen), nullptr);
            // No signal has fired yet for the starting values, so the first hint is written here.
            // Either field would do, as update_hint reads both.
            update_hint(d.bottom);
        }
        gtk_box_pack_start(GTK_BOX(c), d.details, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(a.devices_box), c, FALSE, FALSE, 0);
        gtk_widget_show_all(c);
    }
}

void find_devices() {
    App& a = app();
    // Unsaved edits are put into the list first, because paint_devices at the end replaces the
    // controls that hold them.
    take_device_edits();
    // The pending events are run right after this, so the text is drawn before the request holds
    // up the main loop.
    gtk_label_set_text(GTK_LABEL(a.devices_status), "Looking for receivers…");
    while (gtk_events_pending()) gtk_main_iteration();
    ApiReply reply = request(Method::get, "/api/devices", "", 30);
    if (reply.status != 200) {
        gtk_label_set_text(GTK_LABEL(a.devices_status), "The Vellix service did not answer.");
        return;
    }
    // The whole answer is read into a separate list first. A missing key or a value of the wrong
    // kind throws, and a.devices is then still untouched.
    std::vector<Device> found;
    try {
        json::value doc = json::parse(reply.body);
        for (const auto& e : doc.as_array()) {
            const json::object& o = e.as_object();
            Device d;
            d.backend = std::string(o.at("backend").as_string());
            d.serial = std::string(o.at("serial").as_string());
            d.model = std::string(o.at("model").as_string());
            d.available = o.at("available").as_bool();
            found.push_back(d);
        }
    } catch (...) {
        gtk_label_set_text(GTK_LABEL(a.devices_status), "The Vellix service gave an answer this program cannot read.");
        return;
    }
    int fresh = 0;
    // Serial and backend together identify a receiver. A known one gets only its model and
    // availability renewed, so its switch and range survive; one the answer leaves out stays
    // listed. As new ones join a.devices at once, a pair repeated in the answer is added only
    // once.
    for (Device& d : found) {
        bool known = false;
        for (Device& have : a.devices)
            if (have.serial == d.serial && have.backend == d.backend) {
                have.model = d.model;
                have.available = d.available;
                known = true;
            }
        if (known) continue;
        Limits lim = limits(d.backend);
        // New receivers start switched off with their kind's default range, so finding one does
        // not share it.
        d.enabled = false;
        d.lo = lim.lo;
        d.hi = lim.hi;
        a.devices.push_back(d);
        ++fresh;
    }
    // Two found with one of them new reads "2 found, 1 new: switch on the ones to share."; with
    // none new it is just "2 found."
    std::string text =
        found.empty() ? "No receivers found. Is the device plugged in, and for SDRplay, is SDRplay's API installed?"
                      : std::to_string(found.size()) + " found" +
                            (fresh ? ", " + std::to_string(fresh) + " new: switch on the ones to share." : ".");
    gtk_label_set_text(GTK_LABEL(a.devices_status), text.c_str());
    paint_devices();
}

}  // namespace vellix::pages

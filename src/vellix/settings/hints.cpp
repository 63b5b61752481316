// Live behaviours of single controls: relay mode rows, stay on the air, the grid-square
// hint and the upload estimate; and the parser of engine reply lines.
#include <cstdio>
#include <memory>
#include <regex>

#include "vellix/settings/app.hpp"
#include "vellix/settings/desktop.hpp"

namespace vellix::pages {

namespace {

// A null row is skipped. A row may carry a companion widget under the "line" key; it is shown and
// hidden with the row, so none is left standing alone.
void row_visible(GtkWidget* row, bool on) {
    if (!row) return;
    gtk_widget_set_visible(row, on);
    if (auto* line = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(row), "line"))) gtk_widget_set_visible(line, on);
}

}  // namespace

void show_relay_mode() {
    App& a = app();
    if (!a.relay_switch) return;
    bool relay = gtk_switch_get_active(GTK_SWITCH(a.relay_switch));
    gtk_widget_set_visible(a.router_line, !relay);
    gtk_widget_set_visible(a.port_box, !relay);
    row_visible(a.relay_key_row, relay);
    gtk_widget_set_visible(a.relay_note, relay);
    row_visible(a.upnp_row, !relay);
    row_visible(a.fallback_row, !relay);
    // This note has two conditions: the relay is off and the label holds text. An empty note stays
    // hidden.
    gtk_widget_set_visible(a.router_note, !relay && *gtk_label_get_text(GTK_LABEL(a.router_note)) != 0);
}

namespace {

// Sets the switch from code. Moving it can call stay_on_air_changed before gtk_switch_set_active
// returns; with quiet_stay raised that handler leaves at once, so showing a state never starts a
// change.
void show_stay(bool on) {
    App& a = app();
    a.quiet_stay = true;
    gtk_switch_set_active(GTK_SWITCH(a.stay_switch), on);
    a.quiet_stay = false;
}

}  // namespace

void stay_on_air_changed() {
    App& a = app();
    if (a.quiet_stay) return;
    bool on = gtk_switch_get_active(GTK_SWITCH(a.stay_switch));
    // One change at a time: while the verb runs the switch keeps what was asked. It is put
    // back once its own change is done, not from inside it.
    if (a.stay_changing) {
        // The idle call is given the opposite of the new position, which is what the running
        // change asked for. Asked on, then flicked off: on is false, 1 is passed and the switch
        // returns to on. If the change has finished by then, its own callback has already set the
        // switch and nothing is done here.
        g_idle_add(+[](gpointer asked) -> gboolean {
            if (app().stay_changing) show_stay(GPOINTER_TO_INT(asked) != 0);
            return G_SOURCE_REMOVE;
        }, GINT_TO_POINTER(on ? 0 : 1));
        return;
    }
    a.stay_changing = true;
    gtk_widget_set_sensitive(a.stay_switch, FALSE);
    // Cleared should the switch go meanwhile (the window closed): nothing to show it on then.
    auto shown = std::make_shared<GtkWidget*>(a.stay_switch);
    g_object_add_weak_pointer(G_OBJECT(*shown), reinterpret_cast<gpointer*>(shown.get()));
    desktop::set_stay_on_air(on, [on, shown](bool made) {
        App& a = app();
        // Cleared before the widget is looked at, so a closed window does not leave later changes
        // blocked.
        a.stay_changing = false;
        if (!*shown) return;
        // The weak pointer must be dropped before the last copy of `shown` goes, or GObject would
        // later write null into freed memory.
        g_object_remove_weak_pointer(G_OBJECT(*shown), reinterpret_cast<gpointer*>(shown.get()));
        gtk_widget_set_sensitive(a.stay_switch, TRUE);
        // Shows the state the desktop reports, not the one asked for, so a refused change puts the
        // switch back by itself.
        show_stay(desktop::stay_on_air());
        if (!made) {
            say("The system did not allow that change.", "error");
            return;
        }
        say(on ? "Your receivers now keep going when you log out and after a restart."
               : "Your receivers run only while you are logged in.",
            "good");
        if (a.stay_on_air_changed) a.stay_on_air_changed(on);
    });
}

void grid_hint() {
    App& a = app();
    if (!a.grid_entry) return;
    std::string text = gtk_entry_get_text(GTK_ENTRY(a.grid_entry));
    GtkStyleContext* style = gtk_widget_get_style_context(a.grid_entry);
    if (text.empty()) {
        gtk_label_set_text(GTK_LABEL(a.grid_hint), "Places the station on the list's map, e.g. IO83 or IO83qm.");
        tone(a.grid_hint, nullptr);
        gtk_style_context_remove_class(style, "invalid");
        return;
    }
    // regex_match needs the whole text to fit, so only four or six characters pass; "IO8" is
    // refused. The arithmetic below relies on this and does no range checks.
    static const std::regex pattern("[A-Ra-r]{2}[0-9]{2}([A-Xa-x]{2})?");
    if (!std::regex_match(text, pattern)) {
        gtk_label_set_text(GTK_LABEL(a.grid_hint),
                           "Not a grid square: two letters A–R, two digits, and optionally two letters a–x.");
        tone(a.grid_hint, "error");
        gtk_style_context_add_class(style, "invalid");
        return;
    }
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    double lon = (text[0] - 'A') * 20 + (text[2] - '0') * 2 - 180;
    double lat = (text[1] - 'A') * 10 + (text[3] - '0') - 90;
    if (text.size() == 6) {
        // The last pair adds its offset plus half a cell, to reach the middle. IO83QM gives -4 +
        // 16/12 + 1/24 = -2.625 and 53 + 12/24 + 1/48 = 53.52, shown as 53.5° N, 2.6° W.
        lon += (text[4] - 'A') / 12.0 + 1.0 / 24;
        lat += (text[5] - 'A') / 24.0 + 1.0 / 48;
    } else {
        // Four characters name a square 2° wide and 1° high, so half of each leads to its centre:
        // IO83 becomes 53.5° N, 3.0° W.
        lon += 1;
        lat += 0.5;
    }
    char hint[120];
    std::snprintf(hint, sizeof hint, "On the map at about %.1f° %s, %.1f° %s.", std::abs(lat), lat < 0 ? "S" : "N",
                  std::abs(lon), lon < 0 ? "W" : "E");
    gtk_label_set_text(GTK_LABEL(a.grid_hint), hint);
    tone(a.grid_hint, nullptr);
    gtk_style_context_remove_class(style, "invalid");
}

void upload_estimate() {
    App& a = app();
    if (!a.max_spin) return;
    // Reckoned in kbit/s at 60 a place: 16 places read "960 kbit/s", while 17 make 1020 and read
    // "1.0 Mbit/s".
    double x = 60 * gtk_spin_button_get_value(GTK_SPIN_BUTTON(a.max_spin));
    char text[120];
    if (x >= 1000)
        std::snprintf(text, sizeof text, "Uses about %.1f Mbit/s of your upload when every place is taken.", x / 1000);
    else
        std::snprintf(text, sizeof text, "Uses about %.0f kbit/s of your upload when every place is taken.", x);
    gtk_label_set_text(GTK_LABEL(a.upload), text);
}

// Puts the widget and an empty muted label in one row. The label comes back through `value`, which
// must not be null; the box owns it, so the pointer lasts no longer than the box.
GtkWidget* with_value(GtkWidget* widget, GtkWidget** value) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    GtkWidget* l = label("", "muted", false);
    gtk_label_set_width_chars(GTK_LABEL(l), 16);
    gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, 0);
    *value = l;
    return box;
}

// Reads lines of the form "OK name key=value,key=value". "OK rx1 a=5,b=7" gives out["rx1"] the
// pairs a to 5 and b to 7. Other lines are passed over, and a key repeated under one name keeps
// its last value.
EngineReplies engine_lines(const std::string& text) {
    EngineReplies out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        // One past the end is what stops the loop, as `from` equal to the size is still a valid,
        // empty last line. The comma loop below ends the same way.
        from = end == std::string::npos ? text.size() + 1 : end + 1;
        if (line.compare(0, 3, "OK ") != 0) continue;
        std::size_t space = line.find(' ', 3);
        std::string name = line.substr(3, space == std::string::npos ? std::string::npos : space - 3);
        if (space == std::string::npos) continue;
        std::string rest = line.substr(space + 1);
        std::size_t p = 0;
        while (p <= rest.size()) {
            std::size_t comma = rest.find(',', p);
            std::string piece = rest.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
            p = comma == std::string::npos ? rest.size() + 1 : comma + 1;
            std::size_t eq = piece.find('=');
            if (eq == std::string::npos) continue;
            // Split at the first "=", so a value may hold further ones but never a comma. The name
            // gets its entry only here: a line without any pair leaves no trace in the result.
            out[name][piece.substr(0, eq)] = piece.substr(eq + 1);
        }
    }
    return out;
}

}  // namespace vellix::pages

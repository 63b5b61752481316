// Settings keys bound to widgets; loading the state answer into them and saving the
// document built from them.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "vellix/settings/api.hpp"
#include "vellix/settings/app.hpp"
#include "vellix/settings/desktop.hpp"

namespace vellix::pages {

namespace json = boost::json;

namespace {

// Widget signals end up here. While load_now fills the widgets they are ignored, or each load
// would leave the pages marked as unsaved.
void edited() {
    App& a = app();
    if (a.loading) return;
    a.is_dirty = true;
    gtk_widget_set_sensitive(a.save, TRUE);
    gtk_widget_show(a.unsaved);
}

void on_edit() { edited(); }

std::string buffer_text(GtkWidget* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    // GTK returns a new string that the caller owns, so it is copied and freed.
    gchar* text = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

void set_buffer(GtkWidget* view, const std::string& text) {
    // Emits the buffer's "changed" signal, so a call outside loading would count as an edit.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
}

// The settings value at a dotted key in a copy, created on the way when `create`.
json::value* slot(json::object& object, const std::string& key, bool create) {
    // Walks one part at a time: for "station.description" it enters the object "station", then
    // looks up "description" there. A trailing dot is ignored.
    json::object* current = &object;
    std::size_t from = 0;
    for (;;) {
        std::size_t dot = key.find('.', from);
        std::string part = key.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        auto it = current->find(part);
        if (dot == std::string::npos || dot + 1 == key.size()) {
            if (it == current->end()) {
                if (!create) return nullptr;
                // A new key starts as JSON null. The pointer goes into the object itself, so use
                // it before inserting anything else there.
                return &(*current)[part];
            }
            return &it->value();
        }
        if (it == current->end()) {
            if (!create) return nullptr;
            current = &(*current)[part].emplace_object();
        } else if (it->value().is_object()) {
            current = &it->value().as_object();
        } else {
            // A plain value in the middle of the path is not overwritten: the result is null even
            // with `create`.
            return nullptr;
        }
        from = dot + 1;
    }
}

// Shows the call sign once: with call "QQ1", the name "Hill" gives "QQ1 · Hill", while "QQ1 Hill"
// stays as it is. The search is case-sensitive.
std::string title_for(const std::string& name, const std::string& call) {
    if (!call.empty()) {
        if (name.find(call) != std::string::npos) return name;
        return name.empty() ? call : call + " · " + name;
    }
    return name.empty() ? "Your station" : name;
}

// Writes a.settings into the widgets. It must run with a.loading set, as load_now does, because
// nearly each step here sets off a change signal.
void fill() {
    App& a = app();
    for (auto& [key, widget] : a.bindings) {
        const json::value* v = at(a.settings, key);
        // A key the service did not send leaves its widget as it was.
        if (!v) continue;
        if (GTK_IS_SWITCH(widget))
            gtk_switch_set_active(GTK_SWITCH(widget), v->is_bool() && v->as_bool());
        else if (GTK_IS_SPIN_BUTTON(widget)) {
            // The widget limits the value to its range: with a top of 100, a stored 250 reads back
            // as 100 and is marked "clamped". save_now then keeps the 250 unless "edited" has been
            // set since.
            gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget), num(v));
            bool clamped = gtk_spin_button_get_value(GTK_SPIN_BUTTON(widget)) != num(v);
            g_object_set_data(G_OBJECT(widget), "clamped", GINT_TO_POINTER(clamped));
            g_object_set_data(G_OBJECT(widget), "edited", nullptr);
        } else if (GTK_IS_ENTRY(widget))
            gtk_entry_set_text(GTK_ENTRY(widget), str(v).c_str());
    }
    set_buffer(a.description, text_at("station.description"));
    const json::value* modes = at(a.settings, "content.modes");
    for (std::size_t i = 0; i < a.modes.size(); ++i) {
        // Starts at off, so a missing list clears the buttons.
        bool on = false;
        if (modes && modes->is_array())
            for (const auto& m : modes->as_array()) on = on || (m.is_string() && m.as_string() == MODES[i]);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(a.modes[i]), on);
    }
    std::string banned;
    if (const json::value* list = at(a.settings, "access.banned"); list && list->is_array())
        for (const auto& b : list->as_array()) banned += str(&b) + "\n";
    set_buffer(a.banned, banned);

    a.devices.clear();
    if (const json::value* list = at(a.settings, "receivers"); list && list->is_array()) {
        for (const auto& r : list->as_array()) {
            if (!r.is_object()) continue;
            const json::object& o = r.as_object();
            Device d;
            d.backend = str(o.if_contains("backend"));
            d.serial = str(o.if_contains("serial"));
            // The backend stands in for a missing model; a model that is present but empty is
            // kept.
            d.model = o.contains("model") ? str(o.if_contains("model")) : d.backend;
            d.enabled = flag_of(o, "enabled", true);
            d.lo = num(o.if_contains("lo"));
            d.hi = num(o.if_contains("hi"));
            a.devices.push_back(d);
        }
    }
    paint_devices();

    std::string id = text_at("directory.id"), email = text_at("directory.email");
    gtk_widget_set_visible(a.register_box, id.empty());
    gtk_widget_set_visible(a.registered, !id.empty());
    gtk_label_set_text(GTK_LABEL(a.registered),
                       ("Registered as station " + id + (email.empty() ? "." : " with " + email + ".")).c_str());
    gtk_label_set_text(GTK_LABEL(a.title), title_for(text_at("station.name"), text_at("station.callsign")).c_str());
    grid_hint();
    upload_estimate();
    show_relay_mode();
    const json::value* sharing = at(a.settings, "sharing");
    a.quiet_sharing = true;
    // A missing or non-boolean value counts as sharing on. The first test also keeps as_bool from
    // being reached without a boolean.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(a.sharing), !(sharing && sharing->is_bool()) || sharing->as_bool());
    a.quiet_sharing = false;
}

// The words of a text split at blanks, tabs and line breaks.
json::array words(const std::string& text) {
    json::array out;
    std::string word;
    // The added blank ends the last word: "a b" gives "a" and "b". Runs of blanks add no empty
    // words.
    for (char c : text + " ") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty()) out.emplace_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

}  // namespace

void watch(GtkWidget* widget) {
    if (!widget) return;
    GCallback handler = G_CALLBACK(+[] { on_edit(); });
    // The spin button test must come before the entry test, here and in the other functions,
    // because a GTK 3 spin button is also an entry. Otherwise its number would be handled as text.
    if (GTK_IS_SWITCH(widget))
        g_signal_connect_swapped(widget, "notify::active", handler, nullptr);
    else if (GTK_IS_SPIN_BUTTON(widget))
        g_signal_connect(widget, "value-changed", G_CALLBACK(+[](GtkSpinButton* spin, gpointer) {
                             // Set by changes outside loading alone, so save_now can tell the
                             // owner's number from one that fill wrote.
                             if (!app().loading) g_object_set_data(G_OBJECT(spin), "edited", GINT_TO_POINTER(1));
                             on_edit();
                         }),
                         nullptr);
    else if (GTK_IS_ENTRY(widget))
        g_signal_connect_swapped(widget, "changed", handler, nullptr);
    else if (GTK_IS_TOGGLE_BUTTON(widget))
        g_signal_connect_swapped(widget, "toggled", handler, nullptr);
    else if (GTK_IS_TEXT_VIEW(widget))
        g_signal_connect_swapped(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), "changed", handler, nullptr);
}

// Registers the widget for loading and saving and returns it, so the call can wrap its creation.
GtkWidget* bind(const std::string& key, GtkWidget* widget) {
    app().bindings.emplace_back(key, widget);
    watch(widget);
    return widget;
}

bool dirty() { return app().is_dirty; }

// Gives a switch as "true" or "false" and a spin button as a whole number, so 2.7 reads as "2". An
// unbound key gives the same empty text as an empty entry.
std::string field(const std::string& key) {
    for (auto& [k, w] : app().bindings) {
        if (k != key) continue;
        if (GTK_IS_SWITCH(w)) return gtk_switch_get_active(GTK_SWITCH(w)) ? "true" : "false";
        if (GTK_IS_SPIN_BUTTON(w))
            return std::to_string(static_cast<long long>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(w))));
        if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
        return "";
    }
    return "";
}

// Works through the widget's own signals, so a change marks the pages as unsaved just as typing
// does. For a switch, text other than "true" means off. True means that the key is bound, not that
// the value changed.
bool set_field(const std::string& key, const std::string& value) {
    for (auto& [k, w] : app().bindings) {
        if (k != key) continue;
        if (GTK_IS_SWITCH(w))
            gtk_switch_set_active(GTK_SWITCH(w), value == "true");
        else if (GTK_IS_SPIN_BUTTON(w))
            gtk_spin_button_set_value(GTK_SPIN_BUTTON(w), std::strtod(value.c_str(), nullptr));
        else if (GTK_IS_ENTRY(w))
            gtk_entry_set_text(GTK_ENTRY(w), value.c_str());
        return true;
    }
    return false;
}

// Nothing is touched until the answer has proved to be a JSON object, so a failure keeps the old
// settings and unsaved edits; success replaces both.
bool load_now() {
    App& a = app();
    ApiReply reply = request(Method::get, "/api/state", "", 3);
    if (reply.status != 200) return false;
    json::value doc;
    try {
        doc = json::parse(reply.body);
    } catch (...) {
        return false;
    }
    if (!doc.is_object()) return false;
    a.settings = object_of(doc.as_object(), "settings");
    a.status = object_of(doc.as_object(), "status");
    a.loading = true;
    fill();
    a.loading = false;
    a.is_dirty = false;
    gtk_widget_set_sensitive(a.save, FALSE);
    gtk_widget_hide(a.unsaved);
    // This switch follows the desktop side, not the service's settings, so it is set apart from
    // fill and under its own flag.
    a.quiet_stay = true;
    gtk_switch_set_active(GTK_SWITCH(a.stay_switch), desktop::stay_on_air());
    a.quiet_stay = false;
    refresh_status();
    return true;
}

bool load() { return load_now(); }

bool save_now() {
    App& a = app();
    // Works on a copy: keys without a widget are sent back unchanged, and a.settings stays as
    // loaded for a failed save and for the ban comparison below.
    json::object doc = a.settings;
    for (auto& [key, widget] : a.bindings) {
        json::value* v = slot(doc, key, false);
        if (!v) continue;
        if (GTK_IS_SWITCH(widget)) {
            *v = static_cast<bool>(gtk_switch_get_active(GTK_SWITCH(widget)));
        } else if (GTK_IS_SPIN_BUTTON(widget)) {
            // A stored value the widget had to clamp is kept unless the owner changed it.
            if (g_object_get_data(G_OBJECT(widget), "clamped") && !g_object_get_data(G_OBJECT(widget), "edited"))
                continue;
            *v = gtk_spin_button_get_value(GTK_SPIN_BUTTON(widget));
        } else if (GTK_IS_ENTRY(widget)) {
            *v = gtk_entry_get_text(GTK_ENTRY(widget));
        }
    }
    // Created when missing, unlike the bound keys above, which are skipped.
    if (json::value* d = slot(doc, "station.description", true)) *d = buffer_text(a.description);
    if (json::value* c = slot(doc, "station.callsign", false); c && c->is_string()) {
        std::string call(c->as_string());
        // Changes ASCII letters alone, whatever the locale: 'a' is 97 and becomes 65, 'A'.
        for (char& ch : call)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        *c = call;
    }
    json::array modes;
    for (std::size_t i = 0; i < a.modes.size(); ++i)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(a.modes[i]))) modes.emplace_back(MODES[i]);
    if (json::value* m = slot(doc, "content.modes", true)) *m = std::move(modes);
    if (json::value* b = slot(doc, "access.banned", true)) *b = words(buffer_text(a.banned));

    // Has to come before the loop, which reads a.devices and not the device widgets.
    take_device_edits();
    json::array receivers;
    for (const Device& d : a.devices) {
        json::object r;
        r["backend"] = d.backend;
        r["serial"] = d.serial;
        r["model"] = d.model;
        // Rounded to a whole number but stored as a double: 99.6 is sent as 100.0.
        r["lo"] = static_cast<double>(std::llround(d.lo));
        r["hi"] = static_cast<double>(std::llround(d.hi));
        r["enabled"] = d.enabled;
        receivers.emplace_back(std::move(r));
    }
    doc["receivers"] = std::move(receivers);

    // Blocks made since the pages loaded are the service's; a save keeps them.
    ApiReply fresh = request(Method::get, "/api/state", "", 3);
    // Without a usable answer the merge is left out and the save still goes ahead with the owner's
    // list.
    if (fresh.status == 200) {
        try {
            json::value now = json::parse(fresh.body);
            const json::value* theirs = now.is_object() ? at(now.as_object(), "settings.access.banned") : nullptr;
            const json::value* before = at(a.settings, "access.banned");
            json::value* ours = slot(doc, "access.banned", true);
            if (theirs && theirs->is_array() && ours->is_array()) {
                for (const auto& address : theirs->as_array()) {
                    // Loaded with A, the service now holding A and B, and the owner having removed
                    // A: A is known from before and stays removed, while B is neither known nor in
                    // the owner's list and is added.
                    bool known = false;
                    if (before && before->is_array())
                        for (const auto& b : before->as_array()) known = known || b == address;
                    bool kept = false;
                    for (const auto& o : ours->as_array()) kept = kept || o == address;
                    if (!known && !kept) ours->as_array().push_back(address);
                }
            }
        } catch (...) {
        }
    }

    ApiReply reply = request(Method::put, "/api/settings", json::serialize(doc), 3);
    if (reply.status == 0) {
        say("Not saved: the Vellix service did not answer.", "error");
        return false;
    }
    // Stays null when the body is not JSON, which is why the reads below test is_object first.
    json::value answer;
    try {
        answer = json::parse(reply.body);
    } catch (...) {
    }
    if (reply.status == 200) {
        // Shows what the service now holds, which may differ from what was sent, and clears the
        // unsaved mark.
        load_now();
        bool restart = answer.is_object() && flag_of(answer.as_object(), "restart", false);
        std::string saved = restart ? "Saved. The new port takes effect when Vellix restarts." : "Saved.";
        // What the service took instead of what was sent.
        std::string changed;
        if (const json::value* notes = answer.is_object() ? answer.as_object().if_contains("notes") : nullptr;
            notes && notes->is_array())
            for (const auto& note : notes->as_array())
                if (note.is_string()) changed += (changed.empty() ? "" : "; ") + std::string(note.as_string());
        if (changed.empty()) say(saved, "good");
        else say(saved + " The service changed what it could not take: " + changed + ".", "warning");
        return true;
    }
    // The service's own words come first; the status number is shown when it gave none.
    std::string error = answer.is_object() ? str(answer.as_object().if_contains("error")) : "";
    if (error.empty()) error = "the Vellix service did not accept the settings (status " + std::to_string(reply.status) + ").";
    say("Not saved: " + error, "error");
    return false;
}

bool save() { return save_now(); }

}  // namespace vellix::pages

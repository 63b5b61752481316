/*
 * Serves the settings pages with shared helpers over one App object. The readers look up dotted
 * keys in its loaded JSON settings and turn a missing or wrongly typed value into an empty string,
 * zero or a given fallback, so pages need no checks of their own. The widget helpers build labels
 * and link buttons, empty containers and write the footer line. State shared between pages lives
 * in the object that app() returns.
 */
#include <cmath>
#include <sstream>

#include "vellix/settings/app.hpp"
#include "gtk_shared/style_class.hpp"
#include "gtk_shared/ui_scale.hpp"

namespace vellix::pages {

namespace json = boost::json;

// Built on the first call and shared from then on, so other code can call this during start-up
// without depending on initialisation order.
App& app() {
    static App one;
    return one;
}

// There is one slot: a later call replaces the callback set before.
void on_stay_on_air(std::function<void(bool)> changed) { app().stay_on_air_changed = std::move(changed); }

// Walks one object level per dotted part. For "radio.gain" the first round finds "radio" and moves
// from to 6, the second finds "gain" and moves it to 10, the key's length, which ends the loop.
// The result points into the given object, so it holds only while that object is left unchanged.
const json::value* at(const json::object& object, const std::string& key) {
    if (key.empty()) return nullptr;
    const json::object* current = &object;
    const json::value* found = nullptr;
    std::size_t from = 0;
    while (from < key.size()) {
        std::size_t dot = key.find('.', from);
        std::string part = key.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        from = dot == std::string::npos ? key.size() : dot + 1;
        if (!current) return nullptr;
        auto it = current->find(part);
        if (it == current->end()) return nullptr;
        found = &it->value();
        // A value that is no object ends the descent: it is returned if it was the last part,
        // otherwise the next round gives null.
        current = found->is_object() ? &found->as_object() : nullptr;
    }
    return found;
}

std::string str(const json::value* value) {
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// JSON keeps whole numbers and fractions as different kinds, so each is tested; a numeric string
// such as "5" still gives 0.
double num(const json::value* value) {
    if (!value) return 0;
    if (value->is_int64()) return static_cast<double>(value->as_int64());
    if (value->is_uint64()) return static_cast<double>(value->as_uint64());
    if (value->is_double()) return value->as_double();
    return 0;
}

std::string text_at(const std::string& key) { return str(at(app().settings, key)); }
std::string loaded_text(const std::string& key) { return text_at(key); }
double number_at(const std::string& key) { return num(at(app().settings, key)); }

// The name is one literal member, not a dotted path as in at().
bool flag_of(const json::object& object, const char* name, bool fallback) {
    auto it = object.find(name);
    return it != object.end() && it->value().is_bool() ? it->value().as_bool() : fallback;
}

const json::object& object_of(const json::object& object, const char* name) {
    // Static because a reference is returned; a local object would be gone by the time the caller
    // reads it.
    static const json::object empty;
    auto it = object.find(name);
    return it != object.end() && it->value().is_object() ? it->value().as_object() : empty;
}

std::string esc(const std::string& text) {
    gchar* e = g_markup_escape_text(text.c_str(), -1);
    std::string out = e;
    g_free(e);
    return out;
}

// Takes Pango markup, so plain text holding "<" or "&" has to go through esc() first.
GtkWidget* label(const std::string& markup, const char* css, bool wrap) {
    GtkWidget* l = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(l), markup.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_line_wrap(GTK_LABEL(l), wrap);
    if (wrap) gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    if (css) css_class(l, css);
    return l;
}

void tone(GtkWidget* widget, const char* name) {
    ui_style::set_style_class(widget, {"good", "warning", "error"}, name);
}

void css_class(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

void say(const std::string& text, const char* t) {
    if (!app().footer) return;
    gtk_label_set_text(GTK_LABEL(app().footer), text.c_str());
    tone(app().footer, t);
}

void message(const std::string& text, const char* t) { say(text, t); }

GtkWidget* go_button(const std::string& text, const std::string& page) {
    GtkWidget* b = gtk_button_new_with_label(text.c_str());
    css_class(b, "link");
    // The button owns this copy of the page name and frees it when destroyed, so the click
    // handler, which captures nothing, can read it long after the argument is gone.
    g_object_set_data_full(G_OBJECT(b), "page", g_strdup(page.c_str()), g_free);
    g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                         show_page(static_cast<const char*>(g_object_get_data(G_OBJECT(b), "page")));
                     }),
                     nullptr);
    return b;
}

void clear(GtkWidget* container) {
    // The list is a copy, so destroying children, which takes them out of the container, does not
    // disturb the walk.
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
}

void size(GtkWidget* widget, int width, int height) { ui_scale::size_request(widget, width, height); }

}  // namespace vellix::pages

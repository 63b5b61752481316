// The frame of the settings pages: header, sidebar and stack, footer, and every page.
#include <algorithm>
#include <string>

#include "vellix/common/version.hpp"
#include "vellix/settings/app.hpp"
#include "vellix/settings/desktop.hpp"
#include "vellix/settings/sdr.hpp"

namespace vellix::pages {

// Builds the settings window as one GTK widget tree and keeps the widgets that change later in the
// shared App from app(), where the signal handlers find them, since they are connected without
// user data. build() resets App and calls build_frame(), which must make the stack before the page
// builders run, because add_page() puts pages into app().stack. The builders compose card() and
// row() and tie controls to setting keys with bind(). Later, hold_back_pages() hides the pages not
// on view, and a tick callback shows them again; entries in held_pages own a reference that must
// be dropped on removal.
GtkWidget* row(GtkWidget* parent, const std::string& title, const std::string& help, GtkWidget* control,
               bool wide, GtkWidget** out) {
    // The parent itself carries the count of rows added so far; a parent without the entry reads
    // as null, which becomes 0. Only this function counts, so titles and notes packed straight
    // into a card leave the number alone.
    int rows = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(parent), "rows"));
    g_object_set_data(G_OBJECT(parent), "rows", GINT_TO_POINTER(rows + 1));
    GtkWidget* line = nullptr;
    // The separator goes above a row, not below, so the last row never ends in a line. For a third
    // row the count reads 2, 3 is stored, and a line is packed first; for the first row it reads 0
    // and none is made.
    if (rows > 0) {
        line = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_box_pack_start(GTK_BOX(parent), line, FALSE, FALSE, 0);
    }
    GtkWidget* r = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
    css_class(r, "row");
    // The row remembers its own separator, so code that hides a row can reach the line above it
    // too. A first row has no such entry, and the lookup gives null.
    if (line) g_object_set_data(G_OBJECT(r), "line", line);
    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(left, GTK_ALIGN_CENTER);
    // Title and help are escaped, so an ampersand or angle bracket in them shows as typed. It also
    // means that markup passed to a row appears as plain characters.
    gtk_box_pack_start(GTK_BOX(left), label(esc(title)), FALSE, FALSE, 0);
    if (!help.empty()) gtk_box_pack_start(GTK_BOX(left), label(esc(help), "small"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(r), left, TRUE, TRUE, 0);
    // A null control leaves a row of text only. A wide control asks for at least 320 pixels, with
    // -1 leaving its height natural; the text column takes the remaining width because it is the
    // one packed to expand.
    if (control) {
        gtk_widget_set_valign(control, GTK_ALIGN_CENTER);
        if (wide) size(control, 320, -1);
        gtk_box_pack_end(GTK_BOX(r), control, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(parent), r, FALSE, FALSE, 0);
    // Hands back the text column rather than the row, so a caller can put a live hint under the
    // help text, as the grid square and listener count rows do.
    if (out) *out = left;
    return r;
}

namespace {

// A std::string, so that string literals can be joined to it with + in the page texts.
const std::string S = site;

GtkWidget* hbox(int spacing) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing); }
GtkWidget* vbox(int spacing) { return gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing); }

void margins(GtkWidget* w, int top, int bottom) {
    gtk_widget_set_margin_top(w, top);
    gtk_widget_set_margin_bottom(w, bottom);
}

// The name is the key that show_page() looks up and visible_page() returns. The stack's child is
// the scrolled window, while the caller gets the box inside it to fill; code that walks the stack
// or the held pages therefore meets scrolled windows, not these boxes.
GtkWidget* add_page(const char* name, const std::string& title, const std::string& description) {
    GtkWidget* box = vbox(14);
    gtk_widget_set_margin_start(box, 26);
    gtk_widget_set_margin_end(box, 26);
    margins(box, 20, 26);
    gtk_box_pack_start(GTK_BOX(box), label(esc(title), "page-title"), FALSE, FALSE, 0);
    if (!description.empty()) gtk_box_pack_start(GTK_BOX(box), label(esc(description), "muted"), FALSE, FALSE, 0);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    // Pages scroll only up and down. With horizontal scrolling off, the widest content sets the
    // page's minimum width, so long texts have to wrap or they widen the window.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scroll), box);
    // The stack takes the title as plain text for the sidebar, so it goes in unescaped here,
    // unlike in the page's own heading.
    gtk_stack_add_titled(GTK_STACK(app().stack), scroll, name, title.c_str());
    return box;
}

// An empty title gives a card without a heading. The parent must be a GtkBox, and each new card
// starts its own row count, so its first row has no line above it.
GtkWidget* card(GtkWidget* parent, const std::string& title) {
    GtkWidget* c = vbox(0);
    css_class(c, "card");
    if (!title.empty()) {
        GtkWidget* t = label(esc(title), "card-title");
        margins(t, 12, 2);
        gtk_box_pack_start(GTK_BOX(c), t, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(parent), c, FALSE, FALSE, 0);
    return c;
}

GtkWidget* entry(const char* placeholder) {
    GtkWidget* e = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(e), placeholder);
    return e;
}

// Steps by 1, and GTK keeps the value within lo and hi, so these bounds are the range that a user
// can enter for the setting.
GtkWidget* spin(double lo, double hi) { return gtk_spin_button_new_with_range(lo, hi, 1); }

// Returns the text view, not the styled box around it. The view gets watch() but no setting key,
// unlike the controls passed to bind(), so the caller has to keep the pointer in App to reach the
// text.
GtkWidget* text_view(GtkWidget* parent, int height) {
    GtkWidget* box = vbox(0);
    css_class(box, "textbox");
    gtk_widget_set_margin_bottom(box, 12);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    size(view, -1, height);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(parent), box, FALSE, FALSE, 0);
    watch(view);
    return view;
}

void build_overview() {
    App& a = app();
    GtkWidget* page = add_page("overview", "Overview", "");
    a.warning_card = card(page, "");
    css_class(a.warning_card, "warning-card");
    // build() ends with gtk_widget_show_all() on the whole tree, which would reveal an empty
    // warning. This flag makes that call pass over the card and everything inside it.
    gtk_widget_set_no_show_all(a.warning_card, TRUE);
    a.warning_title = label("", "card-title");
    gtk_widget_set_margin_top(a.warning_title, 12);
    a.warning_text = label("", "row");
    GtkWidget* line = hbox(8);
    gtk_widget_set_margin_bottom(line, 10);
    GtkWidget* again = gtk_button_new_with_label("Check again");
    // The joined text is a temporary that lives to the end of this statement. That is long enough,
    // because GTK copies the tooltip.
    gtk_widget_set_tooltip_text(again, ("Vellix tries the router again and asks " + S +
                                        " to reach the station directly. Listeners on the relay stay on it unless "
                                        "that works.")
                                           .c_str());
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    // This works only without captures, so handlers written this way reach their widgets through
    // app().
    g_signal_connect(again, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { check_again(); }), nullptr);
    gtk_box_pack_start(GTK_BOX(line), again, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(line), go_button("Internet settings →", "internet"), FALSE, FALSE, 0);
    for (GtkWidget* w : {a.warning_title, a.warning_text, line}) {
        gtk_box_pack_start(GTK_BOX(a.warning_card), w, FALSE, FALSE, 0);
        // The card is skipped by show_all, so its children are shown one by one here. Making the
        // card itself visible later is then enough to bring up the whole warning.
        gtk_widget_show_all(w);
    }

    a.checklist_card = card(page, "Getting started");
    a.checklist = vbox(0);
    gtk_widget_set_margin_bottom(a.checklist, 6);
    gtk_box_pack_start(GTK_BOX(a.checklist_card), a.checklist, FALSE, FALSE, 0);

    GtkWidget* air = card(page, "On the air");
    a.link_row = hbox(8);
    css_class(a.link_row, "row");
    gtk_box_pack_start(GTK_BOX(a.link_row), label("Station page", nullptr, false), FALSE, FALSE, 0);
    a.link = gtk_link_button_new_with_label("about:blank", "about:blank");
    css_class(a.link, "link");
    gtk_box_pack_start(GTK_BOX(a.link_row), a.link, FALSE, FALSE, 0);
    GtkWidget* copy = gtk_button_new_with_label("Copy link");
    g_signal_connect(copy, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { copy_link(); }), nullptr);
    gtk_box_pack_end(GTK_BOX(a.link_row), copy, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(air), a.link_row, FALSE, FALSE, 0);
    a.air = vbox(0);
    gtk_widget_set_margin_bottom(a.air, 6);
    gtk_box_pack_start(GTK_BOX(air), a.air, FALSE, FALSE, 0);

    GtkWidget* listening = card(page, "");
    a.listening_title = label("Listening now", "card-title");
    margins(a.listening_title, 12, 8);
    gtk_box_pack_start(GTK_BOX(listening), a.listening_title, FALSE, FALSE, 0);
    // The four types must stay in the order of the headings below: a number, then address, tuning
    // and time as text. Code that fills the store has to use the same column order.
    a.listener_store = gtk_list_store_new(4, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    a.listeners = gtk_tree_view_new_with_model(GTK_TREE_MODEL(a.listener_store));
    const char* heads[4] = {"#", "Address", "Tuned to", "Time"};
    // The index i names both the heading and the store column that the cell reads. Only i == 2,
    // the tuning column, expands, so spare width goes there and the others stay as narrow as their
    // content.
    for (int i = 0; i < 4; ++i) {
        GtkTreeViewColumn* column =
            gtk_tree_view_column_new_with_attributes(heads[i], gtk_cell_renderer_text_new(), "text", i, nullptr);
        gtk_tree_view_column_set_expand(column, i == 2);
        gtk_tree_view_append_column(GTK_TREE_VIEW(a.listeners), column);
    }
    a.listeners_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    size(a.listeners_scroll, -1, 150);
    gtk_container_add(GTK_CONTAINER(a.listeners_scroll), a.listeners);
    gtk_box_pack_start(GTK_BOX(listening), a.listeners_scroll, FALSE, FALSE, 0);
    a.nobody = label("Nobody is listening right now.", "muted");
    margins(a.nobody, 6, 6);
    gtk_box_pack_start(GTK_BOX(listening), a.nobody, FALSE, FALSE, 0);
    GtkWidget* acts = hbox(8);
    margins(acts, 10, 12);
    a.end_session = gtk_button_new_with_label("End session");
    a.block = gtk_button_new_with_label("Block address…");
    // Both buttons share one action; the flag is false to end the session and true to block the
    // address as well as its button says.
    g_signal_connect(a.end_session, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { act_on_listener(false); }),
                     nullptr);
    g_signal_connect(a.block, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { act_on_listener(true); }), nullptr);
    // Nothing is selected in a new list, and the selection signal has not fired yet, so the
    // buttons must start disabled by hand.
    gtk_widget_set_sensitive(a.end_session, FALSE);
    gtk_widget_set_sensitive(a.block, FALSE);
    gtk_box_pack_start(GTK_BOX(acts), a.end_session, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(acts), a.block, FALSE, FALSE, 0);
    // Wrapped: on a narrow window it takes the room the buttons leave, not more.
    gtk_box_pack_start(GTK_BOX(acts), label("Select a listener to end their session or block them.", "small", true),
                       TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(listening), acts, FALSE, FALSE, 0);
    g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(a.listeners)), "changed",
                     G_CALLBACK(+[](GtkTreeSelection* s, gpointer) {
                         // Counts the selected rows afresh instead of toggling, because GTK may
                         // send this signal when nothing changed. It also disables the buttons
                         // again once no row is selected.
                         bool any = gtk_tree_selection_count_selected_rows(s) > 0;
                         gtk_widget_set_sensitive(app().end_session, any);
                         gtk_widget_set_sensitive(app().block, any);
                     }),
                     nullptr);

    GtkWidget* about = card(page, "About");
    row(about, "Version", "", label(std::string("Vellix ") + vellix::version, "muted", false));
    GtkWidget* contact = gtk_link_button_new_with_label("https://quandrel.net/contact.html", "Quandrel");
    css_class(contact, "link");
    row(about, "Questions or problems", "", contact);
}

void build_station() {
    App& a = app();
    GtkWidget* page = add_page("station", "Station", "How your station appears on its page and on the station list.");
    GtkWidget* c = card(page, "About the station");
    row(c, "Station name", "", bind("station.name", entry("Hilltop SDR")), true);
    row(c, "Callsign", "Leave empty if you do not have one.", bind("station.callsign", entry("G4XYZ")), true);
    row(c, "Operator", "", bind("station.operator", entry("Your name")), true);
    row(c, "Location", "Town, region and country. Shown on the list.",
        bind("station.location", entry("Hebden Bridge, Yorkshire, UK")), true);
    a.grid_entry = bind("station.grid", entry("IO83"));
    // Six characters leave room for a four-character square such as IO83 and for the finer
    // six-character form.
    gtk_entry_set_max_length(GTK_ENTRY(a.grid_entry), 6);
    GtkWidget* left = nullptr;
    row(c, "Grid square", "", a.grid_entry, true, &left);
    a.grid_hint = label("", "small");
    gtk_box_pack_start(GTK_BOX(left), a.grid_hint, FALSE, FALSE, 0);
    // The signal fires for text set by the program as well as for typing, so the hint also follows
    // when a value is loaded into the entry.
    g_signal_connect(a.grid_entry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer) { grid_hint(); }), nullptr);
    row(c, "Antenna", "", bind("station.antenna", entry("80 m end-fed, 12 m up")), true);
    row(c, "Contact", "A web page or email address for listeners.", bind("station.contact", entry("https://…")), true);

    GtkWidget* l = card(page, "For listeners");
    GtkWidget* d = label("Description, shown on the station page and the list", "small");
    margins(d, 8, 6);
    gtk_box_pack_start(GTK_BOX(l), d, FALSE, FALSE, 0);
    a.description = text_view(l, 80);
    // This is the first row() in the card, so no line is drawn above it although the description
    // box comes before it.
    row(l, "Message on the station page", "A short notice, for example planned downtime.",
        bind("station.banner", entry("")), true);
}

void build_receivers() {
    App& a = app();
    GtkWidget* page = add_page(
        "receivers", "Receivers",
        a.options.in_spotter
            ? "Morlith's receivers are shared as they run: listeners tune inside what they cover, and spotting goes on "
              "as before. Vellix can also run receivers Morlith does not use."
            : "Choose which receivers listeners can use and the frequencies each one covers.");
    // This test and the opposite one at the end of the function bind the attach key in exactly one
    // place. Inside Morlith its switch leads the page; otherwise it follows the device list.
    // Binding both would leave two switches for one setting.
    if (a.options.in_spotter) {
        GtkWidget* c = card(page, "");
        row(c, "Share Morlith's receivers",
            "Each listener only adds a channel to a running receiver whose Share box is ticked on Morlith's Modes / "
            "Frequencies tab; Morlith's settings and spots are not touched.",
            bind("attach", gtk_switch_new()));
        // This text goes to label() unescaped, because it relies on the bold markup. Text that
        // comes from settings or devices needs esc() first.
        GtkWidget* other = label("<b>Other receivers</b>", "card-title");
        gtk_widget_set_margin_top(other, 6);
        gtk_box_pack_start(GTK_BOX(page), other, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(page),
                           label("A receiver Morlith does not use, run by Vellix for listeners only. Its gain and the "
                                 "rest are in Vellix settings.",
                                 "small"),
                           FALSE, FALSE, 0);
    }
    a.devices_box = vbox(12);
    gtk_box_pack_start(GTK_BOX(page), a.devices_box, FALSE, FALSE, 0);
    GtkWidget* line = hbox(12);
    GtkWidget* find = gtk_button_new_with_label("Find devices");
    g_signal_connect(find, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { find_devices(); }), nullptr);
    gtk_box_pack_start(GTK_BOX(line), find, FALSE, FALSE, 0);
    a.devices_status = label("", "small");
    gtk_box_pack_start(GTK_BOX(line), a.devices_status, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(page), line, FALSE, FALSE, 0);
    if (!a.options.in_spotter) {
        GtkWidget* c = card(page, "");
        row(c, "Share Morlith's receivers too",
            "Receivers Morlith runs on this computer stay as they are; listeners tune inside what they cover. Only the "
            "ones whose Share box is ticked in Morlith are offered.",
            bind("attach", gtk_switch_new()));
    }
}

void build_sdr() {
    App& a = app();
    GtkWidget* page =
        add_page("sdr", "SDR Config", "Each receiver's signal level and settings. Changes take effect at once and are kept.");
    GtkWidget* c = card(page, "");
    // This switch has no setting key and is handed to setup_radios() instead, together with the
    // box and the empty notice. The three must exist before that call, so it comes last.
    a.advanced = gtk_switch_new();
    row(c, "Advanced mode",
        "Shows every setting: IF gain, antenna port, notch filters, bias-T and frequency correction.", a.advanced);
    a.radio_box = vbox(12);
    gtk_box_pack_start(GTK_BOX(page), a.radio_box, FALSE, FALSE, 0);
    a.radio_empty = label("No receiver is on the air. Share one on the Receivers page.", "muted");
    gtk_box_pack_start(GTK_BOX(page), a.radio_empty, FALSE, FALSE, 0);
    setup_radios(a.advanced, a.radio_box, a.radio_empty);
}

void build_listeners() {
    App& a = app();
    GtkWidget* page =
        add_page("listeners", "Listeners", "How many people can listen, for how long, and what they may use.");
    GtkWidget* c = card(page, "Places and time");
    // At least one place is always offered, and 200 is the most that can be entered. The estimate
    // below the title is refreshed by upload_estimate() on every change of this value, whether
    // made by the user or by code.
    a.max_spin = bind("listeners.max", spin(1, 200));
    GtkWidget* left = nullptr;
    row(c, "Listeners at once", "", a.max_spin, false, &left);
    a.upload = label("", "small");
    gtk_box_pack_start(GTK_BOX(left), a.upload, FALSE, FALSE, 0);
    g_signal_connect(a.max_spin, "value-changed", G_CALLBACK(+[](GtkSpinButton*, gpointer) { upload_estimate(); }),
                     nullptr);
    row(c, "Listeners from one address", "Stops one visitor from taking every place.",
        bind("listeners.per_address", spin(1, 20)));
    // The time limits stop at 1440 minutes, which is one day. Here and for the wait before
    // returning 0 can be entered, but the idle question starts at 1 and so cannot be set to 0.
    row(c, "Session length", "Minutes before a session ends. 0 means no limit.",
        bind("listeners.session_minutes", spin(0, 1440)));
    row(c, "Wait before listening again", "Minutes after a session ends before the same address can return.",
        bind("listeners.cooldown_minutes", spin(0, 1440)));
    row(c, "Ask “Still listening?” after", "Minutes without touching a control. Nobody answering frees the place.",
        bind("listeners.idle_minutes", spin(1, 1440)));

    GtkWidget* m = card(page, "Modes");
    GtkWidget* toggles = hbox(0);
    for (const char* mode : MODES) {
        GtkWidget* t = gtk_toggle_button_new_with_label(mode);
        css_class(t, "mode");
        watch(t);
        // The toggles are appended in the order of MODES, so a position in a.modes matches the
        // same position in MODES. That holds on a rebuild only because build() empties App first;
        // otherwise new toggles would follow the old pointers.
        a.modes.push_back(t);
        gtk_box_pack_start(GTK_BOX(toggles), t, FALSE, FALSE, 0);
    }
    row(m, "Modes listeners may choose", "", toggles);

    GtkWidget* b = card(page, "Broadcast bands");
    row(b, "No FM broadcast audio", "87.5 to 108 MHz. The waterfall still shows the band.",
        bind("content.block_fm_broadcast", gtk_switch_new()));
    row(b, "No AM broadcast audio", "530 to 1700 kHz.", bind("content.block_am_broadcast", gtk_switch_new()));
    GtkWidget* note = label(
        "Rebroadcasting commercial stations online can raise copyright questions in some countries. It is your choice.",
        "small");
    gtk_widget_set_margin_bottom(note, 12);
    gtk_box_pack_start(GTK_BOX(b), note, FALSE, FALSE, 0);

    GtkWidget* k = card(page, "Blocked addresses");
    GtkWidget* how =
        label("One per line: an address such as 203.0.113.7, or a range such as 203.0.113.0/24.", "small");
    gtk_widget_set_margin_bottom(how, 6);
    gtk_box_pack_start(GTK_BOX(k), how, FALSE, FALSE, 0);
    a.banned = text_view(k, 70);
}

void build_internet() {
    App& a = app();
    GtkWidget* page = add_page("internet", "Internet",
                               "Let people reach your station, and list it on " + S + " so they can find it.");
    GtkWidget* c = card(page, "1 · Open the way in");
    // The row itself is kept in App, not just its switch, so the title, help and control can be
    // shown or hidden together. The relay fallback and relay key rows are kept for the same use.
    a.upnp_row = row(c, "Open the port on my router automatically",
                     "Off by default: most routers refuse this (UPnP, PCP or NAT-PMP). Listeners reach the station "
                     "without it, through a direct connection set up via " +
                         S + ", or through the relay. The port closes again when sharing stops.",
                     bind("network.upnp", gtk_switch_new()));
    a.router_note = label("", "small");
    gtk_widget_set_margin_bottom(a.router_note, 6);
    // Keeps the note hidden through the show_all in build(), so no empty gap appears before there
    // is something to say.
    gtk_widget_set_no_show_all(a.router_note, TRUE);
    gtk_box_pack_start(GTK_BOX(c), a.router_note, FALSE, FALSE, 0);
    a.fallback_row = row(c, "Use the " + S + " relay when the station can't be reached",
                         "Starlink, mobile and many fibre connections cannot take incoming connections. Then " + S +
                             " hosts the page and carries listeners to you: up to 4 at once and 20 GB a month, with no "
                             "FM or AM broadcast audio. Quandrel may withdraw this at any time.",
                         bind("relay.fallback", gtk_switch_new()));
    a.relay_switch = bind("relay.enabled", gtk_switch_new());
    row(c, "Always use the relay, with a key from Quandrel",
        "For a station Quandrel has given a relay key of its own (" + S + "/contact.html).", a.relay_switch);
    // The property signal fires whether a user or the program flips the switch, so the page
    // follows loaded settings too. It does not fire for the starting state, which is why build()
    // calls show_relay_mode() once itself.
    g_signal_connect(a.relay_switch, "notify::active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
                         show_relay_mode();
                     }),
                     nullptr);
    a.relay_key_row = row(c, "Relay key", "From Quandrel, through " + S + "/contact.html.",
                          bind("relay.key", entry("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX")), true);
    a.relay_note = label("Quandrel may withdraw a relay key at any time. Through the relay, listeners get no FM or AM "
                         "broadcast audio.",
                         "small");
    gtk_widget_set_margin_top(a.relay_note, 6);
    gtk_box_pack_start(GTK_BOX(c), a.relay_note, FALSE, FALSE, 0);
    a.router_line = label("");
    gtk_widget_set_margin_top(a.router_line, 8);
    gtk_box_pack_start(GTK_BOX(c), a.router_line, FALSE, FALSE, 0);
    a.way_in = label("", "small");
    margins(a.way_in, 6, 6);
    gtk_box_pack_start(GTK_BOX(c), a.way_in, FALSE, FALSE, 0);
    // Groups the security line, the separator and the port row, so that one call can show or hide
    // them all.
    a.port_box = vbox(0);
    a.secure_line = label("", "small");
    gtk_widget_set_margin_bottom(a.secure_line, 6);
    gtk_box_pack_start(GTK_BOX(a.port_box), a.secure_line, FALSE, FALSE, 0);
    // Added by hand, because the port row is the first that row() sees in this new box and would
    // get no line of its own.
    gtk_box_pack_start(GTK_BOX(a.port_box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    // The range starts at 1024, since lower ports normally need extra rights on Linux, and ends at
    // the highest TCP port number.
    row(a.port_box, "Public port", "The port listeners connect to. A change takes effect when Vellix restarts.",
        bind("network.port", spin(1024, 65535)));
    gtk_box_pack_start(GTK_BOX(c), a.port_box, FALSE, FALSE, 0);

    GtkWidget* l = card(page, "2 · Appear on the station list");
    row(l, "List this station on " + S, "Listeners find stations at " + S + "/websdr.html.",
        bind("directory.listed", gtk_switch_new()));
    a.list_line = label("", "small");
    gtk_widget_set_margin_bottom(a.list_line, 8);
    gtk_box_pack_start(GTK_BOX(l), a.list_line, FALSE, FALSE, 0);
    a.register_box = vbox(8);
    gtk_widget_set_margin_bottom(a.register_box, 14);
    gtk_box_pack_start(GTK_BOX(a.register_box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);
    gtk_box_pack_start(GTK_BOX(a.register_box), label("<b>Register once</b>"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(a.register_box),
                       label("You run this station independently and are solely responsible for it, for what it "
                             "receives and streams, and for following the law where you are. Quandrel does not "
                             "monitor, review or filter stations; the list shows them as they are.",
                             "small"),
                       FALSE, FALSE, 0);
    // The tick and the email entry belong to a one-time form, not to the settings, so they have no
    // key. They are kept in App because the register button's handler is given no widgets.
    a.understand = gtk_check_button_new_with_label("I understand");
    gtk_box_pack_start(GTK_BOX(a.register_box), a.understand, FALSE, FALSE, 0);
    GtkWidget* line = hbox(10);
    a.email = entry("Your email (optional, not shown on the list)");
    gtk_box_pack_start(GTK_BOX(line), a.email, TRUE, TRUE, 0);
    GtkWidget* reg = gtk_button_new_with_label("Register this station");
    css_class(reg, "primary");
    g_signal_connect(reg, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { register_station(); }), nullptr);
    gtk_box_pack_start(GTK_BOX(line), reg, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(a.register_box), line, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(l), a.register_box, FALSE, FALSE, 0);
    a.registered = label("", "small");
    gtk_widget_set_margin_bottom(a.registered, 12);
    gtk_box_pack_start(GTK_BOX(l), a.registered, FALSE, FALSE, 0);

    GtkWidget* s = card(page, "3 · Stay on the air");
    a.stay_switch = gtk_switch_new();
    row(s, desktop::stay_on_air_title, desktop::stay_on_air_help, a.stay_switch);
    // This switch is not bound to a setting, so its changes act through this handler. Code that
    // sets the switch to match the real state triggers it as well.
    g_signal_connect(a.stay_switch, "notify::active",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { stay_on_air_changed(); }), nullptr);

    GtkWidget* expander = gtk_expander_new("Advanced");
    // An expander holds a single child, and card() needs a GtkBox to pack into, so this box stands
    // between them.
    GtkWidget* inner = vbox(0);
    gtk_widget_set_margin_top(inner, 8);
    GtkWidget* ac = card(inner, "");
    row(ac, "Station list address", "", bind("directory.url", entry("")), true);
    gtk_container_add(GTK_CONTAINER(expander), inner);
    gtk_box_pack_start(GTK_BOX(page), expander, FALSE, FALSE, 0);
}

void open_station_page(GtkButton*, gpointer) {
    // Uses the loopback address, so the page opens on this computer whatever the router does. The
    // cast makes the port print as a whole number: as a double, 8073 would come out as
    // 8073.000000.
    std::string uri = "http://127.0.0.1:" + std::to_string(static_cast<long long>(number_at("network.port"))) + "/";
    gtk_show_uri_on_window(app().window, uri.c_str(), GDK_CURRENT_TIME, nullptr);
}

GtkWidget* build_frame() {
    App& a = app();
    GtkWidget* root = vbox(0);
    css_class(root, "vellix-pages");
    GtkWidget* header = hbox(12);
    css_class(header, "header");
    GtkWidget* left = vbox(3);
    gtk_box_pack_start(GTK_BOX(left), label(esc(a.options.title), "brand"), FALSE, FALSE, 0);
    a.title = label("Your station", "title");
    gtk_box_pack_start(GTK_BOX(left), a.title, FALSE, FALSE, 0);
    GtkWidget* state = hbox(7);
    a.dot = label("●", "dot", false);
    a.status_text = label("Connecting to the Vellix service…", "muted");
    gtk_box_pack_start(GTK_BOX(state), a.dot, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(state), a.status_text, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(left), state, FALSE, FALSE, 0);
    a.sharing = gtk_check_button_new_with_label(a.options.share_label.c_str());
    gtk_widget_set_tooltip_text(a.sharing,
                                "Untick to stop sharing: listeners are let go, the station leaves the list and the "
                                "router's port closes. Your receivers keep running for you.");
    g_signal_connect(a.sharing, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer) {
                         // The signal also fires when code sets the tick. quiet_sharing lets such
                         // code update the box without starting or stopping the sharing; it has to
                         // be set before the change and cleared after it.
                         if (!app().quiet_sharing) set_sharing(gtk_toggle_button_get_active(b));
                     }),
                     nullptr);
    gtk_box_pack_start(GTK_BOX(left), a.sharing, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), left, TRUE, TRUE, 0);
    GtkWidget* right = hbox(8);
    gtk_widget_set_valign(right, GTK_ALIGN_CENTER);
    a.unsaved = label("Unsaved changes", "warning", false);
    g_object_set(a.unsaved, "margin", 6, nullptr);
    GtkWidget* open = gtk_button_new_with_label("Open station page");
    g_signal_connect(open, "clicked", G_CALLBACK(open_station_page), nullptr);
    a.save = gtk_button_new_with_label("Save changes");
    css_class(a.save, "primary");
    g_signal_connect(a.save, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { save(); }), nullptr);
    gtk_box_pack_start(GTK_BOX(right), a.unsaved, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), open, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), a.save, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(header), right, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), header, FALSE, FALSE, 0);

    GtkWidget* body = hbox(0);
    // Must come before the page builders, since add_page() adds to a.stack. The sidebar lists the
    // pages in the order in which they are added below.
    a.stack = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(a.stack), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    GtkWidget* sidebar = gtk_stack_sidebar_new();
    gtk_stack_sidebar_set_stack(GTK_STACK_SIDEBAR(sidebar), GTK_STACK(a.stack));
    size(sidebar, 190, -1);
    gtk_box_pack_start(GTK_BOX(body), sidebar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(body), a.stack, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), body, TRUE, TRUE, 0);

    build_overview();
    build_station();
    build_receivers();
    if (a.options.sdr_page) build_sdr();
    build_listeners();
    build_internet();

    GtkWidget* footer = hbox(10);
    css_class(footer, "footer");
    // A long sentence wraps within the window's width instead of widening the window.
    a.footer = label("", "muted", true);
    gtk_label_set_max_width_chars(GTK_LABEL(a.footer), 60);
    gtk_box_pack_start(GTK_BOX(footer), a.footer, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(footer), label(std::string("Vellix ") + vellix::version, "small", false), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), footer, FALSE, FALSE, 0);
    return root;
}

// Drops the references without showing the pages. It has to run before App is reset, because the
// reset would discard the pointers and the references would never be returned.
void release_held_pages() {
    for (GtkWidget* page : app().held_pages) g_object_unref(page);
    app().held_pages.clear();
}

// Shows the next held-back page: one a frame, before the frame's layout, so each frame
// measures one of them.
gboolean show_next_held_page(GtkWidget*, GdkFrameClock*, gpointer) {
    show_held_page();
    // Counts what is left after this frame's page. With three held pages the callback runs for
    // three frames, and the third finds the list empty and removes itself.
    return app().held_pages.empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void hold_back(GtkWidget* widget) {
    gtk_widget_hide(widget);
    // The extra reference keeps the pointer valid even if the page is removed from the stack while
    // it waits. Whoever takes the entry out of the list must release it.
    app().held_pages.push_back(GTK_WIDGET(g_object_ref(widget)));
}

}  // namespace

// The next held-back page, unless it left the stack meanwhile.
GtkWidget* show_held_page() {
    App& a = app();
    // Goes on until a page was shown or the list is empty. With A and B held and A gone from the
    // stack, one call releases A, then shows and returns B, so no frame is wasted.
    while (!a.held_pages.empty()) {
        GtkWidget* held = a.held_pages.front();
        a.held_pages.erase(a.held_pages.begin());
        // A page without a parent has left the stack. It is still valid memory here only because
        // of the held reference, and the unref below may free it.
        const bool kept = gtk_widget_get_parent(held);
        if (kept) gtk_widget_show(held);
        g_object_unref(held);
        // The caller gets a borrowed pointer, kept alive by the stack and not to be released.
        if (kept) return held;
    }
    return nullptr;
}

// Does nothing before build() has made a stack. Call it after build(), since only visible pages
// are held back and the show_all there would undo any earlier hiding.
void hold_back_pages() {
    App& a = app();
    if (!a.stack) return;
    const bool showing = !a.held_pages.empty();  // a tick callback already shows them
    GtkWidget* shown = gtk_stack_get_visible_child(GTK_STACK(a.stack));
    GList* children = gtk_container_get_children(GTK_CONTAINER(a.stack));
    for (GList* l = children; l; l = l->next) {
        auto* page = static_cast<GtkWidget*>(l->data);
        // The page on view stays, so the user sees no gap. The visibility test also skips pages
        // that are already held, so a second call does not list a page or take its reference
        // twice.
        if (page != shown && gtk_widget_get_visible(page)) hold_back(page);
    }
    // GTK hands over the list but not the widgets in it, so only the list is freed.
    g_list_free(children);
    if (!showing && !a.held_pages.empty())
        gtk_widget_add_tick_callback(a.stack, show_next_held_page, nullptr, nullptr);
}

// The options are copied after App is reset, so the argument must not refer to app().options,
// which is emptied by then. They have to be in place before build_frame(), which reads them to
// choose texts and pages. The returned widget is not yet in any container; the caller places it.
GtkWidget* build(GtkWindow* window, const Options& options) {
    App& a = app();
    release_held_pages();
    // Each build starts clean: bindings and cards of an earlier build would shadow the new widgets.
    a = App{};
    a.options = options;
    a.window = window;
    GtkWidget* root = build_frame();
    // Shows everything not marked otherwise, so the steps that hide the unsaved notice or the
    // sharing box must follow it.
    gtk_widget_show_all(root);
    gtk_widget_set_sensitive(a.save, FALSE);
    gtk_widget_hide(a.unsaved);
    gtk_widget_set_visible(a.sharing, a.options.sharing_box);
    show_relay_mode();
    return root;
}

void show_page(const std::string& name) {
    App& a = app();
    if (!a.stack) return;
    if (GtkWidget* child = gtk_stack_get_child_by_name(GTK_STACK(a.stack), name.c_str())) {
        // A page still held back is shown at once when asked for.
        if (auto held = std::find(a.held_pages.begin(), a.held_pages.end(), child); held != a.held_pages.end()) {
            // GTK ignores a request to switch to a hidden child, so the page has to be shown
            // before the switch below.
            gtk_widget_show(child);
            // Releases the reference taken by hold_back(). The page lives on because the stack
            // holds its own, and erasing the entry keeps the tick callback from releasing it a
            // second time.
            g_object_unref(child);
            a.held_pages.erase(held);
        }
        gtk_stack_set_visible_child(GTK_STACK(a.stack), child);
    }
}

std::string visible_page() {
    const char* name = app().stack ? gtk_stack_get_visible_child_name(GTK_STACK(app().stack)) : nullptr;
    // Gives an empty string before the frame is built or when no page is on view, because a
    // std::string must not be made from a null pointer.
    return name ? name : "";
}

}  // namespace vellix::pages

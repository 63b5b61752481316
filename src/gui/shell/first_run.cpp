// The first-run assistant: call sign and grid, receivers, modes and bands, reporting and
// sharing, a summary, and Apply carrying the answers into the tabs.
#include <algorithm>
#include <sstream>

#include "engine/core/band_presets.hpp"
#include "engine/core/signal.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "gui/modes_model/known_cost.hpp"
#include "gui/shell/first_run.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/label_text.hpp"
#include "platform/owned_file.hpp"
#include "vellix/settings/pages.hpp"

using Setup = FirstRun::Setup;

namespace {

// One tick in the assistant stands for all four: listen_page sets it when the session holds at
// least one of them, and apply writes the four together.
const std::vector<std::string> js8_speeds{"JS8", "JS8-FAST", "JS8-TURBO", "JS8-SLOW"};

std::string site() {
    return vellix::pages::site;
}

// A null widget counts as not ticked, so a question whose widget was not made reads as a no.
bool toggled(GtkWidget* w) {
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}

// Empty parts are dropped, so "20m,,40m" gives two entries and an empty text gives none. Spaces
// are kept as part of an entry.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

// For reading only: it puts a space after each comma, and split would keep that space. apply
// builds the session's lists itself, with bare commas.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// 4, 6 or 8 characters: two letters A-R, two digits, two letters A-X, two digits.
bool grid_shape(const std::string& g) {
    // Capitals only: callers pass what entry_text returns, so a typed fn31pr arrives as FN31PR and
    // passes. SN31 fails, because S lies beyond R.
    if (g.size() != 4 && g.size() != 6 && g.size() != 8) return false;
    for (std::size_t i = 0; i < g.size(); ++i) {
        char c = g[i];
        bool ok = i < 2             ? c >= 'A' && c <= 'R'
                  : i < 4 || i >= 6 ? c >= '0' && c <= '9'
                                    : c >= 'A' && c <= 'X';
        if (!ok) return false;
    }
    return true;
}

// A callsign and grid that reporting can go with.
bool station_valid(const std::string& c, const std::string& g) {
    // Both halves have to pass, which is stricter than what apply needs to store one of them: a
    // good callsign is kept there even when the grid is missing.
    return valid_callsign(c) && valid_grid(g);
}

// The first problem found is the one told, and a wrong callsign comes before the grid. K1ABC with
// no grid gives the sentence about needing both; no callsign with FN3 gives the one about the
// grid's length.
std::string hint_for(const std::string& c, const std::string& g) {
    const std::string both =
        "Both are needed to report spots and to appear on " + site() + "'s list.";
    if (!c.empty() && !valid_callsign(c)) return "That does not look like a callsign yet.";
    if (g.empty()) return both;
    if (!grid_shape(g)) return "A grid square is 4, 6 or 8 characters, e.g. FN31 or FN31pr.";
    if (c.empty()) return both;
    return "✓ Looks right.";
}

GKeyFile* load_activity(bool keep_comments) {
    GKeyFile* file = g_key_file_new();
    g_key_file_load_from_file(file, launcher::config_path("activity.ini").c_str(),
                              keep_comments ? G_KEY_FILE_KEEP_COMMENTS : G_KEY_FILE_NONE, nullptr);
    return file;
}

// Reads the whole file, changes one key and writes it all back, so the other groups and the
// comments in activity.ini survive.
void record_setup(const char* value) {
    GKeyFile* file = load_activity(true);
    g_key_file_set_string(file, "Setup", "done", value);
    std::string path = launcher::config_path("activity.ini");
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    // The length goes along with the pointer, so the text is written exactly as long as GLib made
    // it. The write is done before g_free, as the view owns nothing.
    if (data) platform::write_private_file(path, std::string_view(data, length));
    g_free(data);
    g_key_file_unref(file);
}

// The text is read as Pango markup, so text from outside needs escaping before it comes here, or a
// plain label in its place. The box owns the label; the pointer returned is for callers that
// change or hide it later.
GtkWidget* setup_text(GtkWidget* box, const std::string& markup, bool dim) {
    GtkWidget* l = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(l), markup.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_max_width_chars(GTK_LABEL(l), 70);
    if (dim) gtk_style_context_add_class(gtk_widget_get_style_context(l), "dim-label");
    gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, 0);
    return l;
}

}  // namespace

// The key's presence is what counts, not its value: "finished" and "skipped" both mean the
// question has been put. A file that is missing or cannot be read gives false.
bool FirstRun::recorded() {
    GKeyFile* file = g_key_file_new();
    bool done = g_key_file_load_from_file(file, launcher::config_path("activity.ini").c_str(),
                                          G_KEY_FILE_NONE, nullptr) &&
                g_key_file_has_key(file, "Setup", "done", nullptr);
    g_key_file_unref(file);
    return done;
}

void FirstRun::consider() {
    // A screenshot run pictures the window itself: no assistant over it.
    if (!recorded() && pages_.area().get("callsign").empty() && !links.picture_run()) {
        // The assistant opens from an idle call, once the code now running has returned to the
        // main loop. This object may be gone by then, so its pointer travels with a weak reference
        // to alive_.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer d) -> gboolean {
                auto* token = static_cast<std::pair<FirstRun*, std::weak_ptr<int>>*>(d);
                // An expired reference means the FirstRun was destroyed, and the raw pointer
                // beside it is then not touched. The pair itself is freed by the destroy notify,
                // which GLib calls even if the source is removed before it runs.
                if (token->second.lock())
                    guarded("first-run setup", [token] { token->first->open(); });
                return G_SOURCE_REMOVE;
            },
            new std::pair<FirstRun*, std::weak_ptr<int>>(this, alive_),
            +[](gpointer d) { delete static_cast<std::pair<FirstRun*, std::weak_ptr<int>>*>(d); });
        return;
    }
    // Reached when no assistant is queued. Otherwise the pending start waits, and close() makes it
    // if the setup is skipped. The flag is cleared before the call, so a second pass through here
    // does not start sharing again.
    if (auto* sharing = links.sharing(); sharing && sharing->setup_pending) {
        sharing->setup_pending = false;
        sharing->first_start();
    }
}

// Cuts spaces and tabs from both ends, then passes the rest through launcher::upper: "  k1abc "
// becomes "K1ABC". With nothing but blanks, the search finds no first character and the result is
// empty.
std::string FirstRun::entry_text(GtkWidget* entry) {
    std::string t = gtk_entry_get_text(GTK_ENTRY(entry));
    std::size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
    t = a == std::string::npos ? "" : t.substr(a, b - a + 1);
    return launcher::upper(t);
}

// The Setup lives on the heap, as the signal handlers use it long after this returns. close()
// deletes it, and the pointer returned is good only until then.
Setup* FirstRun::open() {
    auto* s = new Setup;
    s->first_run = this;
    double f = ui_scale::factor();
    s->assistant = gtk_assistant_new();
    gtk_window_set_title(GTK_WINDOW(s->assistant), "Set up Morlith");
    gtk_window_set_transient_for(GTK_WINDOW(s->assistant), links.window());
    gtk_window_set_modal(GTK_WINDOW(s->assistant), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(s->assistant), static_cast<int>(660 * f),
                                static_cast<int>(500 * f));
    // Pages follow one another in the order of these calls. Each is marked complete at once,
    // because GTK greys out Next on an incomplete page and the questions here may be skipped.
    auto page = [&](const char* title, GtkAssistantPageType type) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
        gtk_container_set_border_width(GTK_CONTAINER(box), 20);
        gtk_assistant_append_page(GTK_ASSISTANT(s->assistant), box);
        gtk_assistant_set_page_title(GTK_ASSISTANT(s->assistant), box, title);
        gtk_assistant_set_page_type(GTK_ASSISTANT(s->assistant), box, type);
        gtk_assistant_set_page_complete(GTK_ASSISTANT(s->assistant), box, TRUE);
        return box;
    };

    GtkWidget* welcome = page("Welcome", GTK_ASSISTANT_PAGE_INTRO);
    setup_text(welcome, "<b>Welcome to Morlith.</b>", false);
    setup_text(
        welcome,
        "Morlith listens with your SDR receivers, decodes the digital modes it hears and can "
        "report the stations "
        "it copies to PSK Reporter and WSPRnet. It can also share your receivers as a web SDR on " +
            site() + ".",
        false);
    setup_text(welcome,
               "A few questions set it up. Skip any of them: everything can be changed later on "
               "the tabs, and nothing "
               "is reported or shared until you say so here.",
               true);

    // Has to run before reporting_page, which calls station_typed and so needs the two entries
    // made here.
    station_page(s, page("Your station", GTK_ASSISTANT_PAGE_CONTENT));
    receivers_page(s, page("Receivers", GTK_ASSISTANT_PAGE_CONTENT));
    listen_page(s, page("What to listen for", GTK_ASSISTANT_PAGE_CONTENT));
    reporting_page(s, page("Reporting", GTK_ASSISTANT_PAGE_CONTENT));
    share_page(s, page("Share your receivers", GTK_ASSISTANT_PAGE_CONTENT));

    GtkWidget* ready = page("Ready", GTK_ASSISTANT_PAGE_CONFIRM);
    // Left empty for now: prepare fills it each time the Ready page comes up, from the answers as
    // they stand then.
    s->summary = setup_text(ready, "", false);
    // The assistant's own Finish stands on every question but the last, where only Next
    // would lead to the Ready page: this one stands there.
    s->finish = gtk_button_new_with_mnemonic("_Finish");
    // Keeps the gtk_widget_show_all at the end from revealing the button; prepare decides on which
    // page it shows.
    gtk_widget_set_no_show_all(s->finish, TRUE);
    gtk_assistant_add_action_widget(GTK_ASSISTANT(s->assistant), s->finish);
    // In the place of the assistant's own, so that Finish does not move from page to page.
    GtkWidget* row = gtk_widget_get_parent(s->finish);
    // The list is a copy and is freed below; the buttons in it still belong to the row.
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(row));
    for (GList* b = buttons; b; b = b->next)
        if (b->data != s->finish && GTK_IS_BUTTON(b->data) &&
            g_strcmp0(gtk_button_get_label(GTK_BUTTON(b->data)), "_Finish") == 0) {
            // Takes over the packing position of the button with the same label. If the row holds
            // no such button, the loop changes nothing and this one stays where it was added.
            gint place = 0;
            gtk_container_child_get(GTK_CONTAINER(row), GTK_WIDGET(b->data), "position", &place,
                                    nullptr);
            gtk_box_reorder_child(GTK_BOX(row), s->finish, place);
        }
    g_list_free(buttons);
    // Swapped, so that the assistant arrives as the first argument and GTK's own function can
    // serve as the handler. The button thus moves on to the Ready page and applies nothing itself.
    g_signal_connect_swapped(s->finish, "clicked", G_CALLBACK(gtk_assistant_next_page),
                             s->assistant);

    // GTK emits prepare just before it shows a page, the first one included, so what prepare()
    // sets is in place when the page appears.
    g_signal_connect(
        s->assistant, "prepare", G_CALLBACK(+[](GtkAssistant* a, GtkWidget* page, gpointer d) {
            guarded("first-run setup", [&] {
                static_cast<Setup*>(d)->first_run->prepare(a, page, static_cast<Setup*>(d));
            });
        }),
        s);
    // GTK emits "close" after "apply" when the confirm page is the last one, as it is here. apply
    // must therefore leave the Setup alive; close() frees it next.
    g_signal_connect(s->assistant, "apply", G_CALLBACK(+[](GtkAssistant*, gpointer d) {
                         guarded("first-run setup", [d] {
                             static_cast<Setup*>(d)->first_run->apply(static_cast<Setup*>(d));
                         });
                     }),
                     s);
    // Both ways out lead to one function. It tells an applied setup from a skipped one by what
    // apply has recorded, not by the signal.
    for (const char* signal : {"close", "cancel"})
        g_signal_connect(s->assistant, signal, G_CALLBACK(+[](GtkAssistant*, gpointer d) {
                             guarded("first-run setup", [d] {
                                 static_cast<Setup*>(d)->first_run->close(static_cast<Setup*>(d));
                             });
                         }),
                         s);
    gtk_widget_show_all(s->assistant);
    return s;
}

// The fields start from what the tabs hold, so a later run of the assistant shows the present
// station and not blanks.
void FirstRun::station_page(Setup* s, GtkWidget* station) {
    setup_text(station,
               "Your callsign and grid square identify the spots you send and your station on " +
                   site() + ".",
               false);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
    s->callsign = gtk_entry_new();
    s->grid = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(s->callsign), pages_.area().get("callsign").c_str());
    gtk_entry_set_placeholder_text(GTK_ENTRY(s->callsign), "e.g. K1ABC");
    gtk_entry_set_text(GTK_ENTRY(s->grid), pages_.area().get("grid").c_str());
    gtk_entry_set_placeholder_text(GTK_ENTRY(s->grid), "e.g. FN31pr");
    gtk_grid_attach(GTK_GRID(grid), config_gui::label("Callsign", nullptr), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), s->callsign, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), config_gui::label("Grid square", nullptr), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), s->grid, 1, 1, 1, 1);
    gtk_box_pack_start(GTK_BOX(station), grid, FALSE, FALSE, 0);
    s->hint = setup_text(station, "", true);
    // Called once by hand, so the hint fits the text filled in above before anything is typed. The
    // reporting page does not exist yet, which the null test in station_typed allows for.
    station_typed(s);
    for (GtkWidget* e : {s->callsign, s->grid})
        g_signal_connect(e, "changed", G_CALLBACK(+[](GtkEditable*, gpointer d) {
                             FirstRun::station_typed(static_cast<Setup*>(d));
                         }),
                         s);
}

// Runs on every edit of either field, and once from each of the two pages that own a label it
// changes. It stores nothing: the entries keep the answer until apply reads them.
void FirstRun::station_typed(Setup* s) {
    const std::string c = entry_text(s->callsign), g = entry_text(s->grid);
    support_gui::set_label_text(GTK_LABEL(s->hint), hint_for(c, g).c_str());
    // Tied to the same test that apply uses, so the reminder shows exactly while reporting would
    // be kept off.
    if (s->reporting_hint) gtk_widget_set_visible(s->reporting_hint, !station_valid(c, g));
}

void FirstRun::receivers_page(Setup* s, GtkWidget* receivers) {
    if (pages_.area().receivers.empty()) {
        setup_text(receivers,
                   "No receiver was found yet. Plug one in (an RX-888 into a USB 3 port, usually "
                   "blue), then press "
                   "<b>Refresh receivers</b> on the Modes / Frequencies tab and tick it there.",
                   false);
    } else {
        setup_text(receivers, "Tick the receivers Morlith should use:", false);
        for (const auto& r : pages_.area().receivers) {
            // Names and serials come from the devices: plain labels, never markup.
            std::string text =
                launcher::receiver_name(r) + (r.available ? "" : "  (in use by another program)");
            GtkWidget* tick = gtk_check_button_new_with_label(text.c_str());
            // A receiver held by another program starts without its tick but can still be ticked.
            // The tick follows availability, not what the tab has chosen at the moment.
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tick), r.available);
            gtk_box_pack_start(GTK_BOX(receivers), tick, FALSE, FALSE, 0);
            // The serial is the link back to the tab: apply uses it to find the matching tick
            // there.
            s->receivers.emplace_back(r.serial, tick);
        }
    }
}

void FirstRun::listen_page(Setup* s, GtkWidget* listen) {
    setup_text(listen, "<b>Modes</b>", false);
    // A session without the key reads as an empty list, so no mode counts as chosen.
    std::vector<std::string> modes =
        split(pages_.area().settings().count("modes") ? pages_.area().settings().at("modes") : "");
    auto has = [&](const std::string& m) {
        return std::find(modes.begin(), modes.end(), m) != modes.end();
    };
    bool js8 = std::any_of(js8_speeds.begin(), js8_speeds.end(), has);
    GtkWidget* mode_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    // FT8 is the fallback: it is ticked when the session has it, and also when the session has
    // neither FT4 nor WSPR. An empty session thus starts with FT8 alone, one with JS8 alone starts
    // with FT8 and JS8, and one with FT4 alone leaves FT8 off. The keys "ft8" and "ft4" are
    // spelled in capitals later, by summary and apply.
    struct ModeBox {
        const char *label, *key;
        bool on;
    } mode_boxes[] = {{"FT8", "ft8", has("FT8") || (!has("FT4") && !has("WSPR"))},
                      {"FT4", "ft4", has("FT4")},
                      {"WSPR", "WSPR", has("WSPR")},
                      {"JS8 (every speed)", "JS8", js8}};
    for (const auto& m : mode_boxes) {
        GtkWidget* tick = gtk_check_button_new_with_label(m.label);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tick), m.on);
        gtk_box_pack_start(GTK_BOX(mode_row), tick, FALSE, FALSE, 0);
        s->modes.emplace_back(m.key, tick);
    }
    gtk_box_pack_start(GTK_BOX(listen), mode_row, FALSE, FALSE, 0);
    setup_text(listen,
               "FT8 is where most stations are. Morlith also decodes the known frequencies (PSK, "
               "CW, RTTY, Olivia, "
               "weather fax) that this PC has room for; the table on Modes / Frequencies has them "
               "all, band by band.",
               true);
    setup_text(listen, "<b>Bands</b>", false);
    GtkWidget* flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 8);
    std::vector<std::string> bands =
        split(pages_.area().settings().count("bands") ? pages_.area().settings().at("bands") : "");
    // One tick for each preset, in the presets' order. A band in the session that matches no
    // preset gets no tick here.
    for (const BandPreset& b : band_presets()) {
        GtkWidget* tick = gtk_check_button_new_with_label(band_label(b.id).c_str());
        // The session's spelling goes through band_id before it is compared, as the preset's id is
        // the form kept beside the tick.
        gtk_toggle_button_set_active(
            GTK_TOGGLE_BUTTON(tick),
            std::any_of(bands.begin(), bands.end(),
                        [&](const std::string& x) { return band_id(x) == b.id; }));
        gtk_container_add(GTK_CONTAINER(flow), tick);
        // The id is kept, not the label: apply writes the id into the session, and summary turns
        // it back into a label.
        s->bands.emplace_back(b.id, tick);
    }
    gtk_box_pack_start(GTK_BOX(listen), flow, FALSE, FALSE, 0);
    setup_text(listen,
               "Morlith puts the ticked bands on your receivers and says on SDR Config when they "
               "do not all fit.",
               true);
}

void FirstRun::reporting_page(Setup* s, GtkWidget* reporting) {
    setup_text(
        reporting,
        "Send the stations you copy to the public spotting networks? Other hams see where their "
        "signals reach, "
        "and you see your station on the maps. Your callsign and grid square go with each spot.",
        false);
    // Both boxes start empty even when the session has reporting on, so going through the
    // assistant again asks for that consent anew.
    s->pskreporter =
        gtk_check_button_new_with_label("Send spots to PSK Reporter (pskreporter.info)");
    s->wsprnet = gtk_check_button_new_with_label("Send WSPR spots to WSPRnet (wsprnet.org)");
    // Nothing is reported until the owner ticks it, as the Welcome page says.
    for (GtkWidget* t : {s->pskreporter, s->wsprnet})
        gtk_box_pack_start(GTK_BOX(reporting), t, FALSE, FALSE, 0);
    s->reporting_hint = setup_text(reporting,
                                   "Reporting needs your callsign and grid square; without them it "
                                   "stays off until you enter them.",
                                   true);
    // Said only while they are missing: a station entered needs no reminder.
    gtk_widget_set_no_show_all(s->reporting_hint, TRUE);
    // Called again now that the reminder exists, so its visibility fits a station that was filled
    // in from the tabs.
    station_typed(s);
}

void FirstRun::share_page(Setup* s, GtkWidget* share) {
    setup_text(
        share,
        "Morlith can share the receivers it runs as a web SDR: listeners tune them from a web page "
        "at <b>" +
            site() +
            "/websdr.html</b>. A listener only adds a channel; your spotting goes on as before.",
        false);
    s->share = gtk_check_button_new_with_label(("Share my receivers on " + site()).c_str());
    gtk_box_pack_start(GTK_BOX(share), s->share, FALSE, FALSE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    // The range keeps the number between 1 and 50, so apply can pass it on without a check of its
    // own.
    s->listeners = gtk_spin_button_new_with_range(1, 50, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(s->listeners), 4);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new("Listeners at once"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), s->listeners, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(share), row, FALSE, FALSE, 0);
    s->share_state = setup_text(share, "", false);
    // Empty and hidden until prepare finds an obstacle; without this, the final show_all would
    // show a blank line.
    gtk_widget_set_no_show_all(s->share_state, TRUE);
    setup_text(share,
               "You are responsible for what you share. Vellix opens a port on your router by "
               "itself where it can; "
               "where it cannot, " +
                   site() +
                   " carries listeners for a while (4 at once). The Sharing tab has every setting "
                   "and the listeners "
                   "list, and its switch stops sharing at any time.",
               true);
}

// Reads the widgets afresh on each call and changes nothing. It repeats the decisions that apply
// makes, so a change to one of the two has to be made in the other as well.
std::string FirstRun::summary(Setup* s) {
    std::string c = entry_text(s->callsign), g = entry_text(s->grid);
    bool valid = station_valid(c, g);
    std::vector<std::string> receivers, modes, bands;
    for (auto& [serial, tick] : s->receivers)
        if (toggled(tick)) receivers.push_back(serial);
    for (auto& [key, tick] : s->modes)
        if (toggled(tick)) modes.push_back(key == "ft8" ? "FT8" : key == "ft4" ? "FT4" : key);
    for (auto& [id, tick] : s->bands)
        if (toggled(tick)) bands.push_back(band_label(id));
    // Without a valid station the ticks do not count, just as in apply. WSPRnet is named only when
    // it is on: with that box alone ticked, the line reads "PSK Reporter off, WSPRnet".
    std::string reporting =
        valid ? std::string(toggled(s->pskreporter) ? "PSK Reporter" : "PSK Reporter off") +
                    (toggled(s->wsprnet) ? ", WSPRnet" : "")
              : "PSK Reporter off";
    const std::string listeners =
        std::to_string(static_cast<int>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(s->listeners))));
    const std::string obstacle = sharing_obstacle();
    // The link may be unset or may give no tab; both come out as null here.
    auto* tab = links.sharing ? links.sharing() : nullptr;
    // The first case that fits wins: not ticked, then an obstacle, then a tab that has loaded.
    // What remains is a service that has not answered yet, and the text promises sharing for when
    // it does.
    std::string sharing_text = !toggled(s->share)  ? "off"
                               : !obstacle.empty() ? "chosen, but not now: " + obstacle
                               : tab && tab->loaded
                                   ? "on " + site() + ", " + listeners + " listeners at once"
                                   : "on " + site() + " once Vellix's service answers, " +
                                         listeners + " listeners at once";
    std::vector<std::string> band_ids, included, left_off;
    for (auto& [id, tick] : s->bands)
        if (toggled(tick)) band_ids.push_back(id);
    // The same call with the same inputs as in apply, so the modes listed here are the ones that
    // will be ticked in the table.
    auto picked = known_cost::pick(band_ids, config_gui::pc_cores());
    // Walks the full list of titles, so both groups keep its order and each mode lands in exactly
    // one of them.
    for (const auto& [key, title] : known_cost::mode_titles())
        (std::find(picked.begin(), picked.end(), key) != picked.end() ? included : left_off)
            .push_back(title);
    std::string known = "\n<b>Known frequencies:</b> " +
                        (included.empty() ? std::string("none") : joined(included));
    if (!left_off.empty())
        known += "\n    " + joined(left_off) + " left off: more than this PC (" +
                 std::to_string(config_gui::pc_cores()) +
                 " cores) has room for on these bands. Tick them in the table on Modes / "
                 "Frequencies to try.";
    // An empty list in the Setup means that no receiver was there to offer ("none yet"); an empty
    // local list means that some were offered and none is ticked.
    return "<b>Station:</b> " + (valid ? c + " in " + g : std::string("not entered yet")) +
           "\n<b>Receivers:</b> " +
           (s->receivers.empty() ? "none yet"
            : receivers.empty()  ? "none ticked"
                                 : joined(receivers)) +
           "\n<b>Modes:</b> " + (modes.empty() ? "none" : joined(modes)) + "   <b>Bands:</b> " +
           (bands.empty() ? "none" : joined(bands)) + "\n<b>Reporting:</b> " + reporting +
           "\n<b>Sharing:</b> " + sharing_text + known +
           "\n\nPress <b>Apply</b> to use these, then <b>Start receivers</b> at the bottom of "
           "the window.";
}

// An empty result means that no obstacle is known, which includes the case of no Sharing tab at
// all. Both prepare and summary put the sentence into markup, so a new one must be valid markup
// too.
std::string FirstRun::sharing_obstacle() const {
    auto* tab = links.sharing ? links.sharing() : nullptr;
    if (!tab) return "";
    switch (tab->missing_kind()) {
        case sharing_gui::SharingTab::Missing::service_down:
            return "Vellix's service is not running (the Sharing tab says how to start it).";
        case sharing_gui::SharingTab::Missing::other_owner:
            return "Vellix on this computer is set up for another user (see the Sharing tab).";
        case sharing_gui::SharingTab::Missing::none:
            break;
    }
    return "";
}

// Runs at every change of page, so the sharing notice follows the service's state as the user goes
// back and forth.
void FirstRun::prepare(GtkAssistant* assistant, GtkWidget* page, Setup* s) {
    // The share page says what the Sharing tab knows, as the summary does.
    if (s->share_state) {
        const std::string obstacle = sharing_obstacle();
        gtk_label_set_markup(
            GTK_LABEL(s->share_state),
            obstacle.empty() ? "" : ("<b>Sharing cannot start now:</b> " + obstacle).c_str());
        gtk_widget_set_visible(s->share_state, !obstacle.empty());
    }
    const int at = gtk_assistant_get_current_page(assistant);
    // Pages count from 0 and there are seven, so the button shows at index 5, the sharing page: 5
    // + 2 is 7. A page added before Ready moves the button along with it.
    gtk_widget_set_visible(s->finish, at + 2 == gtk_assistant_get_n_pages(assistant));
    // The summary is worked out only for the Ready page, after the answers it repeats have been
    // given.
    if (gtk_assistant_get_page_type(assistant, page) != GTK_ASSISTANT_PAGE_CONFIRM) return;
    gtk_label_set_markup(GTK_LABEL(s->summary), summary(s).c_str());
}

// The end of every run of the assistant, after Apply as well as after Cancel. The Setup must not
// be used once this returns.
void FirstRun::close(Setup* s) {
    GKeyFile* file = load_activity(false);
    // The file is the only sign that apply has run. It also holds the mark of an earlier run, so
    // cancelling an assistant that was opened again records nothing and starts nothing.
    bool applied = g_key_file_has_key(file, "Setup", "done", nullptr);
    g_key_file_unref(file);
    if (!applied) {
        // Recorded as well, so that consider() does not offer the assistant again at the next
        // start.
        record_setup("skipped");
        // Sharing's first start was held back while the questions were open; with no answers to
        // apply, it goes ahead here.
        if (auto* sharing = links.sharing()) {
            sharing->setup_pending = false;
            sharing->first_start();
        }
    }
    // The widgets go first, since their handlers carry the Setup as data and must not outlive it.
    gtk_widget_destroy(s->assistant);
    delete s;
}

void FirstRun::apply(Setup* s) {
    std::string c = entry_text(s->callsign), g = entry_text(s->grid);
    bool valid = station_valid(c, g);
    // Written before the rest, so the mark is there when close() follows, and a stage that fails
    // below does not bring the assistant back at the next start.
    record_setup("finished");
    // Each stage has its own handler: one that throws is named in the log and the next ones still
    // run. What it had changed before it failed stays.
    auto stage = [this](const char* name, const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& e) {
            logs_.append(std::string("Setup: the ") + name + " could not be applied (" + e.what() +
                             "); set them on the tabs.",
                         true, "");
        }
    };
    // Each half is stored on its own merit. With K1ABC and FN3 the callsign is set, the grid on
    // the tab stays as it was, and reporting goes off below.
    if (valid_callsign(c)) pages_.area().set("callsign", c);
    if (grid_shape(g)) pages_.area().set("grid", launcher::grid_text(g));
    // Written either way, so an unticked box or a station that is not valid turns off reporting
    // that was on before.
    pages_.area().set("pskreporter", valid && toggled(s->pskreporter) ? "true" : "false");
    pages_.area().set("wsprnet", valid && toggled(s->wsprnet) ? "true" : "false");
    stage("receivers", [this, s] {
        // Goes through the tab's own ticks, matched by serial. A receiver that has left the tab
        // since the page was made is passed over.
        for (auto& [serial, tick] : s->receivers)
            if (auto it = pages_.area().receiver_ticks.find(serial);
                it != pages_.area().receiver_ticks.end())
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(it->second), toggled(tick));
    });
    stage("bands", [this, s] {
        std::string bands;
        for (auto& [id, tick] : s->bands)
            if (toggled(tick)) bands += (bands.empty() ? "" : ",") + id;
        // With no band ticked the earlier value stays; an empty answer does not clear the
        // session's bands. The modes below follow the same rule.
        if (!bands.empty()) pages_.area().consumer_values["bands"] = bands;
    });
    stage("modes", [this, s] {
        // FT8 and JS8 ticked give "FT8,JS8,JS8-FAST,JS8-TURBO,JS8-SLOW": bare commas, as split
        // expects them.
        std::string modes;
        for (auto& [key, tick] : s->modes) {
            if (!toggled(tick)) continue;
            if (key == "JS8")
                for (const auto& speed : js8_speeds) modes += (modes.empty() ? "" : ",") + speed;
            else
                modes.append(modes.empty() ? "" : ",")
                    .append(key == "ft8"   ? "FT8"
                            : key == "ft4" ? "FT4"
                                           : key.c_str());
        }
        if (!modes.empty()) pages_.area().consumer_values["modes"] = modes;
        // The Modes / Frequencies table writes these keys when the session is saved: it
        // takes the answers first.
        launcher::SessionProfile profile = pages_.area().session();
        // The two stored values go over whatever session() returned for these keys, so the table
        // is built from the answers just given.
        for (const char* key : {"bands", "modes"})
            if (auto it = pages_.area().consumer_values.find(key);
                it != pages_.area().consumer_values.end())
                profile.values[key] = it->second;
        // The answers name the modes of every band.
        if (pages_.area().consumer_values.count("modes")) profile.values.erase("band-modes");
        // Has to come before the known modes are set: the cells below are changed on top of what
        // this loads.
        pages_.table_from_session(profile);
        // The known modes this PC has room for on the chosen bands, on every band that has them.
        std::vector<std::string> band_ids;
        for (auto& [id, tick] : s->bands)
            if (toggled(tick)) band_ids.push_back(id);
        auto picked = known_cost::pick(band_ids, config_gui::pc_cores());
        for (const auto& [key, title] : known_cost::mode_titles()) {
            // Modes that were not picked are switched off, not left alone, so the table ends up as
            // the summary described it.
            bool on = std::find(picked.begin(), picked.end(), key) != picked.end();
            // Weather fax has entries of its own in the model and no cell for each band, so all of
            // them follow the one choice.
            if (key == "wefax") {
                for (const auto& f : pages_.table().model.fax())
                    pages_.table().model.set_fax(f.id, on);
                continue;
            }
            // Not every mode exists on every band; has_cell skips the pairs that the table does
            // not have. A picked mode goes on in all its bands, the ticked ones and the others.
            for (const auto& band : modes::TableModel::columns())
                if (pages_.table().model.has_cell(key, band))
                    pages_.table().model.set_cell(key, band, on);
        }
        // The grid may not be made yet. The model holds the change in either case, and only a grid
        // that exists needs redrawing.
        if (pages_.table().grid) pages_.table().refresh();
    });
    stage("settings", [this] {
        // Comes after the receivers, bands and modes, so what is saved below includes them.
        pages_.changed();
        // Saved as Apply and Save saves, with its alert when the settings cannot be kept;
        // while another operation runs, the saving waits on the file writer instead.
        if (!links.apply_and_save || !links.apply_and_save()) sessions_.remember_session();
    });
    stage("sharing", [this, s] {
        // Called for an unticked box too, so a no is passed on as an answer. Where the desktop may
        // not reach out, the Sharing tab is left as it is.
        if (auto* sharing = links.sharing(); sharing && s->share && desktop_->reaches_out())
            sharing->apply_setup(
                toggled(s->share),
                static_cast<int>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(s->listeners))));
    });
    logs_.append("Setup applied: " + (valid ? c + " in " + g : std::string("no callsign yet")) +
                     ". Press Start receivers to begin.",
                 true, "");
}

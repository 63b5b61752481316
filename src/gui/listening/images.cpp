/*
 * Builds the picture tab and keeps its two views in step with the engine's log and the picture
 * folder. Cards arrive by two paths that meet in add: scan reads the folder once, when the tab is
 * first mapped, and note_log adds a picture when a finished-image line comes in. A view's queue
 * and its flow box run in the same order, and both are cut to 24 entries from the back. The
 * receiving map holds transmissions under way, which status turns into the status line. Widgets
 * are touched without locking, so calls belong on the GTK main thread.
 */
#include "gui/listening/images.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "engine/core/known_channels.hpp"
#include "engine/history/event_log.hpp"
#include "gui/listening/model/listening_model.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/owner_programs.hpp"

namespace images_gui {
namespace fs = std::filesystem;

// Static and assignable, so one replacement serves all tabs. A replacement returns true on success
// and otherwise fills error, because open shows that text in the status line and writes it to the
// log.
std::function<bool(const std::string&, GtkWidget*, std::string&)> ImagesTab::opener =
    [](const std::string& path, GtkWidget*, std::string& error) {
        GError* failure = nullptr;
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &failure);
        // When the path cannot be turned into a URI the && skips the launch, and the reason comes
        // from GLib below.
        bool ok = uri && owner_programs::open(uri, error);
        if (!uri) error = failure ? failure->message : "unknown error";
        if (failure) g_error_free(failure);
        g_free(uri);
        return ok;
    };

// Follows the same contract as opener. Where a location has no trash, g_file_trash fails instead
// of deleting, and the card then stays.
std::function<bool(const std::string&, std::string&)> ImagesTab::discard =
    [](const std::string& path, std::string& error) {
        GFile* file = g_file_new_for_path(path.c_str());
        GError* failure = nullptr;
        bool ok = g_file_trash(file, nullptr, &failure);
        if (!ok) error = failure ? failure->message : "unknown error";
        if (failure) g_error_free(failure);
        g_object_unref(file);
        return ok;
    };

namespace {

// gtk_flow_box_insert wraps a card in a GtkFlowBoxChild. Destroying that wrapper takes the card
// with it; destroying the card alone would leave an empty cell in the grid.
void destroy_card(GtkWidget* card) {
    if (GtkWidget* child = gtk_widget_get_parent(card)) gtk_widget_destroy(child);
}

// A 13-character stamp has its hour at offset 7 and its minute at offset 9: "250102 134500"
// becomes "13:45 UTC". A stamp of any other length is shown unchanged.
std::string sig_time(const std::string& stamp) {
    return stamp.size() == 13 ? stamp.substr(7, 2) + ":" + stamp.substr(9, 2) + " UTC" : stamp;
}

}  // namespace

ImagesTab::ImagesTab(std::string picture_folder) : folder(std::move(picture_folder)) {
    root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // GTK may destroy the widgets before this object goes; the null root tells the destructor not
    // to touch them.
    g_signal_connect(root, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* tab = static_cast<ImagesTab*>(d);
                         tab->root = nullptr;
                     }),
                     this);
    stack = gtk_stack_new();
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* switcher = gtk_stack_switcher_new();
    gtk_stack_switcher_set_stack(GTK_STACK_SWITCHER(switcher), GTK_STACK(stack));
    gtk_widget_set_margin_start(switcher, 8);
    gtk_box_pack_start(GTK_BOX(top), switcher, FALSE, FALSE, 0);
    status_label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status_label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(status_label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_tooltip_text(
        status_label,
        "Weather fax and SSTV are received on their published and calling frequencies when "
        "their rows are ticked in the table on the Modes / Frequencies tab. A fax chart is picked "
        "up from its start tone "
        "and an SSTV picture "
        "from its header, so one already under way when the receivers start is missed. Each view "
        "keeps its newest 24 "
        "pictures; every picture stays in the wefax folder of the state directory.");
    gtk_box_pack_start(GTK_BOX(top), status_label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), top, FALSE, FALSE, 4);
    GtkWidget* scrolls[2];
    // The index doubles as the Kind value, so scrolls[fax] and scrolls[sstv] below pick the
    // matching view.
    for (int k = 0; k < 2; ++k) {
        views[k].flow = gtk_flow_box_new();
        gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(views[k].flow), GTK_SELECTION_NONE);
        gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(views[k].flow), 6);
        gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(views[k].flow), 8);
        gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(views[k].flow), 8);
        gtk_widget_set_valign(views[k].flow, GTK_ALIGN_START);
        scrolls[k] = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(scrolls[k]), views[k].flow);
    }
    GtkWidget* fax_page = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(fax_page), scrolls[fax], TRUE, TRUE, 0);
    GtkWidget* frame = gtk_frame_new("Weather fax, UTC");
    gtk_widget_set_valign(frame, GTK_ALIGN_START);
    gtk_widget_set_tooltip_text(
        frame,
        "The published broadcast blocks: the ones on the air now, then the next to start, with "
        "the frequencies in kHz. A block is a run of charts, each picked up from its own start "
        "tone.");
    schedule_label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(schedule_label), 0);
    gtk_label_set_yalign(GTK_LABEL(schedule_label), 0);
    gtk_widget_set_margin_start(schedule_label, 8);
    gtk_widget_set_margin_end(schedule_label, 8);
    gtk_widget_set_margin_top(schedule_label, 4);
    gtk_widget_set_margin_bottom(schedule_label, 6);
    gtk_style_context_add_class(gtk_widget_get_style_context(schedule_label), "small");
    gtk_container_add(GTK_CONTAINER(frame), schedule_label);
    gtk_box_pack_start(GTK_BOX(fax_page), frame, FALSE, FALSE, 0);
    gtk_stack_add_titled(GTK_STACK(stack), fax_page, "fax", "Weather fax");
    gtk_stack_add_titled(GTK_STACK(stack), scrolls[sstv], "sstv", "SSTV");
    gtk_box_pack_start(GTK_BOX(root), stack, TRUE, TRUE, 0);
    // The hint for an empty view depends on the visible page, so switching pages has to recompute
    // it.
    g_signal_connect(stack, "notify::visible-child",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
                         static_cast<ImagesTab*>(d)->status();
                     }),
                     this);
    refresh_schedule();
    schedule_timer = g_timeout_add_seconds(
        30,
        +[](gpointer d) -> gboolean {
            static_cast<ImagesTab*>(d)->refresh_schedule();
            return G_SOURCE_CONTINUE;
        },
        this);
    // Reading the folder waits until the tab is first shown. The signal fires again on later
    // showings, where the scanned flag makes scan return at once.
    g_signal_connect(
        root, "map",
        G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<ImagesTab*>(d)->scan(); }), this);
    status();
}

// The timer carries a raw this pointer and would fire into a dead object if left running. The
// stack lives inside root, so its handlers are only disconnected while root still exists.
ImagesTab::~ImagesTab() {
    if (schedule_timer) g_source_remove(schedule_timer);
    if (root) g_signal_handlers_disconnect_by_data(root, this);
    if (root && stack) g_signal_handlers_disconnect_by_data(stack, this);
}

void ImagesTab::show(Kind kind) {
    gtk_stack_set_visible_child_name(GTK_STACK(stack), kind == sstv ? "sstv" : "fax");
}

std::string ImagesTab::schedule(int minute, std::uint64_t count) {
    return listening_model::fax_schedule(minute, count);
}

// The schedule takes the minute of the UTC day, 0 to 1439: 13:45 gives 13 * 60 + 45 = 825. The
// label asks for 6 entries.
void ImagesTab::refresh_schedule() {
    GDateTime* now = g_date_time_new_now_utc();
    int minute = g_date_time_get_hour(now) * 60 + g_date_time_get_minute(now);
    g_date_time_unref(now);
    support_gui::set_label_text(GTK_LABEL(schedule_label), schedule(minute, 6).c_str());
}

// Transmissions under way take precedence over the empty-view hint. With nothing being received
// and pictures in the visible view, the line is blank. Each call replaces whatever the label
// showed, including a failure message from open or trash.
void ImagesTab::status() {
    std::string text;
    // The first entry gets the prefix and later ones a comma, in key order: "Receiving A: 10
    // lines, B: 20 lines".
    for (const auto& [key, value] : receiving) text += (text.empty() ? "Receiving " : ", ") + value;
    if (text.empty()) {
        const char* page = gtk_stack_get_visible_child_name(GTK_STACK(stack));
        bool on_sstv = page && std::string(page) == "sstv";
        if (on_sstv && views[sstv].queue.empty()) text = "No SSTV pictures received yet.";
        if (!on_sstv && views[fax].queue.empty()) text = "No weather fax charts received yet.";
    }
    support_gui::set_label_text(GTK_LABEL(status_label), text.c_str());
}

// Plain-text form of the tab: the status line, then one caption per line, fax before SSTV, in
// queue order.
std::string ImagesTab::text() const {
    std::string out = std::string(gtk_label_get_text(GTK_LABEL(status_label))) + "\n";
    for (const auto& view : views)
        for (const auto& p : view.queue) out += p.caption + "\n";
    return out;
}

std::string ImagesTab::caption(const std::string& name) {
    return listening_model::caption_from_name(name);
}

// The suffix test is case-sensitive and needs at least one character before ".png". An empty
// folder setting rejects every path.
bool ImagesTab::inside(const std::string& path) const {
    if (folder.empty() || path.size() <= 4 || path.compare(path.size() - 4, 4, ".png") != 0)
        return false;
    std::error_code ec;
    // Resolving symlinks and ".." before comparing means that a path which merely begins with the
    // folder's name does not pass. Comparing the parent, not a prefix, also rejects files in
    // subfolders. The error_code overload turns a failed lookup into false instead of an
    // exception.
    fs::path file = fs::weakly_canonical(path, ec);
    if (ec) return false;
    fs::path home = fs::weakly_canonical(folder, ec);
    return !ec && file.parent_path() == home;
}

// Refused paths never reach opener. A refusal and a failed launch are reported the same way, in
// the status line and, if a log function is set, in the log.
bool ImagesTab::open(const std::string& path, GtkWidget* widget) {
    std::string error;
    bool ok = false;
    if (!inside(path))
        error = "it is not a picture in the picture folder";
    else
        ok = opener(path, widget, error);
    if (!ok) {
        support_gui::set_label_text(GTK_LABEL(status_label),
                                    ("Could not open " + listening_model::file_name(path) + ": " +
                                     error + ". The path is in the Logs tab.")
                                        .c_str());
        if (log) log("Live Images: could not open " + path + ": " + error);
    }
    return ok;
}

// With newest set the card goes to the front, otherwise to the back. Cutting happens at the back,
// so a card appended to a full view would itself be dropped; scan avoids that by skipping full
// views.
void ImagesTab::add(Kind kind, const std::string& path, std::string text, bool newest) {
    auto& view = views[kind];
    // The same file can come from both the log and the folder scan; the path identifies it, and
    // the first card stays.
    for (const auto& p : view.queue)
        if (p.path == path) return;
    // Fits the picture inside 420 by 320 and keeps its proportions: 840 by 1280 is scaled by 0.25
    // to 210 by 320. A file that cannot be decoded gets no card and no message.
    GdkPixbuf* picture = gdk_pixbuf_new_from_file_at_scale(path.c_str(), 420, 320, TRUE, nullptr);
    if (!picture) return;
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* button = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_container_add(GTK_CONTAINER(button), gtk_image_new_from_pixbuf(picture));
    // The image widget holds its own reference, so this one is given up.
    g_object_unref(picture);
    gtk_widget_set_tooltip_text(button, ("Open " + path).c_str());
    // The button owns this copy, and g_free releases it when the button is finalized.
    g_object_set_data_full(G_OBJECT(button), "path", g_strdup(path.c_str()), g_free);
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                         std::string p =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(b), "path"));
                         static_cast<ImagesTab*>(d)->open(p, GTK_WIDGET(b));
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(card), button, FALSE, FALSE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "small");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 6);
    GtkWidget* bin = gtk_button_new_from_icon_name("user-trash-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(bin), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(bin, "Move this picture to the Trash");
    g_object_set_data_full(G_OBJECT(bin), "path", g_strdup(path.c_str()), g_free);
    g_signal_connect(bin, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                         // Copied into a string first: trash destroys the card, and this button's
                         // stored path can be freed with it while the call is still using it.
                         std::string p =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(b), "path"));
                         static_cast<ImagesTab*>(d)->trash(p);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(row), bin, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), row, FALSE, FALSE, 0);
    gtk_widget_show_all(card);
    // Position 0 prepends and -1 appends, matching push_front and push_back below. The two must
    // agree, or trimming would remove the wrong card.
    gtk_flow_box_insert(GTK_FLOW_BOX(view.flow), card, newest ? 0 : -1);
    Picture p{path, std::move(text), card};
    if (newest)
        view.queue.push_front(std::move(p));
    else
        view.queue.push_back(std::move(p));
    // The widget goes first, since its pointer is lost once the entry is popped.
    while (view.queue.size() > 24) {
        destroy_card(view.queue.back().card);
        view.queue.pop_back();
    }
    status();
}

// Runs once. An empty folder setting returns before the flag is set, so a later showing can still
// scan after a folder has been given.
void ImagesTab::scan() {
    if (scanned || folder.empty()) return;
    scanned = true;
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep an unreadable folder from throwing; an error ends the loop and the
    // names gathered so far are still used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
    }
    // Drops everything up to the first dash so that files with different prefixes sort by what
    // follows: "a-2" comes before "b-1" in the descending order used below. A name without a dash
    // is compared whole.
    auto after_dash = [](const std::string& n) {
        std::size_t d = n.find('-');
        return d == std::string::npos ? n : n.substr(d + 1);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return after_dash(a) > after_dash(b);
    });
    for (const auto& name : names) {
        Kind kind = name.rfind("sstv", 0) == 0 ? sstv : fax;
        // Skips the file instead of ending the loop, because the other view may still have room.
        // Undecodable files do not count towards the 24, so the next name takes their place.
        if (views[kind].queue.size() >= 24) continue;
        // Names come in descending order, so appending keeps that order in the view. Pictures
        // already added from the log stay ahead of them.
        add(kind, folder + "/" + name, caption(name), false);
    }
    status();
}

// Lines without one of the two prefixes are dropped before the costlier parse, and so are lines
// that do not parse or have no "ch" field.
void ImagesTab::note_log(const std::string& line, const std::string& receiver) {
    if (line.rfind("SIG WEFAX", 0) != 0 && line.rfind("SIG SSTV", 0) != 0) return;
    auto parsed = sig::parse_sig_line(line);
    if (!parsed || !parsed->fields.count("ch")) return;
    const std::string ch = parsed->fields.at("ch");
    // Includes the receiver, so two receivers on the same channel keep separate progress entries.
    const std::string key = receiver + "|" + ch;
    auto lines_it = parsed->fields.find("lines");
    const std::string lines = lines_it == parsed->fields.end() ? "0" : lines_it->second;
    std::string title = listening_model::fax_title(ch);
    if (title.empty()) title = ch;
    const std::string& kind = parsed->kind;
    // Start and progress write the same entry, so a reception whose start line was not seen still
    // appears at its next progress line.
    if (kind == "wefax-start" || kind == "wefax-progress") {
        receiving[key] = title + ": " + lines + " lines";
    } else if (kind == "wefax-stop") {
        receiving.erase(key);
    } else if (kind == "wefax-image") {
        // The finished picture also ends the reception, so the entry clears even if no stop line
        // came.
        receiving.erase(key);
        auto path_it = parsed->fields.find("path");
        if (path_it != parsed->fields.end()) {
            const std::string& path = path_it->second;
            // The text after "SSTV-" becomes part of the caption: "SSTV-M1" gives " · M1". An
            // empty result also marks the picture as a fax when the view is chosen below.
            std::string extra =
                parsed->mode.rfind("SSTV-", 0) == 0 ? " · " + parsed->mode.substr(5) : "";
            std::string leaf = listening_model::file_name(path);
            std::string text = caption(leaf);
            // A caption equal to the file name means that none could be derived, so one is put
            // together from the log fields.
            if (text == leaf) text = title + " kHz" + extra + " · " + sig_time(parsed->stamp);
            // Live cards also carry the line count and receiver; cards from scan have only the
            // caption taken from the name.
            text += " · " + lines + " lines";
            if (!receiver.empty()) text += " · " + receiver;
            if (inside(path))
                add(extra.empty() ? fax : sstv, path, text, true);
            else if (log)
                log("Live Images: " + path +
                    " is not a picture in the picture folder; it is not shown.");
        }
    } else {
        // Other kinds change nothing shown here, so the status line is left alone.
        return;
    }
    status();
}

// Acts only on a picture that has a card. An unknown path returns false with no message and leaves
// the file untouched.
bool ImagesTab::trash(const std::string& path) {
    for (auto& view : views) {
        auto it = std::find_if(view.queue.begin(), view.queue.end(),
                               [&](const Picture& p) { return p.path == path; });
        if (it == view.queue.end()) continue;
        std::string error;
        bool ok = false;
        if (!inside(path))
            error = "it is not a picture in the picture folder";
        else
            ok = discard(path, error);
        if (!ok) {
            support_gui::set_label_text(GTK_LABEL(status_label),
                                        ("Could not move " + listening_model::file_name(path) +
                                         " to the Trash: " + error + ".")
                                            .c_str());
            if (log) log("Live Images: could not move " + path + " to the Trash: " + error);
            // Returns without calling status, which would overwrite the message just set. The card
            // stays because the file was not moved.
            return false;
        }
        destroy_card(it->card);
        // The erase invalidates the iterator, and the path too if the caller passed a reference
        // into this entry; neither is used afterwards.
        view.queue.erase(it);
        status();
        return true;
    }
    return false;
}

}  // namespace images_gui

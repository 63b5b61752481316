#include "gui/shell/logs.hpp"

#include <charconv>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "engine/history/activity_history.hpp"
#include "gui/planner/plan.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/page_style.hpp"
#include "gui/support/texts.hpp"
#include "gui/support/trim_log.hpp"
#include "gui/telemetry/model/telemetry.hpp"
#include "platform/folders.hpp"
#include "platform/product_folders.hpp"

namespace fs = std::filesystem;

namespace {

// The engine's statistics (its `stats` switch): the decoder pool's counters, or the
// capture's alone without decoders.
bool statistics_line(const std::string& text) {
    return text.starts_with("Decoder jobs: ") ||
           text.starts_with("Audio-only wideband capture; input=");
}

// The figures an engine writes over and over, each kind in the view's one place for its
// engine: the statistics and its "Performance:" lines. Empty for any other line.
std::string figures_kind(const std::string& text) {
    if (statistics_line(text)) return "statistics";
    if (text.starts_with("Performance: report=")) return "performance";
    return "";
}

// The periodic ones: the statistics a second (with the input counters; the summary an
// engine writes as it ends has none) and the performance a minute (not the final one).
bool periodic_figures(const std::string& text) {
    return (statistics_line(text) && text.find("; input=") != std::string::npos) ||
           text.starts_with("Performance: report=periodic");
}

// Once a second or minute for each engine, they would fill gui.log's cap in hours and the
// diagnostics report's tail in a minute: the log keeps one of each kind per engine this often.
constexpr gint64 figures_log_interval_us = gint64{15} * 60 * 1000000;

bool summary_line(const std::string& text) {
    return (text.starts_with("FT8 ") || text.starts_with("FT4 ") || text.starts_with("JS8") ||
            text.starts_with("WSPR ")) &&
           text.find(" MHz:") != std::string::npos && text.find("failed") == std::string::npos;
}

std::string valid_utf8(const std::string& text) {
    gchar* fixed = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string s = fixed;
    g_free(fixed);
    return s;
}

void keep(std::deque<std::string>& queue, const std::string& line, std::size_t limit) {
    queue.push_back(line);
    while (queue.size() > limit) queue.pop_front();
}

GtkWidget* text_view() {
    GtkWidget* v = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(v), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(v), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(v), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(v), 10);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(v), 10);
    return v;
}

void add_tags(GtkTextBuffer* buffer) {
    gtk_text_buffer_create_tag(buffer, "normal", "foreground", "#B0C6DA", nullptr);
    gtk_text_buffer_create_tag(buffer, "good", "foreground", "#35C759", nullptr);
    gtk_text_buffer_create_tag(buffer, "warning", "foreground", "#FFB020", nullptr);
    gtk_text_buffer_create_tag(buffer, "error", "foreground", "#FF5247", nullptr);
}

}  // namespace

Logs::~Logs() {
    alive_.reset();
    for (auto*& b : buffers_)
        if (b) g_object_unref(b), b = nullptr;
}

void Logs::make_views() {
    decodes_view_ = text_view();
    program_view_ = text_view();
    buffers_[ft8] = gtk_text_view_get_buffer(GTK_TEXT_VIEW(decodes_view_));
    buffers_[js8] = gtk_text_buffer_new(nullptr);
    buffers_[wspr] = gtk_text_buffer_new(nullptr);
    buffers_[program] = gtk_text_view_get_buffer(GTK_TEXT_VIEW(program_view_));
    buffers_[signals] = gtk_text_buffer_new(nullptr);
    g_object_ref(buffers_[ft8]);
    g_object_ref(buffers_[program]);
    for (auto* b : buffers_) add_tags(b);
}

void Logs::follow_now() {
    if (!follow_latest_ || !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(follow_latest_))) return;
    for (GtkWidget* view : {decodes_view_, program_view_}) {
        GtkAdjustment* a = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
        gtk_adjustment_set_value(a, gtk_adjustment_get_upper(a) - gtk_adjustment_get_page_size(a));
    }
}

// A resized view rewraps and puts back its own scroll position after announcing the new
// bounds, so the move to the end waits until the view has settled.
// The idle holds the switch, not the Logs, so a window closed meanwhile is simply skipped.
void Logs::follow() {
    follow_now();
    GtkWidget* toggle = follow_latest_;
    if (!toggle || g_object_get_data(G_OBJECT(toggle), "follow-pending")) return;
    g_object_set_data(G_OBJECT(toggle), "follow-logs", this);
    g_object_set_data(G_OBJECT(toggle), "follow-pending", GINT_TO_POINTER(1));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer d) -> gboolean {
            GtkWidget* t = GTK_WIDGET(d);
            g_object_set_data(G_OBJECT(t), "follow-pending", nullptr);
            if (gtk_widget_get_parent(t) && !gtk_widget_in_destruction(t))
                static_cast<Logs*>(g_object_get_data(G_OBJECT(t), "follow-logs"))->follow_now();
            return G_SOURCE_REMOVE;
        },
        g_object_ref(toggle), g_object_unref);
}

GtkWidget* Logs::build() {
    page_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(page_), 4);
    top_row_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    follow_latest_ = gtk_check_button_new_with_label("Follow latest");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(follow_latest_), TRUE);
    gtk_box_pack_start(GTK_BOX(top_row_), follow_latest_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page_), top_row_, FALSE, FALSE, 0);
    GtkWidget* pane = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_paned_set_position(GTK_PANED(pane), 520);
    gtk_paned_pack1(GTK_PANED(pane), build_decodes(), TRUE, FALSE);
    gtk_paned_pack2(GTK_PANED(pane), build_program(), TRUE, FALSE);
    gtk_box_pack_start(GTK_BOX(page_), pane, TRUE, TRUE, 0);
    auto follow = +[](gpointer d) { static_cast<Logs*>(d)->follow(); };
    for (GtkWidget* view : {decodes_view_, program_view_}) {
        g_signal_connect_swapped(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view)), "changed",
                                 G_CALLBACK(follow), this);
        // A resized view may put its old position back on a later frame, with no new bounds
        // to announce it: each new allocation follows again.
        g_signal_connect_data(view, "size-allocate", G_CALLBACK(follow), this, nullptr,
                              GConnectFlags(G_CONNECT_SWAPPED | G_CONNECT_AFTER));
    }
    g_signal_connect_swapped(follow_latest_, "toggled", G_CALLBACK(follow), this);
    return page_;
}

GtkWidget* Logs::build_decodes() {
    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget* left_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(left_row), support_gui::label("Decodes", "small"), FALSE, FALSE, 0);
    GSList* group = nullptr;
    const char* families[] = {"FT8", "JS8", "WSPR", "Signals"};
    for (int f = 0; f < 4; ++f) {
        GtkWidget* radio = gtk_radio_button_new_with_label(group, families[f]);
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(radio));
        g_object_set_data(G_OBJECT(radio), "decode-family", GINT_TO_POINTER(f));
        g_signal_connect(radio, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer d) {
                             if (!gtk_toggle_button_get_active(b)) return;
                             auto* logs = static_cast<Logs*>(d);
                             int f =
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "decode-family"));
                             gtk_text_view_set_buffer(GTK_TEXT_VIEW(logs->decodes_view_),
                                                      logs->buffers_[f == 3 ? 4 : f]);
                             logs->follow();
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(left_row), radio, FALSE, FALSE, 0);
    }
    GtkWidget* clear_left = gtk_button_new_with_label("Clear");
    g_signal_connect(clear_left, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         auto* logs = static_cast<Logs*>(d);
                         gtk_text_buffer_set_text(
                             gtk_text_view_get_buffer(GTK_TEXT_VIEW(logs->decodes_view_)), "", -1);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(left_row), clear_left, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(left), left_row, FALSE, FALSE, 0);
    GtkWidget* left_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(left_scroll), decodes_view_);
    gtk_box_pack_start(GTK_BOX(left), left_scroll, TRUE, TRUE, 0);
    return left;
}

GtkWidget* Logs::build_program() {
    GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget* right_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(right_row), support_gui::label("Program / errors", "small"), TRUE,
                       TRUE, 0);
    GtkWidget* clear_right = gtk_button_new_with_label("Clear");
    g_signal_connect(clear_right, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         gtk_text_buffer_set_text(static_cast<Logs*>(d)->buffers_[program], "", -1);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(right_row), clear_right, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), right_row, FALSE, FALSE, 0);
    GtkWidget* right_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(right_scroll), program_view_);
    gtk_box_pack_start(GTK_BOX(right), right_scroll, TRUE, TRUE, 0);
    return right;
}

void Logs::note_stderr(const std::string& line, const std::string& label) {
    if (line.starts_with("Performance:")) {
        keep(performance_history_[label], line, 120);
        return;
    }
    auto& output = output_history_[label];
    // The latest statistics are enough for the report; the error lines around them stay.
    if (periodic_figures(line)) std::erase_if(output, periodic_figures);
    keep(output, line, 300);
    if (line.find("GPU") != std::string::npos || line.find("cuFFT") != std::string::npos ||
        line.find("CUDA") != std::string::npos || line.starts_with("Receive engine:"))
        keep(gpu_history_[label], line, 40);
}

void Logs::append(const std::string& text, bool count, const std::string& source) {
    heard(text, source);
    bool summary = summary_line(text);
    bool sig = text.starts_with("SIG ");
    int buffer = summary ? (text.starts_with("WSPR")  ? 2
                            : text.starts_with("JS8") ? 1
                                                      : 0)
                 : sig   ? 4
                         : 3;
    std::string prefix = source.empty() ? std::string() : "[" + source + "] ";
    std::string stamp = support_gui::utc_log_stamp();
    if (!(summary && text.find(" MHz: 0 spots") != std::string::npos)) {
        std::string shown = valid_utf8(text);
        if (shown.find(" spots; callsigns=") != std::string::npos && summary)
            shown = shown.substr(0, shown.find(" spots; callsigns=") + 6);
        shown = stamp.substr(11) + prefix + shown + "\n";
        const std::string kind = buffer == program ? figures_kind(text) : std::string();
        const std::string slot = source + '\n' + kind;
        if (GtkTextBuffer* b = buffers_[buffer]) {
            // An engine's figures take the place of its last ones of their kind, where those
            // stand: repeated at the end, they would push the errors out of the view.
            GtkTextIter at;
            if (kind.empty() || !replace_figures(slot, at)) gtk_text_buffer_get_end_iter(b, &at);
            const gint offset = gtk_text_iter_get_offset(&at);
            gtk_text_buffer_insert_with_tags_by_name(b, &at, shown.c_str(), -1,
                                                     telemetry::log_tag(text).c_str(), nullptr);
            if (!kind.empty()) {
                // Marked after the insertion, and moved on by text put in at its place (the
                // line before it, replaced), so it stays at the start of its own line.
                gtk_text_buffer_get_iter_at_offset(b, &at, offset);
                figures_shown_[slot] = {gtk_text_buffer_create_mark(b, nullptr, &at, FALSE), shown};
            }
            int lines = gtk_text_buffer_get_line_count(b);
            if (lines > 1500) {
                GtkTextIter from, to;
                gtk_text_buffer_get_start_iter(b, &from);
                gtk_text_buffer_get_iter_at_line(b, &to, lines - 1500);
                gtk_text_buffer_delete(b, &from, &to);
            }
        }
        const std::string record = stamp + prefix + text;
        note_journal(text, source);
        const bool logged = (kind.empty() || !periodic_figures(text) || figures_due(slot)) &&
                            !(sig && journaled_.count(source));
        if (logged) gui_log_.write(record);
        // launcher.log keeps the program's messages; the statistics are in gui.log.
        if (buffer == 3 && logged && kind != "statistics") launcher_log_.write(record);
        if (buffer == 3) program_line(source.empty() ? "launcher" : source, text);
    }
    if (sig || !count) return;
    static const std::regex spot_line(
        R"(^(FT[48]|JS8(?:-FAST|-TURBO|-SLOW)?|WSPR) ([0-9]{6}_[0-9]{6}) ([0-9]+\.[0-9]+) MHz: ([0-9]+) spots(?:; callsigns=([A-Za-z0-9/,]*))?$)");
    std::smatch m;
    if (!std::regex_match(text, m, spot_line)) return;
    std::uint64_t spots = std::strtoull(m[4].str().c_str(), nullptr, 10);
    std::optional<double> start;
    if (auto t = launcher::decode_timestamp(m[2].str())) start = static_cast<double>(*t);
    double mhz = 0;
    const std::string frequency = m[3].str();
    std::from_chars(frequency.data(), frequency.data() + frequency.size(), mhz);
    const std::string callsigns = m[5].str();
    this->spots(source, m[1].str(), mhz * 1e6, start, spots, m[5].matched ? &callsigns : nullptr);
}

// The slot's line shown last, when it is still where it was put, is taken out; `at` is
// then where it stood.
bool Logs::replace_figures(const std::string& slot, GtkTextIter& at) {
    auto it = figures_shown_.find(slot);
    if (it == figures_shown_.end()) return false;
    GtkTextBuffer* b = buffers_[program];
    auto [mark, shown] = it->second;
    figures_shown_.erase(it);
    GtkTextIter to;
    gtk_text_buffer_get_iter_at_mark(b, &at, mark);
    gtk_text_buffer_delete_mark(b, mark);
    to = at;
    gtk_text_iter_forward_chars(&to, static_cast<gint>(g_utf8_strlen(shown.c_str(), -1)));
    gchar* there = gtk_text_buffer_get_text(b, &at, &to, FALSE);
    // Cleared or trimmed away meanwhile: nothing of it is left to take.
    const bool found = there && shown == there;
    g_free(there);
    if (found) gtk_text_buffer_delete(b, &at, &to);
    return found;
}

// An engine says as it starts where its signal events go: gui.log leaves out the events its
// journal keeps, so that the two never hold the same event.
void Logs::note_journal(const std::string& text, const std::string& source) {
    if (!text.starts_with("Signal analysis: ")) return;
    const auto at = text.find("; journal=");
    if (at == std::string::npos) return;
    if (text.compare(at + 10, 3, "off") == 0)
        journaled_.erase(source);
    else
        journaled_.insert(source);
}

// Whether gui.log takes the slot's periodic figures now.
bool Logs::figures_due(const std::string& slot) {
    const gint64 now = g_get_monotonic_time();
    auto [it, first] = figures_logged_.try_emplace(slot, now);
    if (!first && now - it->second < figures_log_interval_us) return false;
    it->second = now;
    return true;
}

void Logs::error(const std::string& message) {
    last_error_ = message;
    // Timers keep firing while it is open, but the operation flag keeps them out of the
    // operation that failed until the user has read it. The self-tests' desktop ends the
    // scenario here.
    GtkWindow* window = links.window();
    bool was_busy = operation_.busy();
    // In the log before the alert, which may be the last thing a self-test shows.
    append("Error: " + message, true, "");
    desktop_->error(window, message, [this, was_busy, token = std::weak_ptr<int>(alive_)] {
        if (!token.lock()) return;
        operation_.set(was_busy);
        error_read();
    });
    if (window) operation_.set(true);
}

std::string Logs::program_tail(int lines) const {
    GtkTextBuffer* b = buffers_[program];
    if (!b) return "";
    int count = gtk_text_buffer_get_line_count(b);
    GtkTextIter from, to;
    gtk_text_buffer_get_iter_at_line(b, &from, std::max(0, count - lines));
    gtk_text_buffer_get_end_iter(b, &to);
    gchar* text = gtk_text_buffer_get_text(b, &from, &to, FALSE);
    std::string tail = text ? text : "";
    g_free(text);
    return tail;
}

void Logs::open_session_log() {
    // A Stop that left only restarts pending never closed it: this session's log starts afresh.
    gui_log_.open(launcher::state_path("gui.log"), gui_log_limit);
    figures_logged_.clear();
    journaled_.clear();
}

void Logs::open_launcher_log() {
    fs::path log = platform::launcher_log_file();
    platform::create_private_folder(log.parent_path());
    launcher_log_.open(log.string(), launcher_log_limit);
}

void Logs::trim(const std::string& all_txt) {
    std::vector<std::string> paths;
    if (!all_txt.empty()) paths.push_back(all_txt);
    for (const char* name : {"gui.log", "signal-events.jsonl", "settings.log"})
        paths.push_back(launcher::state_path(name));
    struct Report {
        Logs* logs;
        std::weak_ptr<int> alive;
        std::string text;
    };
    std::thread([paths, logs = this, token = std::weak_ptr<int>(alive_)] {
        double limit = g_get_real_time() / 1e6 - 604800;
        std::int64_t removed = 0;
        for (auto& path : paths)
            if (!path.empty()) removed += launcher::trim_log(path, limit);
        if (removed == 0) return;
        auto* report = new Report{logs, token,
                                  "Removed log entries older than 7 days (" +
                                      std::to_string(removed / 1000000) +
                                      " MB) from ALL.TXT, gui.log and signal-events.jsonl."};
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                auto* r = static_cast<Report*>(data);
                if (r->alive.lock())
                    guarded("log trimming", [r] { r->logs->append(r->text, false, ""); });
                return G_SOURCE_REMOVE;
            },
            report, +[](gpointer data) { delete static_cast<Report*>(data); });
    }).detach();
}

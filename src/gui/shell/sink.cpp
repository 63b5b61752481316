/*
 * Takes each line the window logs, hands it to the statistics, mode and listening views, shows it
 * in one of five text buffers, writes it to the log files and counts spots from decode summaries.
 * Engine stderr has its own short histories per label. error() builds on append() and adds a modal
 * dialog, or an exception in test mode.
 */
#include <charconv>
#include <regex>

#include "engine/history/activity_history.hpp"

#include "gui/shell/app.hpp"
#include "gui/telemetry/model/telemetry.hpp"
#include "gui/shell/guard.hpp"

namespace {

// JS8 is matched without a space because its summaries may read "JS8-FAST ". A line with "failed"
// is a message, not a summary, and so goes to the general buffer.
bool summary_line(const std::string& text) {
    return (text.starts_with("FT8 ") || text.starts_with("FT4 ") || text.starts_with("JS8") ||
            text.starts_with("WSPR ")) &&
           text.find(" MHz:") != std::string::npos && text.find("failed") == std::string::npos;
}

// GTK text buffers accept only valid UTF-8, and engine output may hold any bytes. GLib returns a
// new string, freed once copied.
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

}  // namespace

void App::note_stderr(const std::string& line, const std::string& label) {
    if (line.starts_with("Performance:")) {
        // Performance lines return here, so they do not push ordinary output out of its 300 lines.
        keep(logs.performance_history[label], line, 120);
        return;
    }
    // GPU lines are kept twice: the shorter list still has them after newer output has pushed them
    // out of this one.
    keep(logs.output_history[label], line, 300);
    if (line.find("GPU") != std::string::npos || line.find("cuFFT") != std::string::npos ||
        line.find("CUDA") != std::string::npos || line.starts_with("Receive engine:"))
        keep(logs.gpu_history[label], line, 40);
}

void App::append(const std::string& text, bool count, const std::string& source) {
    // The views get the raw text before any filtering, including lines that are not shown below.
    stats.note_log(text, source);
    modes.note_log(text, source);
    listening.note_log(text, source);
    bool summary = summary_line(text);
    bool sig = text.starts_with("SIG ");
    // Buffers: 0 FT8 and FT4, 1 JS8, 2 WSPR, 3 everything else, 4 SIG lines.
    int buffer = summary ? (text.starts_with("WSPR") ? 2 : text.starts_with("JS8") ? 1 : 0) : sig ? 4 : 3;
    std::string prefix = source.empty() ? std::string() : "[" + source + "] ";
    std::string stamp = utc_log_stamp();
    // A summary with 0 spots is neither shown nor written, but it still reaches the counting
    // below.
    if (!(summary && text.find(" MHz: 0 spots") != std::string::npos)) {
        std::string shown = valid_utf8(text);
        // The window shows the count without the callsigns; the 6 keeps the length of " spots".
        // The files get the full text.
        if (shown.find(" spots; callsigns=") != std::string::npos && summary)
            shown = shown.substr(0, shown.find(" spots; callsigns=") + 6);
        shown = stamp.substr(11) + prefix + shown + "\n";
        // Without a buffer the line still goes to the log files.
        if (GtkTextBuffer* b = logs.buffers[buffer]) {
            GtkTextIter end;
            gtk_text_buffer_get_end_iter(b, &end);
            gtk_text_buffer_insert_with_tags_by_name(b, &end, shown.c_str(), -1, telemetry::log_tag(text).c_str(), nullptr);
            int lines = gtk_text_buffer_get_line_count(b);
            if (lines > 1500) {
                GtkTextIter from, to;
                gtk_text_buffer_get_start_iter(b, &from);
                gtk_text_buffer_get_iter_at_line(b, &to, lines - 1500);
                gtk_text_buffer_delete(b, &from, &to);
            }
        }
        const std::string record = stamp + prefix + text;
        logs.gui_log.write(record);
        if (buffer == 3) logs.launcher_log.write(record);
        if (buffer == 3 && support.diag_stream) support.diag_stream->line(source.empty() ? "launcher" : source, text);
    }
    if (sig || !count) return;
    // Built once, since compiling a regex for every line would be slow. The groups are mode, time,
    // MHz, spot count and the optional callsigns.
    static const std::regex spot_line(
        R"(^(FT[48]|JS8(?:-FAST|-TURBO|-SLOW)?|WSPR) ([0-9]{6}_[0-9]{6}) ([0-9]+\.[0-9]+) MHz: ([0-9]+) spots(?:; callsigns=([A-Za-z0-9/,]*))?$)");
    std::smatch m;
    if (!std::regex_match(text, m, spot_line)) return;
    std::uint64_t spots = std::strtoull(m[4].str().c_str(), nullptr, 10);
    std::optional<double> start;
    if (auto t = launcher::decode_timestamp(m[2].str())) start = static_cast<double>(*t);
    double mhz = 0;
    const std::string frequency = m[3].str();
    // from_chars ignores the locale, so the point in 14.074 is read correctly where the decimal
    // sign is a comma.
    std::from_chars(frequency.data(), frequency.data() + frequency.size(), mhz);
    const std::string callsigns = m[5].str();
    // Null means the line had no callsign list; a pointer to an empty string means the list was
    // there but empty.
    live.count_line(source, m[1].str(), mhz * 1e6, start, spots, m[5].matched ? &callsigns : nullptr);
}

void App::error(const std::string& message) {
    shell.last_error = message;
    // In test mode the message is thrown, so code after a call to error() does not run there.
    if (shell.test_mode) throw std::runtime_error(message);
    append("Error: " + message, true, "");
    if (!shell.window) return;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", message.c_str());
    // The dialog runs its own loop: timers keep firing, but `busy` keeps them out of the
    // operation that failed until the user has read it.
    bool was_busy = shell.busy;
    shell.busy = true;
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    shell.busy = was_busy;
}

std::function<void()> App::forced_notice(const std::string& label) {
    // The weak token lets this notice run after the window is gone: it then does nothing, and it
    // does not keep the token alive.
    return [this, label, token = std::weak_ptr<int>(alive)] {
        if (token.lock()) append("It had not stopped 5 seconds after Stop, so Morlith ended it.", false, label);
    };
}

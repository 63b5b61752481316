#pragma once
// The Logs tab and the program's line sink: every line the engines and the window write
// comes here, is shown in its view (FT8, JS8, WSPR, Signals or Program / errors), written
// to the session's gui.log and, for the program's own lines, to launcher.log, and told to
// those who follow lines: the Live pages count decode summaries, the activity views note
// signal lines, diagnostic mode sends the program's lines. It also shows the errors the
// user must read.
#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "gui/support/desktop.hpp"
#include "gui/support/operation.hpp"
#include "gui/support/signal.hpp"
#include "platform/line_log.hpp"

class Logs {
  public:
    // The five views' buffers, in this order.
    enum Buffer { ft8 = 0, js8 = 1, wspr = 2, program = 3, signals = 4 };
    // Recent engine error lines, performance lines and GPU lines, by the engine's label.
    using History = std::map<std::string, std::deque<std::string>>;

    struct Links {
        std::function<GtkWindow*()> window;
    };
    Links links;
    // Every line as it arrives (text, its source's label), before it is shown.
    support_gui::Signal<const std::string&, const std::string&> heard;
    // A line the Program / errors view shows, as it is written (source or "launcher", text).
    support_gui::Signal<const std::string&, const std::string&> program_line;
    // A decode summary to count: source, mode, dial in Hz, the period's start, spots and
    // the callsigns when the line names them.
    support_gui::Signal<const std::string&, const std::string&, double, std::optional<double>,
                        std::uint64_t, const std::string*>
        spots;
    // An error the user read: the operation flag is back as it was.
    support_gui::Signal<> error_read;

    Logs(const support_gui::DesktopSlot& desktop, support_gui::Operation& operation)
        : desktop_(desktop), operation_(operation) {}
    ~Logs();
    Logs(const Logs&) = delete;
    Logs& operator=(const Logs&) = delete;

    // The views and their buffers, first of the window, so that lines written while the
    // window is built are kept; then the Logs tab's page, whose top row takes the support
    // buttons.
    void make_views();
    GtkWidget* build();
    GtkWidget* page() const { return page_; }
    GtkWidget* top_row() const { return top_row_; }
    GtkWidget* decodes_view() const { return decodes_view_; }
    GtkWidget* program_view() const { return program_view_; }
    GtkWidget* follow_latest() const { return follow_latest_; }
    GtkTextBuffer* buffer(int which) const { return buffers_[which]; }

    // A line: `count` lets a decode summary count on the Live pages; `source` labels it.
    void append(const std::string& text, bool count, const std::string& source);
    // An engine's error output line, kept for the diagnostics report.
    void note_stderr(const std::string& line, const std::string& label);
    // Shows an error the user must read, logged as "Error: ..."; the operation flag stays
    // set until it is read. The self-tests' desktop throws it instead.
    void error(const std::string& message);
    const std::string& last_error() const { return last_error_; }
    // The last `lines` lines of the Program / errors view.
    std::string program_tail(int lines) const;

    const History& output_history() const { return output_history_; }
    const History& performance_history() const { return performance_history_; }
    const History& gpu_history() const { return gpu_history_; }
    void clear_output_history() { output_history_.clear(); }

    // gui.log of a session of the engines, afresh at each Start; launcher.log of the
    // normal run. Each is kept under its size: a full one becomes its one predecessor
    // (gui.log.old, launcher.log.old) and a new one begins, at start or while running.
    static constexpr std::size_t gui_log_limit = 8 << 20;
    static constexpr std::size_t launcher_log_limit = 2 << 20;
    void open_session_log();
    void close_session_log() { gui_log_.close(); }
    bool session_log_open() const { return gui_log_.is_open(); }
    void open_launcher_log();
    // Lines that waited for room on a full disk go out once there is room again.
    void retry_logs() {
        gui_log_.retry();
        launcher_log_.retry();
    }
    // Removes entries older than 7 days from ALL.TXT (`all_txt`), gui.log, the signal events
    // and the settings journal, on a worker; says how much went.
    void trim(const std::string& all_txt);

  private:
    void follow();
    void follow_now();
    GtkWidget* build_decodes();
    GtkWidget* build_program();
    bool replace_figures(const std::string& slot, GtkTextIter& at);
    bool figures_due(const std::string& slot);
    void note_journal(const std::string& text, const std::string& source);

    const support_gui::DesktopSlot& desktop_;
    support_gui::Operation& operation_;
    GtkWidget* page_ = nullptr;
    GtkWidget* top_row_ = nullptr;
    GtkWidget* decodes_view_ = nullptr;
    GtkWidget* program_view_ = nullptr;
    GtkWidget* follow_latest_ = nullptr;
    GtkTextBuffer* buffers_[5] = {};
    History output_history_, performance_history_, gpu_history_;
    // Each source's last figures of each kind in the Program / errors view, by source, a line
    // feed and the kind: where the line starts and what it says.
    std::map<std::string, std::pair<GtkTextMark*, std::string>> figures_shown_;
    // When gui.log last took each of those slots' periodic figures (monotonic µs).
    std::map<std::string, gint64> figures_logged_;
    // The sources whose signal events their journal keeps, as they said at their start.
    std::set<std::string> journaled_;
    // Whole lines only, and they go on after a full disk (see LineLog).
    platform::LineLog gui_log_;
    platform::LineLog launcher_log_;
    std::string last_error_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

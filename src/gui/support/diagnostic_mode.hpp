#pragma once
// Diagnostic mode: for up to 24 hours the program's and drivers' logs go to Morlith support
// through the diagnostics stream. Its installation id, token and end time live in their own
// owner-only file, diagnostic-mode.ini, never in activity.ini. Its tick sits in the Logs
// tab's row and its status line under it; while it is on, the window's title says so.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"
#include "gui/support/desktop.hpp"
#include "vellix/settings/diagnostic_controller.hpp"

namespace support_gui {

class DiagnosticMode {
  public:
    struct Links {
        std::function<GtkWindow*()> window;
        // The session, whose private values are taken out of every line sent.
        std::function<launcher::SessionProfile()> session;
        // A setting of the window ("callsign", "grid"); throws for one it does not show.
        std::function<std::string(const std::string& key)> setting;
        // The text of the Program / errors view; its last lines go first, as "earlier".
        std::function<std::string()> program_text;
        std::function<void(const std::string& text)> log;
    };
    Links links;

    explicit DiagnosticMode(const DesktopSlot& desktop);
    ~DiagnosticMode();
    DiagnosticMode(const DiagnosticMode&) = delete;
    DiagnosticMode& operator=(const DiagnosticMode&) = delete;

    // The tick, at the end of `row`; the status line, second on `page`. Resumes a session
    // whose time has not run out once the window's settings are loaded.
    void build_check(GtkWidget* row);
    void build_status(GtkWidget* page);
    // A line of the Program / errors view, as it is written.
    void line(const std::string& source, const std::string& text);
    // At the end of the program: the stream's identity as last seen, if it changed.
    void save_on_exit();

    GtkWidget* check_box() const { return check_; }
    GtkWidget* status_label() const { return status_; }
    // The stream of a session, on or off; none before the tick is built.
    const diag_mode::Stream* stream() const { return controller_->stream(); }

  private:
    struct Who {
        std::string callsign, grid, station;
    };
    diag_mode::Controller::Program program();
    void create();
    void save(const std::string& id, const std::string& token, double until);
    Who who() const;
    std::vector<std::string> secrets() const;

    const DesktopSlot& desktop_;
    GtkWidget* check_ = nullptr;
    GtkWidget* status_ = nullptr;
    std::unique_ptr<diag_mode::Controller> controller_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace support_gui

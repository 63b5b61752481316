#pragma once
// The session files: the saved session (session.conf, else the older gui.conf) restored at
// start, a .conf the user opens, the session saved on the file writer (at once, or a while
// after a change), the remembered receivers (receivers.conf) that a receiver listed again
// takes its settings from, and the settings journal.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/config/receiver_pages.hpp"
#include "gui/planner/plan.hpp"
#include "gui/shell/logs.hpp"
#include "gui/shell/writer.hpp"
#include "gui/support/desktop.hpp"
#include "gui/support/operation.hpp"
#include "gui/support/signal.hpp"

class Sessions {
  public:
    struct Links {
        std::function<GtkWindow*()> window;
        std::function<bool()> closing;       // the window is closing
        std::function<void()> mark_applied;  // what the pages hold now is what runs
    };
    Links links;
    // The session file the window shows changed.
    support_gui::Signal<> changed;

    Sessions(const support_gui::DesktopSlot& desktop, support_gui::Operation& operation,
             config_gui::ReceiverPages& pages, Logs& logs);
    ~Sessions();
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // The "Open .conf" button of the button row.
    void build_open_button(GtkWidget* row);

    // The session file the window shows, "Profile: ..." under the buttons.
    const std::string& profile_path() const { return profile_path_; }
    void set_profile_path(const std::string& path);
    // Why nothing may be saved over session.conf ("" when it may): it did not load and no
    // copy of it could be kept.
    std::string save_refusal() const;
    // Why the saved settings could not be loaded at start ("" when they could).
    const std::string& startup_warning() const { return startup_warning_; }

    // The remembered receivers of receivers.conf.
    const std::vector<launcher::ReceiverProfile>& known() const { return known_; }
    void load_known_receivers();
    // The saved session, else the built-in defaults; true when a saved file was restored.
    bool restore_profile();
    // "Open .conf": a file chooser, then `open_profile` with the chosen file; the engines
    // keep running until Apply and Save.
    void choose_profile();
    void open_profile(const std::string& path);
    // One line naming the keys of `profile` (read from `path`) that this version does not
    // know; nothing when there are none.
    void note_newer_keys(const std::string& path, const launcher::SessionProfile& profile);
    // The Logs' lines of a session read from `path`: its newer keys, the keys it gives twice
    // and the lines that did not read, which are also an alert: shown at once, or when
    // `at_start` with the start-up warning.
    void note_loaded(const std::string& path, const launcher::SessionProfile& profile,
                     bool at_start);
    // Saves session.conf (and receivers.conf) on the file writer; a failure is one line
    // beginning with `failure_prefix`.
    void remember_session(const std::string& failure_prefix = "Could not save session settings: ",
                          bool count = true);
    void remember_receivers(const launcher::SessionProfile& session);
    // A line of the settings journal (settings.log).
    void journal(const std::string& text);
    // The session saved a while after the last change.
    void autosave();

    // Session and profile files are written in the order asked, on one worker.
    FileWriter& writer() { return writer_; }
    bool saving() const { return writer_.pending(); }

  private:
    friend class ::SelfTestPort;
    // The saved file `name` at `path` did not load: its line, and once its copy and warning.
    void set_aside(const std::string& name, const std::string& path, const std::exception& failure);
    const support_gui::DesktopSlot& desktop_;
    support_gui::Operation& operation_;
    config_gui::ReceiverPages& pages_;
    Logs& logs_;
    std::string profile_path_;
    std::string startup_warning_;
    std::string kept_;  // a saved session that did not load and has no copy: never saved over
    std::vector<launcher::ReceiverProfile> known_;
    guint autosave_timer_ = 0;
    FileWriter writer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

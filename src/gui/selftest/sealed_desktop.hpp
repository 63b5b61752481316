#pragma once
// The desktop of the built-in self-tests and the window tests: every question is answered OK
// at once, every error the window would show ends the scenario with its message, none of
// the user's choices or of the window's own state is read or written, and nothing beyond
// the window is reached, unless a scenario opens one of these for its own checks.
#include <functional>
#include <string>

#include "gui/support/desktop.hpp"

class App;

namespace selftest {

class SealedDesktop : public support_gui::Desktop {
  public:
    bool choices = false;          // the user's saved choices are read and written
    bool diagnostic_mode = false;  // diagnostic mode's own file is read and written
    bool autosave = false;         // a changed session is saved `autosave_ms` after the change
    unsigned autosave_ms = 1000;
    bool device_changes = false;  // a receiver plugged in or out starts a listing
    bool restarts = false;        // engines that fail are started again
    bool reaches = false;         // services beyond the window are reached (the per-user service)

    void error(GtkWindow* parent, const std::string& message, std::function<void()> read) override;
    bool alert(GtkWindow* parent, const std::string& message) override;
    void warning(GtkWindow* parent, const std::string& message,
                 std::function<void()> read) override;
    void confirm(GtkWindow* parent, const std::string& question, std::function<void()> yes,
                 std::function<void()> no) override;
    void ask(GtkDialog* dialog, int accept, std::function<void(bool)> answer) override;
    bool keeps_choices() const override { return choices; }
    bool keeps_diagnostic_mode() const override { return diagnostic_mode; }
    bool keeps_state() const override { return false; }
    bool autosaves() const override { return autosave; }
    unsigned autosave_delay_ms() const override { return autosave_ms; }
    bool starts_engines_itself() const override { return restarts; }
    bool follows_devices() const override { return device_changes; }
    bool opens_windows() const override { return false; }
    bool reaches_out() const override { return reaches; }
    // MORLITH_TEST_INTERFACE_SIZE, else automatic.
    int interface_size() const override;
};

// Seals the window of `app` (before it is built) and answers its desktop; later calls answer
// the same one.
SealedDesktop& seal(App& app);

}  // namespace selftest

#pragma once
// What the window asks of the desktop around it: the user's answers to its questions, the
// user's saved choices, and what it does on its own beyond the window (services it reaches,
// engines it starts unasked, windows it opens). The program runs on the real desktop; the
// built-in self-tests give the window a sealed one of their own, so no product code asks
// whether it is being tested.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace support_gui {

class Desktop {
  public:
    Desktop() = default;
    virtual ~Desktop() = default;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Questions and notices. Each dialog is modal over `parent` but runs no loop of its own:
    // its answer comes back through the callback, later, on the main loop.
    // An error the user must read before the window goes on; `read` runs once it is closed.
    // Without a window there is nothing to show it over: nothing is shown, `read` never runs.
    virtual void error(GtkWindow* parent, const std::string& message, std::function<void()> read);
    // A failure the user is told of that ends nothing; false when it was not shown.
    virtual bool alert(GtkWindow* parent, const std::string& message);
    // A warning the user must read; `read` runs once it is closed.
    virtual void warning(GtkWindow* parent, const std::string& message, std::function<void()> read);
    // OK and Cancel; `yes` runs on OK, `no` on any other answer.
    virtual void confirm(GtkWindow* parent, const std::string& question, std::function<void()> yes,
                         std::function<void()> no = {});
    // A dialog the caller built, shown; `answer` gets whether the user gave the response
    // `accept`. The dialog is destroyed before `answer` runs.
    virtual void ask(GtkDialog* dialog, int accept, std::function<void(bool)> answer);

    // The user's saved choices are read and written: the views' choices and the start-up card
    // in activity.ini.
    virtual bool keeps_choices() const { return true; }
    // Diagnostic mode reads and writes its own file (installation id, token, end) and may
    // post to the support server.
    virtual bool keeps_diagnostic_mode() const { return true; }
    // The window keeps its own state between runs: the interface size, the Live Map's view,
    // the Stats tab's preload, the support address and the pictures received.
    virtual bool keeps_state() const { return true; }
    // A changed session is saved `autosave_delay_ms` after the last change.
    virtual bool autosaves() const { return true; }
    virtual unsigned autosave_delay_ms() const { return 1000; }
    // Engines start without a click: again after a failure, and when the window opens if the
    // user chose so.
    virtual bool starts_engines_itself() const { return true; }
    // A receiver plugged in or out starts a new listing.
    virtual bool follows_devices() const { return true; }
    // The window opens windows of its own: the first-run assistant, the start-up warning.
    virtual bool opens_windows() const { return true; }
    // Services beyond the window are reached: the web SDR broker's engines, update checks,
    // the Sharing tab's service, the phone-app server, the per-user receiver service, the
    // file manager, the history database and the net status feed.
    virtual bool reaches_out() const { return true; }
    // The interface size a start chooses (the saved choice of activity.ini): a percentage,
    // 0 for automatic.
    virtual int interface_size() const;
};

// The desktop a window lives on: the real one, until the self-tests put theirs in before
// the window is built.
class DesktopSlot {
  public:
    Desktop& operator*() const { return *current_; }
    Desktop* operator->() const { return current_.get(); }
    void replace(std::unique_ptr<Desktop> desktop) { current_ = std::move(desktop); }

  private:
    std::unique_ptr<Desktop> current_ = std::make_unique<Desktop>();
};

}  // namespace support_gui

#pragma once
// The frequency check of a receiver: a dialog that listens to frequency standards through
// the receiver, either through its running engine (a temporary listening channel) or with
// an engine of its own per standard, states the error and offers a correction; and the
// receivers' "Calibrate frequency…" buttons. The one open check is shared with every
// pending callback, so a closed check lives until its last callback has run.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"
#include "gui/support/frequency_check.hpp"
#include "gui/support/signal.hpp"

struct Process;
class SelfTestPort;

namespace frequency_gui {

// One check: its receiver, what it listens to, what it heard and its dialog.
struct FrequencyCheck {
    std::string serial;
    std::string title;
    std::string recording_path;
    std::string profile_path;
    std::vector<frequency_check::Standard> standards;
    unsigned index = 0;
    int extra = 0;
    std::vector<frequency_check::Reading> readings;
    std::vector<std::string> lines;
    GtkWidget* dialog = nullptr;
    GtkWidget* message = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* set_button = nullptr;
    GtkWidget* again_button = nullptr;
    GtkWidget* close_button = nullptr;
    std::shared_ptr<Process> engine;
    guint timer = 0;
    bool closed = false;
    bool timed_out = false;
    bool finished = false;
    double measured_error = 0;
    double proposal = 0;
    bool live = false;
    bool channel_added = false;
    std::string control_path;
    std::string channel_id;
    double capture_low = 0, capture_high = 0;
    GtkWidget* history_label = nullptr;
};

// What the program remembers of a receiver's last correction.
struct FrequencyHistory {
    bool applied = false;
    double error = 0;
    int direction = 1;
};

class FrequencyChecker {
  public:
    using CheckPtr = std::shared_ptr<FrequencyCheck>;

    // What the check asks of the rest of the window.
    struct Links {
        std::function<GtkWindow*()> window;
        std::function<launcher::SessionProfile()> session;  // as the pages hold it
        std::function<bool(const std::string&)> owned;      // an engine of this program runs it
        std::function<bool(const std::string&)> available;  // attached and free
        std::function<bool(const std::string&)> held_by_vellix;  // the web SDR's broker runs it
        // The control socket of the engine running the receiver; "" when none runs it.
        std::function<std::string(const std::string&)> control;
        std::function<std::string()> engine_program;
        std::function<bool()> busy;  // a receiver operation runs
        // The receiver's card and settings take a correction (ppm, as text).
        std::function<void(const std::string& serial, const std::string& ppm)> set_ppm;
        std::function<void()> save;  // the session is saved
        std::function<void(const std::string& text, const std::string& label)> log;
        // An engine of the check's own has ended: the device listings keep quiet a while.
        std::function<void()> engine_ended;
    };
    Links links;
    // A check opened or closed, or a calibration was logged.
    support_gui::Signal<> changed;

    // Its buttons follow its own changes.
    FrequencyChecker() {
        changed.connect([this] { refresh(); });
    }
    ~FrequencyChecker();
    FrequencyChecker(const FrequencyChecker&) = delete;
    FrequencyChecker& operator=(const FrequencyChecker&) = delete;

    // A receiver card's "Calibrate frequency…" button; forgotten when it goes.
    GtkWidget* calibrate_button(const std::string& serial);
    // The buttons' sensitivity and tooltips.
    void refresh();

    // Opens the check of a receiver, unless one is open or a receiver operation runs.
    void check(const std::string& serial);
    // The dialog's buttons: Check again, Set correction, Cancel or Close.
    void begin();
    void apply();
    void close();

    const CheckPtr& current() const { return current_; }
    const std::map<std::string, GtkWidget*>& calibrate_buttons() const {
        return calibrate_buttons_;
    }
    // The receiver's correction in the session, 0 when it has none.
    double receiver_ppm(const std::string& serial) const;
    // The receiver's latest `limit` entries of the calibration log, newest first.
    std::vector<std::string> calibration_history(const std::string& serial,
                                                 std::size_t limit) const;

  private:
    friend class ::SelfTestPort;
    void heard(bool ok, const std::string& output);
    void finish(const std::string& message);
    void show(const CheckPtr& check, const std::string& text);
    void live_request(CheckPtr check, const std::string& request,
                      std::function<void(bool, const std::string&)> done);
    void listen();
    void begin_live(CheckPtr check);
    void listen_live();
    void recorded_live(CheckPtr check);
    void listen_standalone();
    void calibration_log(const std::string& serial, const std::string& text);
    std::string calibration_history_text(const std::string& serial) const;
    GtkWidget* build_dialog(const CheckPtr& check);

    CheckPtr current_;
    std::map<std::string, FrequencyHistory> history_;
    double listening_time_ = 12.0;  // seconds of each standard
    double allowance_ = 30.0;       // seconds an engine of its own may take beyond that
    std::map<std::string, GtkWidget*> calibrate_buttons_;  // by serial
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace frequency_gui

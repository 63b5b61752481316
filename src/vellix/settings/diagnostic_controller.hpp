#pragma once
// Diagnostic mode as both windows run it: the tick box, the status line and the window
// title it keeps, the consent asked before it turns on, the stream's start and end, the
// two-second tick that shows what was sent and saves a changed identity, and switching
// off. What differs between the desktop program and the settings program (their texts,
// where the state is kept, how a question is asked, the secrets and the snapshot that go
// with the stream) each program gives as its Program. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vellix/settings/diagnostic_stream.hpp"

namespace diag_mode {

// The end time as the user reads it ("Sat 19 Dec, 18:04"), local time.
std::string end_text(double until);

// What a program keeps of diagnostic mode from one run to the next.
struct SavedState {
    std::string install_id;
    std::string token;
    double until = 0;
};
// The [Diagnostics] group of a state file, the installation id under `id_key`; an id or
// token that is not 32 lower-case hex digits is dropped, and the token with its id.
SavedState read_state(const std::string& path, const char* id_key);
// Writes the group owner-only (0600) in one step, keeping the rest of the file; false when
// it cannot be written. The folder must exist.
bool write_state(const std::string& path, const char* id_key, const SavedState& state);

class Controller {
public:
    struct Program {
        std::string title_off, title_on;  // the window's title
        // The status line while on, from the end time as end_text gives it.
        std::function<std::string(const std::string& until)> sending;
        std::vector<std::string> consent;  // the question's paragraphs
        int accept = GTK_RESPONSE_ACCEPT;  // the response of "Turn on"
        int consent_width = -1;            // the paragraphs' width in characters; -1: as wrapped
        // Puts the question to the user; empty: the dialog is shown and answered as it is.
        std::function<void(GtkDialog* dialog, int accept, std::function<void(bool)> answer)> ask;
        // Keeps the installation id, token and end time (0: off); empty: nothing is kept.
        std::function<void(const std::string& id, const std::string& token, double until)> save;
        std::function<std::vector<std::string>()> secrets;
        std::function<Replacements()> replacements;
        std::function<std::string()> snapshot;
        // Every fifth tick while on, after the secrets are renewed (the sender's identity).
        std::function<void(Stream& stream)> refresh;
        std::function<void(double until)> started;  // the stream has begun its session
        std::function<void()> switched_off;         // by the user
        std::function<void()> timed_out;            // the day is over
        // Runs a step the toolkit calls (a toggle, an answer, a tick) and reports what it throws;
        // empty: the step runs as it is.
        std::function<void(const std::function<void()>& step)> guard;
    };

    explicit Controller(Program program) : program_(std::move(program)) {}
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The window (asked each time: it may be gone), its "Diagnostic mode" tick box and the
    // status line; the box's toggles switch the mode on (asking first) and off.
    void attach(std::function<GtkWindow*()> window, GtkWidget* check_box, GtkWidget* status_label);
    // A new stream replaces the old one (the box follows it); none before the first.
    void adopt(std::unique_ptr<Stream> stream);
    Stream* stream() const { return stream_.get(); }
    // The question is not asked: a self-test's own run.
    void set_asking(bool asking) { asking_ = asking; }

    void switch_on(double until, bool ask);
    void switch_off();
    // Saves the state if the stream's identity changed since it was last saved.
    void save_if_changed();
    // Stops the tick and drops the stream; the saved end time stays.
    void close();
    void save(double until);
    void set_box(bool ticked);

private:
    void guarded(const std::function<void()>& step);
    void start(double until);
    bool tick();
    void show();
    void show_label(const std::string& text);
    void set_title(bool on);

    Program program_;
    std::unique_ptr<Stream> stream_;
    std::function<GtkWindow*()> window_;
    GtkWidget* check_ = nullptr;
    GtkWidget* status_ = nullptr;
    bool guard_ = false;  // the program itself is ticking or unticking the box
    bool asking_ = true;
    guint timer_ = 0;
    unsigned ticks_ = 0;
    std::string saved_;  // installation id and token as last saved
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace diag_mode

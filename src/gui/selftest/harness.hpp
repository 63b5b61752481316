#pragma once
// What the built-in self-tests and the window tests share: checks, waits on the main loop
// that never hang, pumping, fresh temporary folders for configuration and state, and
// window pictures.
#include <functional>
#include <string>

class App;
typedef struct _GtkWidget GtkWidget;

namespace harness {

// Throws std::runtime_error with exactly `message` when the condition is false.
void require(bool condition, const std::string& message);
// Runs the main loop until the predicate holds or the limit passes, then requires it. The
// loop wakes at least every 50 ms, so a predicate fed by a worker is seen even when no
// event arrives.
void wait_until(const std::function<bool()>& predicate, const std::string& message,
                double seconds = 20);
// Runs the main loop until `saved` holds while no autosave is armed and no save is being
// written, or the limit passes, then requires it: a save lands when it lands on a busy
// machine, and only a save that never comes waits the limit out.
void wait_for_saved(App& app, const std::function<bool()>& saved, const std::string& message,
                    double seconds = 20);
// Runs every pending main-loop iteration for `milliseconds`.
void pump(int milliseconds);
// Draws `widget` once more and waits (bounded) for that frame: whatever was queued before
// it has been laid out and painted.
void next_frame(GtkWidget* widget, double seconds = 20);
// A fresh folder "<prefix>-XXXXXX" (mkdtemp) in $TMPDIR, or /tmp without it; throws
// `failure` (or a sentence naming the prefix) when it cannot be made.
std::string make_temp_folder(const std::string& prefix, const std::string& failure = "");

// Points XDG_CONFIG_HOME, XDG_STATE_HOME and PROGRAMDATA (and clears APPDATA, LOCALAPPDATA)
// at a fresh temporary folder for its lifetime, then restores them and removes the folder;
// left by a failure, it keeps the folder and names it on standard error.
class TemporaryHome {
  public:
    explicit TemporaryHome(const std::string& prefix);
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    const std::string& path() const { return path_; }
    // A copy of `file` in the folder, for a scenario that saves its session where it came
    // from; an empty path stays empty.
    std::string copy(const std::string& file) const;

  private:
    std::string path_;
    struct Saved;
    Saved* saved_;
    int unwinding_;
};

// Saves the window as a PNG picture; false when no picture could be taken or saved.
bool window_picture(App& app, const std::string& path, std::string* failure = nullptr);

}  // namespace harness

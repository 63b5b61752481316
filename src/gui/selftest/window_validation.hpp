#pragma once
// The whole-window validation (`--self-test`): groups of stages run in order on the real
// window. Each group reports through a ValidationOutput; the runner prints the pass line
// only when every group passed.
#include <gtk/gtk.h>

#include <string>
#include <vector>

class App;

// Where the stages of one run write: the lines they print on standard output, and the
// first check that failed.
class ValidationOutput {
  public:
    // Prints one line on standard output (flushed at once) and keeps it.
    void line(const std::string& text);
    // Records the failed check's message; only the first one is kept. Returns false, so a
    // stage can `return out.fail("...")`.
    bool fail(const std::string& message);
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    std::vector<std::string> lines_;
    std::string failure_;
};

// Small reads of widgets that the stages share.
namespace validation {
bool contains(const std::string& text, const std::string& fragment);
// The label's text when it is visible, else "".
std::string shown_text(GtkWidget* label);
// The widget's tooltip, "" when it has none.
std::string tooltip_of(GtkWidget* widget);
// Runs the main context without blocking, with 1 ms sleeps, for 150 ms.
void settle();
}  // namespace validation

// The receiver configuration's stages (window_validation_setup.cpp). A failed check either
// throws its message or is recorded in `out`; both count as a failure.
bool run_setup_stages(App& app, ValidationOutput& out);

// Runs every group on a started window. On success destroys the window and prints "GUI
// widget validation passed"; returns the exit code. A failure's message is in `out`.
int run_window_validation(App& app, ValidationOutput& out);

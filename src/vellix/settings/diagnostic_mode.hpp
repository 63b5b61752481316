#pragma once
// The settings window's diagnostic mode: the check box under the pages, the consent
// dialog, the 24-hour limit, which log files and secret values the diagnostics stream
// gets, and diagnostics.ini in the user's Vellix folder, which carries the installation
// id, the receiver's token and the end time from one run to the next. Main thread only.
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vellix/settings/diagnostic_controller.hpp"

namespace vellix::diag {

// The log receiver: the build's address, or VELLIX_TEST_DIAGNOSTICS_URL when a test sets it.
std::string receiver_address();
// The settings program's own folder (platform::web_sdr_config_folder), where it keeps its
// window and diagnostic-mode state.
std::filesystem::path user_folder();
std::filesystem::path state_file();

using State = diag_mode::SavedState;
State load_state();

// The window, its "Diagnostic mode" check box and the status line beside it.
void attach(GtkWindow* window, GtkWidget* check_box, GtkWidget* status_label);
// The self-test: no consent dialog and nothing leaves the machine.
void set_testing(bool testing);

// Makes the stream, watches the log files, and resumes a mode whose end time lies ahead.
void create();
void switch_on(double until, bool ask);
void switch_off();
// The values taken out of every streamed line: call sign, grid, keys, secrets, contact.
std::vector<std::string> secrets();
diag_mode::Stream* stream();
// At the window's close: the stream ends its session ("launcher closed") but the state
// file keeps the end time, so the next start resumes.
void shutdown();
// The built-in checks of --self-test-diagnostics; the number that failed.
int self_test();

}  // namespace vellix::diag

#pragma once
// The built-in self-test scenarios that have no header of their own.
#include <string>

class App;

namespace listening_gui {
// --self-test-waterfall: the audio waterfall's gestures and bounded history, in a window of
// its own; throws the failing check's text.
void audio_waterfall_self_test();
}  // namespace listening_gui

// --self-test-sharing: the Sharing tab against a stand-in service; prints its line and
// answers whether it passed.
bool sharing_self_test();

namespace harness {
// --self-test-process: Start, Stop 350 ms later, the loop's longest wait, the reception
// log and the diagnostics report; prints its lines and the pass line, throws a failure.
void process_self_test(App& app, bool config_given);
}  // namespace harness

// Runs the named self-test ("--self-test-startup", "--self-test-apply") on a started
// window and prints its pass line; false for a name it does not know. A failed check
// throws its message.
bool run_self_test(App& app, const std::string& name);

// A session-wide setting as the window holds it: its control, or the saved value no
// control shows; and setting it the same way.
std::string setting(App& app, const std::string& key);
void set_setting(App& app, const std::string& key, const std::string& value);

// --self-test-display: the Live pages' graph choices across restart, page switches and a
// profile; stores TELLOMAR_TEST_SET_VIEW / _SMOOTHING for the next run. Throws a failure.
void display_self_test(App& app);

// --self-test-discovery: listing notes, engine bookkeeping, the USB arrival filter (prints
// "USB arrival filter passed") and private values, then the listings. Throws a failure.
void discovery_self_test(App& app);
// Its second and third groups: eight listings of the engine named by --tuner and the
// RTL-SDR dongles of the last one. Throws a failure.
void discovery_listings_self_test(App& app);

// --self-test-meters against the sockets in TELLOMAR_GUI_METER_SOCKETS. Throws a failure.
void meters_self_test(App& app);

// --self-test-retune over the one receiver of the session given with --config, whose
// engine runs on a stand-in radio. Throws a failure.
void retune_self_test(App& app);

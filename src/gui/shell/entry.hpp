#pragma once
// The desktop program's start: its command line, the toolkit with the dark theme and the
// interface size, the window, and the saved or given session; then the normal run, or one
// built-in self-test.
#include <functional>
#include <string>
#include <vector>

class App;
class OneCopy;

struct StartOptions {
    std::string config;  // a session file to open instead of the saved one
};

// A built-in self-test: its switch, and what runs it once the command line is read (the
// program's exit code; a failed check throws its message).
struct SelfTest {
    std::string name;
    std::function<int(App& app, const StartOptions& options)> run;
};

// What the process does first once its command line is read: it notes the umask and
// environment it was started with for the owner's own programs it opens, then makes what the
// station creates (its files, its engines') the owner's alone.
void keep_station_private();
// Initialises the toolkit (throws "No graphical display is available. Run morlith for the
// CLI." without one), builds and shows the window and restores the session; with
// `cards_later` the SDR Config cards are made on later turns of the main loop.
void start_window(App& app, const StartOptions& options, bool cards_later = false);
// The parts of start_window: the toolkit and the window built, all it holds shown; the
// defaults, the remembered receivers, the device watch and the saved or given session; the
// window itself shown. The session goes in first, so the window is measured once.
void build_window(App& app);
void restore_session(App& app, const StartOptions& options);
void present_window(App& app);
// The window built and shown, without a session.
void show_window(App& app);
// The same with the SDR Config cards made on later turns of the main loop.
void restore_session_quickly(App& app, const StartOptions& options);
// Runs `then` once, after the window's first frame (or a second on if it is never drawn).
void after_first_frame(App& app, std::function<void()> then);
// The normal run: the window, its session and background work, then the main loop until
// the window closes; the exit code. `copy` (this home's first) answers later starts.
int normal_run(App& app, const StartOptions& options, OneCopy& copy);
// The whole program: exit code; failures are reported as "Launcher: <message>". Of the
// self-tests given on the command line, the first of `self_tests` runs.
int gui_main(int argc, char** argv, const std::vector<SelfTest>& self_tests = {});

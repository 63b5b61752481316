#pragma once
// The desktop program's start: its command line, the toolkit with the dark theme and the
// interface size, the window, and the saved or given session.
#include <string>

class App;

struct StartOptions {
    std::string config;  // a session file to open instead of the saved one
    bool self_test = false;
};

// Initialises the toolkit (throws "No graphical display is available. Run morlith for the
// CLI." without one), builds and shows the window and restores the session.
void start_window(App& app, const StartOptions& options);
// The whole program: exit code; failures are reported as "Launcher: <message>".
int gui_main(int argc, char** argv);

#pragma once
// The desktop program's Start without its window: where each planned engine keeps its
// control socket and profile, and the files written before the engines start. The window
// and the tests that start engines as the window does share it.
#include <optional>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"

namespace launcher {

// Gives each planned engine of the desktop program of process `gui_pid` its control socket
// (in the launch's values and options) and returns their profile paths, in plan order.
std::vector<std::string> assign_engine_files(std::vector<ReceiverLaunch>& plan, long gui_pid);

// Removes what desktop programs that are gone left of their engines' files, makes the
// state folder and the control socket folder the user's alone, writes each
// engine's profile (owner-only) and the folder of its decode log, then the session file.
// A failure removes the profiles written so far and throws.
void write_start(const std::vector<ReceiverLaunch>& plan, const std::vector<std::string>& profiles,
                 const SessionProfile& session, const std::string& session_path);

// The engine the window starts when no --tuner names one: the one beside the running program.
std::string default_engine();

// The command line the window starts an engine with, given the engine's profile.
std::vector<std::string> engine_command(const std::string& engine, const std::string& profile);

// Start's change to the remembered receivers `known` for the started receiver `r`: one first
// seen is remembered unticked, a known one takes r's settings. Returns nothing when nothing
// changed, else the journal's line for it (empty when no value changed).
std::optional<std::string> remember_receiver(std::vector<ReceiverProfile>& known,
                                             const ReceiverProfile& r);

}  // namespace launcher

#pragma once
// The setup journal: every step of a setup verb is one line on standard output and,
// once the data folder has been checked, a dated line in logs/setup.txt.
#include <string>
#include <vector>

namespace vellix::setup {

// Lines go to logs/setup.txt too: on from take_folder once the data folder is ours, off
// before it is removed.
void journal_to_folder(bool on);

// True when VELLIX_SETUP_TRACE is set (read once).
bool tracing();

// One journal line. Never throws.
void note(const std::string& text);
// A line of a step that went wrong without failing the verb; the step's name is kept
// for the install's last line.
void note_problem(const std::string& step, const std::string& text);
// The steps that reported a problem so far, each once, in order.
const std::vector<std::string>& problem_steps();

// "trace: " + text, only while tracing.
void trace(const std::string& text);

// The path of the flag file `name` directly in the data folder.
std::string flag(const std::string& name);

// Prints a trace line for a fatal signal (the code's module and offset by dladdr),
// then lets the signal end the process as it would have. C++ throws are not traced.
void install_fatal_trace();

}  // namespace vellix::setup

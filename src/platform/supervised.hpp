#pragma once
// Long-running programs of the web SDR service and broker (engines, rtl_tcp): each has
// its output copied into its own log file, can be polled for its end, and is stopped
// with others in one orderly step that ends in force. Also one-shot captures and the
// lookup of helper programs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::os {

class Process;

// Starts the program with a standard-input pipe and standard error joined to its
// output, which goes to the log file (rewritten from empty). Empty, with the reason
// on standard error, when the program cannot be started.
std::shared_ptr<Process> start_process(const std::vector<std::string>& argv, const std::string& log_file);
// The program's process id; 0 for an empty pointer.
unsigned long process_id(const std::shared_ptr<Process>& process);
// True when the pointer is empty or the program has ended (the pointer is then reset).
bool finished(std::shared_ptr<Process>& process);
// Asks every program to stop (a stop request and the end of its input), gives them
// about five seconds, then ends those left with "receiver process N did not stop;
// ending it". Every pointer is empty afterwards.
void stop_processes(const std::vector<std::shared_ptr<Process>*>& processes);

// A program's whole output; nothing when it cannot be run, fails (exit code not 0),
// runs longer than 60 s or prints more than 1 MiB.
std::optional<std::string> capture(const std::vector<std::string>& argv);
// The full path of a program this layer runs; empty when it is not found.
std::string find_helper(const std::string& name);

}  // namespace platform::os

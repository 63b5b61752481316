#pragma once
// The shared USB diagnostic log "usb.log", written by every process of the spotter.
#include <filesystem>
#include <string>

namespace platform::usb_log {

// Queues the line for the writer thread; never waits for the file. Cut to 4096 bytes.
void post(const std::string& text);
// Stores the line on the calling thread once the queue has drained (at most 2.5 s).
void write(const std::string& text);
// Stores one formatted line (prefix included) in the file.
void append(const std::string& line);
// A thread that sets this never blocks inside write (it posts instead).
bool& never_wait();
// The log file this process writes; empty when no folder could be determined.
std::filesystem::path file();

}  // namespace platform::usb_log

#pragma once
// The diagnostics report: one text file telling Morlith support what the desktop program
// found on this computer, with the user's home folder and every private value masked.
// Toolkit-free; everything it needs from the window arrives in an Input record, so the
// report can be written on any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"
#include "platform/version.hpp"

namespace diagnostics {

inline constexpr const char* program_version = platform::version;
// The report text is cut to this many bytes (plus the cut note).
inline constexpr std::size_t report_limit = 1000000;

// Everything the report takes from the program object, copied on the main loop.
struct Input {
    bool window_open = false;
    std::uint64_t receivers_running = 0;
    std::string receiver_program;
    std::optional<launcher::SessionProfile> profile;
    std::string listing_time, listing_result, listing_output, listing_errors;
    std::vector<std::string> listing_notes;
    std::map<std::string, std::vector<std::string>> error_lines;        // label -> lines
    std::map<std::string, std::vector<std::string>> performance_lines;  // label -> lines
    std::map<std::string, std::vector<std::string>> gpu_lines;          // label -> lines
    std::string local_folder;          // where the report is written
    std::vector<std::string> secrets;  // further private values: tokens, station secrets
};

// The thirteen section titles, in report order. The process self-test finds the sections
// by these same texts.
const std::vector<std::string>& section_titles();
enum Section {
    listing = 0,
    usb_devices_section,
    census,
    gpu,
    usb_log,
    usb_service,
    usb_drivers,
    gpu_setup,
    performance,
    errors,
    launcher_messages,
    settings,
    reception
};

// Three lines: "System: …", "Processor: …", "Memory: …" (no final line feed).
std::string system_version();
// The spotter's machine-wide data folder (platform::spotter_machine_folder).
std::filesystem::path program_data_folder();
// The log files diagnostic mode follows, in order, each where its writer puts it.
struct FollowedLog {
    std::filesystem::path path;
    std::string label;
    std::uint64_t backlog;  // bytes before the end the stream starts reading at
};
std::vector<FollowedLog> followed_logs();
// The RX-888 and SDRplay devices the kernel has connected, from sysfs (MORLITH_USB_ROOT
// stands in for "/"), one line each.
std::string usb_devices();
// The last `n` lines of a file, with notes for a missing or empty file and for lines left out.
std::string tail_lines(const std::filesystem::path& path, std::size_t n);
// Cuts a text to `limit` bytes at a character boundary and appends the report's cut note.
std::string cut_report(std::string text, std::size_t limit = report_limit);

// The private values (callsign, grid, tokens, passwords) of every file the program keeps
// them in, read line by line: the saved settings and activity.ini in the configuration
// folder and the engines' profiles in the state folder. A session file that no longer
// loads, or is gone, still leaves the others to say what to mask. With them the serials of
// the receivers those files name.
struct SavedValues {
    std::vector<std::string> secrets;  // longest first
    std::set<std::string> serials;
};
SavedValues saved_values();
// Every word shaped like a station's callsign or Maidenhead grid replaced by "[callsign]" or
// "[grid]". Left as they are: the receiver serials in `devices` and those the text names as
// serials, USB ids ("1d6b:0002"), words with a run of letters mixing capitals and small
// letters (JS8Call) and names joined with "_". Calls and grids go in any case ("K9tst", "em10ab").
std::string mask_station_words(const std::string& text, const std::set<std::string>& devices);
// The whole report text, masked and cut.
std::string report_text(const Input& input);
// Writes the report into the local folder as diagnostics-YYYYmmdd-HHMMSSZ.txt and returns
// its path; throws "Could not write " + path.
std::filesystem::path write(const Input& input);

}  // namespace diagnostics

#pragma once
// Where this copy's programs, helpers and shipped data are. The build folder is laid out
// as an installed prefix is: programs in bin/, helpers in libexec/morlith/, data in
// share/<product>/; so a program finds its siblings and data from its own place, in the
// build folder as under /usr. Every unit writer takes the program it names from here.
#include <filesystem>
#include <string_view>

namespace platform::installed {

// The file names of the programs that start, find or name one another.
inline constexpr const char engine_program[] = "morlith";
inline constexpr const char web_sdr_program[] = "vellix";
inline constexpr const char broker_program[] = "vellix-broker";

// The prefix above the running program's bin/ (or libexec/morlith/) folder. A program
// that lies in neither (a loose copy) has its own folder's parent.
std::filesystem::path prefix();

// Folder of the programs: <prefix>/bin, or a loose copy's own folder.
std::filesystem::path bin_folder();
// Folder of the helpers that only the station's programs start: <prefix>/libexec/morlith,
// or a loose copy's own folder.
std::filesystem::path helper_folder();

// A program of this copy: bin_folder() / name.
std::filesystem::path program(std::string_view name);
// A helper of this copy: helper_folder() / name.
std::filesystem::path helper(std::string_view name);
// A shipped data file or folder: <prefix>/share/<product>/<name> (product "morlith" or "vellix").
std::filesystem::path data(std::string_view product, std::string_view name);

// The runner of the per-user receiver units (helper "morlith-service"): what their
// ExecStart= names, and what the desktop program checks for before it hands the
// receivers to the user's service manager.
std::filesystem::path receiver_helper();

}  // namespace platform::installed

#pragma once
// Default places of the engine's files: the per-user state folder (the spotter's folder in
// the local data folder), the user configuration folder and the system configuration folder.
#include <string>

// The state-folder path of a file name, as UTF-8 text. Throws "Cannot determine the
// LOCALAPPDATA folder" when no folder can be found. Creates nothing.
std::string user_state_file(const std::string& name);
std::string default_state_file(const std::string& name);
std::string default_pid_file();
// The state folder itself (platform::spotter_state_folder).
std::string state_folder();
// Makes the state folder (owner-only) when it is missing. One of this account that others
// can write in is closed to their writing, with a line on standard error; throws "The state
// folder F cannot be used: <reason>" for a link, a file or a folder of another account.
void prepare_state_folder();
// Start-up hook for folders of earlier versions; there are none to adopt.
void adopt_legacy_dirs();

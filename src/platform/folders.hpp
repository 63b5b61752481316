#pragma once
// Well-known per-user and machine folders. The Windows variables (LOCALAPPDATA,
// APPDATA, PROGRAMDATA) still win when they hold an absolute path, so tests and
// launchers can steer them; otherwise the XDG folders and /etc are used.
#include <filesystem>
#include <string>

namespace platform {

// Each throws "Cannot determine the <VARIABLE> folder" when neither the variable,
// the XDG variable nor HOME gives an absolute path. The product folder is not added.
std::filesystem::path local_data_folder();   // LOCALAPPDATA, XDG_STATE_HOME, ~/.local/state
std::filesystem::path roaming_data_folder(); // APPDATA, XDG_CONFIG_HOME, ~/.config
std::filesystem::path program_data_folder(); // PROGRAMDATA, else /etc

// A per-user folder only its owner can enter, created on first use: the spotter's folder
// name in the user's runtime folder ($XDG_RUNTIME_DIR, else /run/user/<uid>, when owned by
// the user and closed to others), else /tmp/<that name>-<uid>. Empty when it cannot be made safe (one
// that exists with another owner or open to others is never used).
std::filesystem::path private_runtime_folder();

// Creates `folder` and its missing parents, each owner-only (0700) from the start whatever
// the umask; folders that already exist are left as they are. Returns false when it is not
// a folder afterwards.
bool create_private_folder(const std::filesystem::path& folder);

// True when `folder` exists, is a real folder (not a link) owned by this user and
// closed to everyone else.
bool is_private_folder(const std::filesystem::path& folder);

}  // namespace platform

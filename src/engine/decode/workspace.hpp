#pragma once
// The decoder pool's private work folder "morlith-decode-<pid>-<six letters>", where the
// period WAV files are written and the decoder programs run.
#include <filesystem>
#include <string>

struct Options;

// The parent of work folders: --work-dir (made absolute, must exist) or the state
// folder's "work" folder (made owner-only), else this user's private runtime folder.
std::filesystem::path work_parent(const Options& options);

// Removes the work folders of ended processes under `parent`: only real folders (never
// links) owned by this user, never those of this process or of a running one.
void remove_stale_work_folders(const std::filesystem::path& parent);

// Creates a fresh owner-only work folder under `parent`; throws "Create decoder
// workspace: <system text>".
std::filesystem::path create_work_folder(const std::filesystem::path& parent);

// Removes a folder and everything in it without following links; errors are ignored.
void remove_work_folder(const std::filesystem::path& folder);

#pragma once
// The data folder and its modes. Setup runs as root and writes into a folder that
// anyone could have prepared beforehand, so it claims the folder first: made fresh, or
// checked entry by entry (no links, nothing made by an account other than root or the
// service's), with whatever is not its own moved aside. Modes, not access lists: the
// folder belongs to the service account (0751), "logs" is shared read-only with the
// owner's group, "run" is made as the platform layer makes its socket folder.
#include <string>

#include "vellix/setup/owner.hpp"

namespace vellix::setup {

// The account id owning the path itself (links not followed); empty when unreadable.
std::string owner_of(const std::string& path);
// Root or the service account; never an empty id.
bool trusted_owner(const std::string& id);

// Makes one folder, owned by the service account, mode 0751. 0, or the errno (EEXIST
// when something is at the path).
int create_folder(const std::string& path);

// The first problem of a folder's tree ("<path> is a link", "<path> was made by <name>"),
// empty when there is none. Only looks.
std::string check_tree(const std::string& folder);

// Claims the data folder; turns the journal to the folder on. Throws when it can be neither made nor moved aside.
void take_folder();

// Sets the modes of the data folder, "run" and "logs" for the owner (made when missing).
void secure_folders(const Owner& owner);

// Deletes the folder and all in it without following a link; true when the folder went.
bool remove_tree(const std::string& folder);

}  // namespace vellix::setup

#pragma once
// The programs the window starts for its owner (the browser for a link, the file manager,
// a picture viewer, an update's installer) are the owner's: they run with the umask and the
// environment the window was started with, not the ones the window set for itself and its
// engines (an owner-only umask, the toolkit's GL switched off).
#include <string>

namespace owner_programs {

// Notes the umask and environment the window was started with; call once, before the
// window changes either.
void remember();
// Opens `uri` (a file:// or web address) with the owner's program for it; false with the
// reason in `error`.
bool open(const std::string& uri, std::string& error);

}  // namespace owner_programs

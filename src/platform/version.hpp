#pragma once
// The one version of the whole station (the build's project version), which every
// program's --version and every message that names a version shows.

namespace platform {

extern const char version[];

}  // namespace platform

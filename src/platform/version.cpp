/*
 * Turns the MORLITH_VERSION macro into the program's one version string.
 */
#include "platform/version.hpp"

namespace platform {

extern const char version[] = MORLITH_VERSION;

}  // namespace platform

#pragma once
// The built-in self-tests of morlith-gui, in the order the program looks at their switches:
// of those given, the first one in this table runs and the others are ignored.
#include <vector>

#include "gui/shell/entry.hpp"

namespace selftest {

const std::vector<SelfTest>& switches();

}  // namespace selftest

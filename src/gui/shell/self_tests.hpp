#pragma once
// The built-in self-tests of the receiver configuration.
#include <string>

class App;

// Runs the named self-test ("--self-test-startup", "--self-test-apply") on a started
// window and prints its pass line; false for a name it does not know. A failed check
// throws its message.
bool run_self_test(App& app, const std::string& name);

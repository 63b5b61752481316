// The service program's shell with the setup verbs hooked in and a stand-in body, for
// the black-box tests of the verbs (copied into a test root as "vellix" and
// "vellix-broker"): "hold" ignores SIGTERM and sleeps, "wait" sleeps until a signal
// ends it, anything else prints "body:" and its arguments.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/service.hpp"
#include "vellix/setup/setup.hpp"

namespace {

int body(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "hold" || verb == "wait") {
        if (verb == "hold") ::signal(SIGTERM, SIG_IGN);
        std::cout << verb << "ing" << std::endl;
        for (int i = 0; i < 600; ++i) ::usleep(100000);
        return 0;
    }
    std::cout << "body:";
    for (int i = 1; i < argc; ++i) std::cout << ' ' << argv[i];
    std::cout << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return platform::os::run(argc, argv, body, vellix::setup::setup_command); }

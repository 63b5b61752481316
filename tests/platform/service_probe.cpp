// A program body under the service shell, for the tests of the shell, the stop wait,
// the single-instance guard, local sockets as another user and the gateway:
// `platform-service-probe <verb> [args]` (with or without "--service" anywhere).
#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/local_socket.hpp"
#include "platform/owner.hpp"
#include "platform/service.hpp"

namespace {

int body(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "wait") {
        // Prints its arguments, logs one line, and waits for a stop.
        for (int i = 1; i < argc; ++i) std::cout << "arg=" << argv[i] << '\n';
        std::cout << std::flush;
        platform::os::prepare("vellix.log");
        std::cerr << "probe is waiting" << std::endl;
        platform::os::wait_for_stop([] { std::cout << "stopping" << std::endl; });
        return argc > 2 && std::string(argv[2]) == "fail" ? 3 : 0;
    }
    if (verb == "claim") {
        std::cout << (platform::os::claim_single_instance(argv[2]) ? "claimed" : "refused") << std::endl;
        char buffer[256];
        while (::read(0, buffer, sizeof buffer) > 0) {
        }
        return 0;
    }
    if (verb == "ask") {
        try {
            std::string answer = platform::os::ask_receiver(argv[2], argv[3], 5);
            std::cout << "answer=" << answer << std::endl;
        } catch (const std::exception& e) {
            std::cout << "error=" << e.what() << std::endl;
        }
        return 0;
    }
    if (verb == "gateway") {
        std::cout << "v4=" << platform::os::default_gateway() << "\nv6=" << platform::os::default_gateway6() << std::endl;
        return 0;
    }
    return 100;
}

}  // namespace

int main(int argc, char** argv) { return platform::os::run(argc, argv, body); }

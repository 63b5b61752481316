// The engine entry with a stand-in wideband run that waits for the stop flag, so the
// stop sources can be tried on a real process.
#include <chrono>
#include <iostream>
#include <thread>

#include "engine/app/engine_main.hpp"

namespace {

void wait_for_stop(const EngineRun& run) {
    std::cout << "running" << std::endl;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!run.stop.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::cout << (run.stop.load() ? "stopped" : "timed out") << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    EngineHooks hooks;
    hooks.wideband_run = wait_for_stop;
    return engine_main(argc, argv, hooks);
}

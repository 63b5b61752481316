// The engine program `morlith` (and `morlithw`): one receiver per process.
#include "engine/core/engine_main.hpp"
#include "engine/radio/radio_factory.hpp"

int main(int argc, char** argv) {
    EngineHooks hooks;
    hooks.list_devices = &list_devices;
    return engine_main(argc, argv, hooks);
}

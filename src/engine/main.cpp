// The engine program `morlith` (and `morlithw`): one receiver per process.
#include "engine/core/engine_main.hpp"
#include "engine/radio/radio_factory.hpp"
#include "engine/run/wideband_run.hpp"

int main(int argc, char** argv) {
    EngineHooks hooks;
    hooks.wideband_run = &wideband_run;
    hooks.list_devices = &list_devices;
    return engine_main(argc, argv, hooks);
}

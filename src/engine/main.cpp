// The engine program `morlith` (and `morlithw`): one receiver per process.
#include "engine/core/engine_main.hpp"

int main(int argc, char** argv) {
    EngineHooks hooks;
    return engine_main(argc, argv, hooks);
}

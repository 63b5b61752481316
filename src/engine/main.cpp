// The engine program `morlith` (and `morlithw`): one receiver per process.
#include "engine/app/engine_main.hpp"

int main(int argc, char** argv) { return engine_main(argc, argv, EngineHooks{}); }

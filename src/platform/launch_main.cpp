// Started by a program in place of a forked copy of itself, so that starting a child
// copies none of a large parent's memory; then does what the forked copy would have done.
#include <unistd.h>

#include "platform/launch.hpp"

int main(int argc, char** argv) {
    platform::launch::Plan plan;
    if (!platform::launch::read_launcher_arguments(argc, argv, plan)) {
        static const char usage[] = "morlith-launch is started by the station's own programs only\n";
        (void)!::write(2, usage, sizeof usage - 1);
        return 2;
    }
    platform::launch::become(plan);
}

// morlith-unit-texts FOLDER UID SETTINGS SERIAL: writes the per-user receiver unit and
// its target as the desktop program does, naming the programs of the copy this tool lies
// in (the package test puts it in an unpacked /usr/bin).
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "gui/planner/units.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: morlith-unit-texts FOLDER UID SETTINGS SERIAL\n";
        return 2;
    }
    const std::string folder = argv[1];
    const auto uid = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const std::string serial = argv[4];
    std::ofstream(folder + "/" + launcher::user_receiver_unit_name(serial))
        << launcher::user_receiver_unit(uid, argv[3], serial);
    std::ofstream(folder + "/" + launcher::user_receiver_target_name()) << launcher::user_receiver_target({serial});
    return 0;
}

// tovrek: decodes one UTC-aligned period of JS8 audio and prints one line per frame.
#include <iostream>
#include <string>
#include <vector>

#include "js8/tovrek/shell.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return tovrek::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}

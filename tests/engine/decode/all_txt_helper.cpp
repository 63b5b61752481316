// Child program of the ALL.TXT tests: appends from another process.
//   morlith-all-txt-helper append FILE TAG BLOCKS LINES   BLOCKS appends of LINES lines each
//   morlith-all-txt-helper limited FILE BYTES              one append under a file size limit
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "engine/decode/all_txt.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    std::string verb = argv[1];
    int fd = open_all_txt(argv[2]);
    if (fd < 0) return 101;
    try {
        if (verb == "append" && argc == 6) {
            std::string tag = argv[3];
            int blocks = std::atoi(argv[4]), lines = std::atoi(argv[5]);
            for (int b = 0; b < blocks; ++b) {
                std::string text;
                for (int l = 0; l < lines; ++l)
                    text += tag + " " + std::to_string(b) + " " + std::to_string(l) + " " + std::string(200, 'a' + b % 26) + "\n";
                append_all_txt(fd, text);
            }
            return 0;
        }
        if (verb == "limited" && argc == 4) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(std::atoll(argv[3])), static_cast<rlim_t>(std::atoll(argv[3]))};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            append_all_txt(fd, std::string(100, 'x') + "\n" + std::string(100, 'y') + "\n" + std::string(100, 'z') + "\n");
            return 0;
        }
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return 1;
    }
    return 100;
}

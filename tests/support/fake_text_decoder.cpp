// A stand-in for the decoder programs the text-mode bridges run (vorq-rx, trevalin).
// It records its arguments and every byte of its input, and prints scripted lines once
// its first input arrives. Chosen by environment:
//   FAKE_TEXT_DECODER_DIR    folder for run-<pid>.args (one argument a line) and run-<pid>.pcm
//   FAKE_TEXT_DECODER_LINES  file of lines to print; a line ending in \c goes out without its
//                            line feed, and the next line follows 200 ms later
//   FAKE_TEXT_DECODER_MODE   "exit": end at once; "hang": never read, sleep 60 s;
//                            "chatter": print 100000 bytes without a line feed first;
//                            "slow": read 4 KiB every 100 ms (about 1.7 times real time)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const char* dir = std::getenv("FAKE_TEXT_DECODER_DIR");
    const char* lines = std::getenv("FAKE_TEXT_DECODER_LINES");
    const std::string mode = std::getenv("FAKE_TEXT_DECODER_MODE") ? std::getenv("FAKE_TEXT_DECODER_MODE") : "";
    const std::string base = std::string(dir ? dir : "/tmp") + "/run-" + std::to_string(::getpid());
    {
        std::ofstream args(base + ".args.tmp");
        for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
    }
    std::rename((base + ".args.tmp").c_str(), (base + ".args").c_str());
    if (mode == "exit") return 0;
    if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    std::ofstream pcm(base + ".pcm", std::ios::binary);
    char buffer[8192];
    const bool slow = mode == "slow";
    bool printed = false;
    ssize_t n;
    while ((n = ::read(0, buffer, slow ? 4096 : sizeof buffer)) > 0) {
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pcm.write(buffer, n);
        pcm.flush();
        if (printed) continue;
        printed = true;
        if (mode == "chatter") {
            std::string noise(100000, 'x');
            std::fwrite(noise.data(), 1, noise.size(), stdout);
            std::fflush(stdout);
        }
        if (!lines) continue;
        std::ifstream in(lines);
        for (std::string line; std::getline(in, line);) {
            bool open = line.size() >= 2 && line.compare(line.size() - 2, 2, "\\c") == 0;
            if (open) line.resize(line.size() - 2);
            else line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            if (open) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return 0;
}

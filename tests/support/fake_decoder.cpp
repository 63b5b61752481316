// A stand-in for the outside decoder programs (jt9, wsprd, tovrek) in the decoder pool's
// tests. It takes any arguments; the last one is the WAV file name.
//
// MORLITH_FAKE_DECODER_LOG: a file that gets one line per run:
//   "<working folder> <size of the WAV or -1> <arguments...>"
// MORLITH_FAKE_DECODER: actions separated by "|"; run number k (counted from the lines
// already in the log, 0 without a log) takes action k, the last action repeating:
//   print:TEXT     print TEXT ("\n" for line ends, {HHMMSS} and {HHMM} from the WAV
//                  name) and exit 0
//   exit:N:TEXT    print TEXT and exit with N
//   sleep:S        sleep S seconds, then exit 0 silently
//   flood          print 2 MiB and exit 0
//   long:N:TEXT    print a decode line whose message runs N letters, then TEXT, and exit 0
//   writer:S:TEXT  leave a process behind that writes a line to the output every 5 ms for
//                  60 s, print TEXT, sleep S seconds and exit 0
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        std::size_t next = text.find(sep, at);
        out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

std::string expand(std::string text, const std::string& wav) {
    // yymmdd_HHMMSS.wav or yymmdd_HHMM.wav
    std::string stamp = wav.substr(0, wav.find('.'));
    std::string hms = stamp.size() >= 13 ? stamp.substr(7, 6) : "";
    std::string hm = stamp.size() >= 11 ? stamp.substr(7, 4) : "";
    auto replace = [&](const std::string& key, const std::string& value) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    replace("\\n", "\n");
    replace("{HHMMSS}", hms);
    replace("{HHMM}", hm);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string wav = argc > 1 ? argv[argc - 1] : "";
    int run = 0;
    if (const char* log = std::getenv("MORLITH_FAKE_DECODER_LOG")) {
        {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) ++run;
        }
        struct stat st {};
        long long size = ::stat(wav.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        std::string line = std::filesystem::current_path().string() + " " + std::to_string(size);
        for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
        std::ofstream(log, std::ios::app) << line << "\n";
    }
    const char* script = std::getenv("MORLITH_FAKE_DECODER");
    std::vector<std::string> actions = split(script ? script : "print:", '|');
    std::string action = actions[std::min<std::size_t>(run, actions.size() - 1)];
    if (action.rfind("print:", 0) == 0) {
        std::cout << expand(action.substr(6), wav) << std::flush;
        return 0;
    }
    if (action.rfind("exit:", 0) == 0) {
        auto parts = split(action.substr(5), ':');
        if (parts.size() > 1) std::cout << expand(parts[1], wav) << std::flush;
        return std::atoi(parts[0].c_str());
    }
    if (action.rfind("sleep:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(action.c_str() + 6)));
        return 0;
    }
    if (action.rfind("long:", 0) == 0 || action.rfind("writer:", 0) == 0) {
        bool writer = action[0] == 'w';
        auto parts = split(action.substr(writer ? 7 : 5), ':');
        std::string text = parts.size() > 1 ? expand(parts[1], wav) : "";
        if (!writer) {
            std::cout << expand("{HHMMSS} -15  0.1 1000 ~  ", wav)
                      << std::string(std::strtoull(parts[0].c_str(), nullptr, 10), 'A') << "\n" << text << std::flush;
            return 0;
        }
        std::cout << text << std::flush;
        if (::fork() == 0) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < end) {
                if (::write(1, "x\n", 2) != 2) ::_exit(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(parts[0].c_str())));
        return 0;
    }
    if (action == "flood") {
        std::string chunk(65536, 'x');
        for (int i = 0; i < 32; ++i) std::cout << chunk;
        std::cout << std::flush;
        return 0;
    }
    return 99;
}

// A PSK Reporter client in a process of its own: reports the given senders, heard now,
// to the collector of the environment with the given suppression database, then prints
// its statistics line.
// usage: morlith-report-probe DATABASE RECEIVER SENDER...
#include <chrono>
#include <ctime>
#include <iostream>

#include "engine/report/reporter.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: morlith-report-probe DATABASE RECEIVER SENDER...\n";
        return 2;
    }
    PskReportPolicy policy;
    policy.path = argv[1];
    PskReporter client(argv[2], "FN42", {}, std::chrono::minutes(5), {}, policy);
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    for (int i = 3; i < argc; ++i) client.submit({argv[i], "", 14075000, now, -10, "FT8"});
    client.finish();
    std::cout << client.statistics() << "\n";
    return 0;
}

// A second engine process for the callsign tests:
//   callsign-peer flush DB PREFIX COUNT   records COUNT calls twice each, flushing every 25
//   callsign-peer feeds ONLINE_FILE LOCK_FILE HOST:PORT   runs the online feeds until killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "engine/callsign/callsign_db.hpp"
#include "engine/callsign/callsign_online.hpp"

// The exit code tells the caller what happened: 0 when the final flush succeeded, 1 for an
// exception, 2 for an unknown command or a wrong argument count, 3 for a flush that failed 20
// times in a row.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string command = argv[1];
    try {
        if (command == "flush" && argc == 5) {
            callsign::HeardDatabase db(argv[2], nullptr);
            const int count = std::atoi(argv[4]);
            const double now = callsign::system_now();
            // The two receptions of a call differ in time and mode but share the band. With COUNT
            // 60 the loop flushes after i = 24 and i = 49, and the flush after the loop takes the
            // last 10 calls.
            for (int i = 0; i < count; ++i) {
                const std::string call = std::string(argv[3]) + std::to_string(i);
                db.record(call, now - 100, "FT8", "20m");
                db.record(call, now - 50, "FT4", "20m");
                if (i % 25 == 24) {
                    bool ok = false;
                    for (int attempt = 0; attempt < 20 && !ok; ++attempt) db.flush(&ok);
                    if (!ok) return 3;
                }
            }
            bool ok = false;
            for (int attempt = 0; attempt < 20 && !ok; ++attempt) db.flush(&ok);
            return ok ? 0 : 3;
        }
        if (command == "feeds" && argc == 5) {
            callsign::OnlineCalls::Config c;
            c.online_file = argv[2];
            c.lock_file = argv[3];
            c.receiver_call = "N0CALL";
            c.mqtt_host = "127.0.0.1";
            c.mqtt_port = std::atoi(argv[4]);
            c.lock_retry_s = 0.2;
            c.write_every_s = 0.2;
            c.read_every_s = 0.2;
            callsign::OnlineCalls feeds(std::move(c));
            std::cout << "ready" << std::endl;
            // pause() returns once a signal handler has run, so it is called in a loop; feeds
            // stays alive until the process is killed.
            for (;;) pause();
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 2;
}

#include "vellix/service/state.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/local_socket.hpp"

#include "vellix/common/version.hpp"

namespace vellix {

os::ServicePlaces paths;
boost::asio::io_context ioc{1};
std::atomic<int> listening_port{0};

namespace {

std::mutex clock_lock;
std::function<double()> clock_source;

}  // namespace

double steady_now() {
    {
        std::lock_guard hold(clock_lock);
        if (clock_source) return clock_source();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_clock(std::function<double()> source) {
    std::lock_guard hold(clock_lock);
    clock_source = std::move(source);
}

void accept_trusted(int listening, const std::function<void(int)>& take) {
    for (;;) {
        int fd = os::accept_socket(listening);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        if (!os::trusted_peer(fd)) {
            os::close_socket(fd);
            continue;
        }
        take(fd);
    }
}

std::string software_text() { return std::string("Vellix ") + version + " · Morlith " + spotter_version; }

}  // namespace vellix

#include "vellix/service/state.hpp"

#include <chrono>
#include <mutex>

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

std::string software_text() { return std::string("Vellix ") + version + " · Morlith " + spotter_version; }

}  // namespace vellix

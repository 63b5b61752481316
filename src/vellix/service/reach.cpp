#include "vellix/service/reach.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace vellix {

boost::json::object directory_state = {{"registered", false}, {"state", "not registered"}};
std::mutex directory_lock;
boost::json::object relay_state = {{"state", "off"}};
std::mutex relay_lock;
HttpsState https;
ReachState reach;
std::string extra_trust;
std::atomic<int> paths_direct{0}, paths_p2p{0}, paths_tunnel{0};

void use_certificate(std::shared_ptr<boost::asio::ssl::context> context, const std::string& name, double not_before,
                     double not_after) {
    std::lock_guard hold(https.lock);
    https.context = std::move(context);
    https.in_use = static_cast<bool>(https.context);
    https.name = name;
    https.not_before = not_before;
    https.not_after = not_after;
}

boost::json::object reach_document() {
    auto whole = [](double t) { return std::floor(t); };
    return {
        {"router",
         {{"state", reach.router.state},
          {"method", reach.router.method},
          {"external_ip", reach.router.external_ip},
          {"external_port", reach.router.external_port},
          {"error", reach.router.error},
          {"expires", whole(reach.router.expires)}}},
        {"fallback", reach.fallback},
        {"why", reach.why},
        {"port", reach.port < 0 ? 0 : reach.port},
        {"failed",
         {{"state", reach.failed.state},
          {"error", reach.failed.error},
          {"external_ip", reach.failed.external_ip},
          {"external_port", reach.failed.external_port}}},
        {"leave", {{"at", whole(reach.leave_at)}, {"note", reach.leave_note}}},
    };
}

void reach_settings_changed() {
    std::lock_guard hold(reach.lock);
    ++reach.changes;
    reach.wake.notify_all();
}


}  // namespace vellix

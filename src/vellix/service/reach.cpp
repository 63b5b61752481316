#include "vellix/service/reach.hpp"

#include "vellix/service/state.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace vellix {

boost::json::object Record::get() const {
    std::lock_guard hold(lock_);
    return value_;
}

void Record::set(boost::json::object value) {
    std::lock_guard hold(lock_);
    value_ = std::move(value);
}

void use_certificate(HttpsState& https, std::shared_ptr<boost::asio::ssl::context> context, const std::string& name,
                     double not_before, double not_after) {
    std::lock_guard hold(https.lock);
    https.context = std::move(context);
    https.in_use = static_cast<bool>(https.context);
    https.name = name;
    https.not_before = not_before;
    https.not_after = not_after;
}

boost::json::object reach_document(const ReachState& reach) {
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

void Checkins::soon() {
    std::lock_guard hold(lock_);
    wanted_ = true;
    wanted_now_.notify_one();
}

void Checkins::clear() {
    std::lock_guard hold(lock_);
    wanted_ = false;
}

void Checkins::wait(double seconds, std::stop_token stop) {
    std::unique_lock hold(lock_);
    wanted_now_.wait_for(hold, stop, std::chrono::duration<double>(seconds), [this] { return wanted_; });
}

void reach_settings_changed(Service& service) {
    ReachState& reach = service.reach;
    std::lock_guard hold(reach.lock);
    ++reach.changes;
    reach.wake.notify_all();
}


}  // namespace vellix

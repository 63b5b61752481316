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

HttpsState::Certificate HttpsState::certificate() const {
    std::lock_guard hold(lock_);
    return certificate_;
}

void HttpsState::install(std::shared_ptr<boost::asio::ssl::context> context, const std::string& name, double not_before,
                         double not_after) {
    std::lock_guard hold(lock_);
    certificate_.in_use = static_cast<bool>(context);
    certificate_.context = std::move(context);
    certificate_.name = name;
    certificate_.not_before = not_before;
    certificate_.not_after = not_after;
}

void HttpsState::set_work(boost::json::object work) {
    std::lock_guard hold(lock_);
    work_ = std::move(work);
}

boost::json::object HttpsState::status(double now) const {
    std::lock_guard hold(lock_);
    boost::json::object shown = work_;
    if (certificate_.in_use && now < certificate_.not_after) {
        shown["name"] = certificate_.name;
        shown["expires"] = std::floor(certificate_.not_after);
    }
    return shown;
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

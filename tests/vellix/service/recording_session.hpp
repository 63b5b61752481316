/*
 * Stores outgoing session messages in memory in place of a network connection, so that a test can
 * call the session directly and then look up what the listener was sent.
 */
#pragma once
// A listener session whose carrier keeps what the session hands it, for tests in one process.
#include <boost/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/vellix/service/fresh_settings.hpp"
#include "vellix/service/sessions.hpp"

namespace vellix_test {

namespace json = boost::json;

struct Recording : vellix::Session {
    explicit Recording(std::string address, bool local = false)
        : Session(vellix_test::service(), std::move(address), false, nullptr, local) {}
    void transport(std::string message, bool binary, bool droppable) override {
        std::lock_guard hold(lock);
        got.push_back({std::move(message), binary, droppable});
    }
    void end() override {
        ended = true;
        gone_now();
    }
    // Returns text messages in sending order. It takes the lock itself, and std::mutex is not
    // recursive, so a test that holds the lock to read "got" must not call this.
    std::vector<json::object> of_kind(const std::string& t) {
        std::lock_guard hold(lock);
        std::vector<json::object> list;
        for (const auto& m : got)
            if (!m.binary) {
                auto o = json::parse(m.data).as_object();
                if (o.at("t") == t.c_str()) list.push_back(o);
            }
        return list;
    }
    struct Out {
        std::string data;
        bool binary, droppable;
    };
    std::mutex lock;
    std::vector<Out> got;
    std::atomic<bool> ended{false};
};

}  // namespace vellix_test

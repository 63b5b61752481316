/*
 * Starts the broker binary and collects its merged output in one string from a reader thread,
 * while the test polls that string for whole lines. The thread runs until a read gives no more
 * bytes, so the destructor stops the process first and joins afterwards. Both ways of stopping
 * share one flag, which keeps the signal from being sent twice.
 */
#pragma once
// The broker program under test: started with its link at the test's service socket,
// its output collected line by line, stopped at the end of the test.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "support/test_support.hpp"
#include "vellix/broker/service_side.hpp"

namespace broker_test {

using testing_support::bin;

class BrokerProcess {
public:
    BrokerProcess(const std::vector<std::string>& extra) {
        platform::Child::Options options;
        options.input = true;
        options.merge_errors = true;
        std::vector<std::string> argv{bin("vellix-broker")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = platform::Child::start(argv, options);
        reader_ = std::thread([this] {
            char buffer[4096];
            for (int n; (n = child_->read_some(buffer, sizeof buffer, -1)) > 0;) {
                // Locked only once a read has returned, so a silent broker does not hold up
                // output() while the read blocks.
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~BrokerProcess() {
        stop();
        reader_.join();
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    pid_t pid() const { return static_cast<pid_t>(child_->id()); }
    // The newline put in front lets the first line match like any other, and the one behind
    // demands a finished line: with "ready\nlis" collected, "ready" is found and "lis" is not.
    bool said(const std::string& line) { return ("\n" + output()).find("\n" + line + "\n") != std::string::npos; }
    bool says(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return testing_support::eventually([&] { return said(line); }, limit);
    }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        ::kill(static_cast<pid_t>(child_->id()), SIGTERM);
        exit_code_ = child_->wait();
    }
    // Stops it with TERM; false when it has not ended within `limit` (it is killed then).
    bool stop_within(std::chrono::milliseconds limit) {
        if (stopped_) return true;
        stopped_ = true;
        ::kill(static_cast<pid_t>(child_->id()), SIGTERM);
        const bool ended = testing_support::eventually([&] { return child_->exited(&exit_code_); }, limit);
        if (!ended) {
            // The wait after the kill makes sure the child has ended before the destructor joins
            // the reader; its status is not stored.
            child_->kill();
            child_->wait();
        }
        return ended;
    }
    int exit_code() const { return exit_code_; }

private:
    std::unique_ptr<platform::Child> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
    bool stopped_ = false;
    int exit_code_ = -1;
};

}  // namespace broker_test

// The listeners' waterfalls: a few threads poll the engines' spectra for every listener at
// its view's row rate, taking the listeners from one queue ordered by time. An engine
// answers one request at a time, so the thread that polls an engine also takes the
// listeners that come due for it meanwhile, and the other threads serve other engines.
#include <chrono>
#include <cstdio>
#include <map>
#include <queue>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/thread.hpp"
#include "vellix/broker/audio.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/link.hpp"
#include "vellix/common/text.hpp"

namespace vellix::broker {

namespace {

using clock = std::chrono::steady_clock;

// A waterfall poll: it waits for the engine's turn behind any channel change.
std::string poll(Receiver& receiver, const std::string& request, double seconds) {
    receiver.lock.lock_poll();
    struct Release {
        EngineTurn& turn;
        ~Release() { turn.unlock(); }
    } release{receiver.lock};
    return os::ask_receiver(receiver.socket, request, seconds);
}

}  // namespace

class RowScheduler {
public:
    explicit RowScheduler(Broker& broker) : broker_(broker) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    }

    // Joins the threads once their polls at hand are done.
    void stop() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        idle_.notify_all();
        timed_.notify_all();
        workers_.clear();
    }

    void add(ListenerPtr listener, clock::time_point at) {
        std::lock_guard hold(lock_);
        push(std::move(listener), at);
    }

    void resume(const ListenerPtr& listener) {
        std::lock_guard hold(lock_);
        if (!listener->rows_parked) return;
        listener->rows_parked = false;
        push(listener, clock::now());
    }

private:
    struct Due {
        clock::time_point at;
        std::uint64_t order;
        ListenerPtr listener;
        friend bool operator>(const Due& a, const Due& b) { return a.at != b.at ? a.at > b.at : a.order > b.order; }
    };
    struct Pass {
        enum Kind { off, later, parked, poll } kind = poll;
        clock::time_point at{};
        ReceiverPtr receiver;
        char request[160] = "";
        double rate = 1;
    };

    // Under lock_. The thread that waits for the earliest time is woken only when an
    // earlier one comes; the others sleep until there is something for them.
    void push(ListenerPtr listener, clock::time_point at) {
        const bool first = queue_.empty() || at < queue_.top().at;
        queue_.push({at, order_++, std::move(listener)});
        if (!timer_) idle_.notify_one();
        else if (first) timed_.notify_one();
    }

    // The next listener due; none once stopped.
    ListenerPtr take() {
        std::unique_lock hold(lock_);
        while (!stopping_) {
            if (!queue_.empty() && queue_.top().at <= clock::now()) {
                ListenerPtr listener = queue_.top().listener;
                queue_.pop();
                if (!queue_.empty() && !timer_) idle_.notify_one();
                return listener;
            }
            if (timer_ || queue_.empty()) {
                idle_.wait(hold);
                continue;
            }
            timer_ = true;
            timed_.wait_until(hold, queue_.top().at);
            timer_ = false;
        }
        return nullptr;
    }

    void run() {
        platform::name_this_thread("rows");
        while (ListenerPtr listener = take()) serve(std::move(listener));
    }

    // Rows of one engine's turn go to the service a few at a time.
    struct Batch {
        Broker& broker;
        std::string frames;
        int count = 0;
        void add(std::string frame) {
            frames.append(frame);
            if (++count >= 8) flush();
        }
        void flush() {
            broker.send_frames(frames);
            frames.clear();
            count = 0;
        }
        ~Batch() { flush(); }
    };

    void serve(ListenerPtr listener) {
        ReceiverPtr held;  // the engine this thread polls
        Batch rows{broker_};
        while (listener) {
            Pass pass = prepare(*listener);
            if (pass.kind == Pass::off) {
                spectrum_off(*listener);
            } else if (pass.kind == Pass::later) {
                add(listener, pass.at);
            } else if (pass.kind == Pass::poll) {
                if (held && pass.receiver != held) {
                    add(listener, clock::now());  // its view moved to another engine
                } else if (held || claim(pass.receiver.get(), listener)) {
                    held = pass.receiver;
                    add(listener, poll_once(*listener, pass, rows));
                } else {
                    return;  // queued behind the thread that polls its engine
                }
            }
            if (!held) return;
            listener = next_for(held.get());
        }
    }

    // The engine for this thread, or the listener waits for the thread that has it.
    bool claim(const Receiver* receiver, const ListenerPtr& listener) {
        std::lock_guard hold(lock_);
        auto [it, fresh] = waiting_.try_emplace(receiver);
        if (!fresh) it->second.push_back(listener);
        return fresh;
    }

    // The next listener waiting for the engine; none lets the engine go.
    ListenerPtr next_for(const Receiver* receiver) {
        std::lock_guard hold(lock_);
        auto it = waiting_.find(receiver);
        if (it->second.empty()) {
            waiting_.erase(it);
            return nullptr;
        }
        ListenerPtr next = std::move(it->second.front());
        it->second.pop_front();
        return next;
    }

    Pass prepare(Listener& listener) {
        Pass pass;
        if (listener.gone) {
            pass.kind = Pass::off;
            return pass;
        }
        {
            std::lock_guard hold(lock_);
            if (listener.applies_ahead > 0 && !listener.has_channel) {
                listener.rows_parked = true;
                pass.kind = Pass::parked;
                return pass;
            }
        }
        json::object v;
        {
            std::lock_guard lock(listener.state_lock);
            v = listener.view;
        }
        if (!v.empty()) {
            const double lo = v.at("lo").as_double(), hi = v.at("hi").as_double();
            pass.rate = v.at("rate").as_double();
            if (hi > lo) pass.receiver = broker_.receiver_for(lo, hi);
            std::snprintf(pass.request, sizeof pass.request, "SPECTRUM %s %.1f %.1f %d", listener.view_id.c_str(), lo,
                          hi, static_cast<int>(v.at("bins").as_double()));
        }
        if (!pass.receiver) {
            pass.kind = Pass::later;
            pass.at = listener.rows_next = clock::now() + std::chrono::milliseconds(500);
        }
        return pass;
    }

    // Polls once and sends the row when it changed; the time of the next poll.
    clock::time_point poll_once(Listener& listener, const Pass& pass, Batch& rows) {
        std::string answer;
        try {
            answer = poll(*pass.receiver, pass.request, 4);
        } catch (const std::exception&) {
            return listener.rows_next = clock::now() + std::chrono::seconds(1);
        }
        if (answer.rfind("ERROR", 0) == 0) {
            if (!listener.rows_refused) {
                say("listener " + std::to_string(listener.l) + ": no waterfall: " + answer.substr(0, 200));
                listener.refuse("waterfall", "The waterfall is not available for this view.");
                listener.rows_refused = true;
            }
        } else if (auto row = spectrum_row(answer)) {
            if (row->row != listener.last_row || row->low != listener.last_low || row->high != listener.last_high) {
                if (auto frame = data_frame(data_row, static_cast<unsigned>(listener.l) & 0xffff,
                                            row->payload))
                    rows.add(std::move(*frame));
                listener.last_row = row->row;
                listener.last_low = row->low;
                listener.last_high = row->high;
            }
        }
        const auto period = pass.rate > 1 ? std::chrono::nanoseconds(static_cast<long long>(1e9 / pass.rate))
                                          : std::chrono::nanoseconds(1000000000);
        listener.rows_next += period;
        const auto now = clock::now();
        if (now > listener.rows_next + period) listener.rows_next = now;  // late: catch up, not a burst
        return listener.rows_next;
    }

    void spectrum_off(Listener& listener) {
        const std::string request = "SPECTRUM OFF " + listener.view_id;
        for (const auto& receiver : broker_.all_receivers()) {
            try {
                receiver->ask(request, 2);
            } catch (const std::exception&) {
            }
        }
    }

    // Few: a poll mostly waits for its engine, and one thread polls an engine at a time.
    static constexpr int threads = 4;
    Broker& broker_;
    std::mutex lock_;
    std::condition_variable idle_, timed_;
    bool timer_ = false;
    bool stopping_ = false;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
    std::uint64_t order_ = 0;
    // Engines being polled, with the listeners that came due for them meanwhile.
    std::map<const Receiver*, std::deque<ListenerPtr>> waiting_;
    std::vector<std::jthread> workers_;  // last: joined before the queue goes
};

std::shared_ptr<RowScheduler> Broker::new_row_scheduler(Broker& broker) { return std::make_shared<RowScheduler>(broker); }

void Broker::stop_rows() { rows_->stop(); }

void Listener::start_rows() {
    rows_next = clock::now();
    broker.rows_->add(shared_from_this(), rows_next);
}

void Listener::resume_rows() {
    if (rows_started) broker.rows_->resume(shared_from_this());
}

}  // namespace vellix::broker

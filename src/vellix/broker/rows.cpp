// The listeners' waterfalls: a few threads poll the engines' spectra for every listener at
// its view's row rate, taking the listeners from one queue ordered by time. An engine
// answers one request at a time, so the thread that polls an engine also takes the
// listeners that come due for it meanwhile, and the other threads serve other engines.
// Polls fall due on a grid of a few milliseconds, so that the listeners of one engine
// come due together and go to it a few connections at once: the engine then answers
// them one after another without waiting for each, and the poller waits once for all.
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>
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

// Requests in flight on one engine at once: below its listen backlog, so that no connect waits.
constexpr std::size_t in_flight = 3;
// How far a poll may wait for its listener's neighbours on the engine.
constexpr auto grid = std::chrono::milliseconds(20);

// The grid point at or after `at`.
clock::time_point on_grid(clock::time_point at) {
    const auto step = std::chrono::duration_cast<clock::duration>(grid);
    const auto over = at.time_since_epoch() % step;
    return over == clock::duration::zero() ? at : at + (step - over);
}

// Waterfall polls of one engine, sent together once it is their turn behind any channel
// change. The engine answers in the order they were sent, so the last answer is awaited
// first; an empty optional is a request that failed.
std::vector<std::optional<std::string>> poll(Receiver& receiver, const std::vector<const char*>& requests,
                                             double seconds) {
    receiver.lock.lock_poll();
    struct Release {
        EngineTurn& turn;
        ~Release() { turn.unlock(); }
    } release{receiver.lock};
    std::vector<int> connections;
    for (const char* request : requests) {
        try {
            connections.push_back(platform::os::send_receiver_request(receiver.socket, request));
        } catch (const std::exception&) {
            connections.push_back(-1);
        }
    }
    std::vector<std::optional<std::string>> answers(requests.size());
    for (std::size_t i = connections.size(); i-- > 0;) {
        if (connections[i] < 0) continue;
        try {
            answers[i] = platform::os::receiver_answer(connections[i], seconds);
        } catch (const std::exception&) {
        }
    }
    return answers;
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

    // `engine`: the one its last poll went to, if any.
    void add(ListenerPtr listener, clock::time_point at, const Receiver* engine = nullptr) {
        std::lock_guard hold(lock_);
        push(std::move(listener), at, engine);
    }

    void resume(const ListenerPtr& listener) {
        std::lock_guard hold(lock_);
        if (!listener->rows_parked) return;
        listener->rows_parked = false;
        push(listener, clock::now(), nullptr);
    }

private:
    struct Due {
        ListenerPtr listener;
        const Receiver* engine;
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
    void push(ListenerPtr listener, clock::time_point at, const Receiver* engine) {
        at = on_grid(at);
        const bool first = queue_.empty() || at < queue_.begin()->first;
        queue_.emplace(at, Due{std::move(listener), engine});  // after those due at the same time
        if (!timer_) idle_.notify_one();
        else if (first) timed_.notify_one();
    }

    // The next listener due; none once stopped.
    ListenerPtr take() {
        std::unique_lock hold(lock_);
        while (!stopping_) {
            if (!queue_.empty() && queue_.begin()->first <= clock::now()) {
                ListenerPtr listener = std::move(queue_.begin()->second.listener);
                queue_.erase(queue_.begin());
                if (!queue_.empty() && !timer_) idle_.notify_one();
                return listener;
            }
            if (timer_ || queue_.empty()) {
                idle_.wait(hold);
                continue;
            }
            timer_ = true;
            timed_.wait_until(hold, queue_.begin()->first);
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

    struct Poll {
        ListenerPtr listener;
        Pass pass;
    };

    void serve(ListenerPtr first) {
        ReceiverPtr held;  // the engine this thread polls
        Batch rows{broker_, {}, 0};
        std::vector<ListenerPtr> group{std::move(first)};
        while (!group.empty()) {
            std::vector<Poll> polls;
            for (std::size_t i = 0; i < group.size(); ++i) {
                ListenerPtr& listener = group[i];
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
                        polls.push_back({std::move(listener), std::move(pass)});
                    } else {
                        return;  // queued behind the thread that polls its engine
                    }
                }
                // Its neighbours on the engine that are due go with it.
                if (i + 1 == group.size() && held && polls.size() < in_flight)
                    for (auto& more : due_for(held.get(), in_flight - polls.size())) group.push_back(std::move(more));
            }
            if (!polls.empty()) poll_all(polls, rows);
            if (!held) return;
            group = next_for(held.get());
        }
    }

    // Polls the listeners of one engine together and queues each for its next poll.
    void poll_all(std::vector<Poll>& polls, Batch& rows) {
        std::vector<const char*> requests;
        for (const Poll& p : polls) requests.push_back(p.pass.request);
        auto answers = poll(*polls.front().pass.receiver, requests, 4);
        for (std::size_t i = 0; i < polls.size(); ++i)
            add(polls[i].listener, answered(*polls[i].listener, polls[i].pass, answers[i], rows),
                polls[i].pass.receiver.get());
    }

    // Takes out of the queue the listeners due now whose last poll went to this engine.
    std::vector<ListenerPtr> due_for(const Receiver* engine, std::size_t most) {
        std::lock_guard hold(lock_);
        std::vector<ListenerPtr> found;
        const auto now = clock::now();
        for (auto it = queue_.begin(); it != queue_.end() && it->first <= now && found.size() < most;) {
            if (it->second.engine == engine) {
                found.push_back(std::move(it->second.listener));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }

    // The engine for this thread, or the listener waits for the thread that has it.
    bool claim(const Receiver* receiver, const ListenerPtr& listener) {
        std::lock_guard hold(lock_);
        auto [it, fresh] = waiting_.try_emplace(receiver);
        if (!fresh) it->second.push_back(listener);
        return fresh;
    }

    // The next listeners waiting for the engine; none lets the engine go.
    std::vector<ListenerPtr> next_for(const Receiver* receiver) {
        std::lock_guard hold(lock_);
        auto it = waiting_.find(receiver);
        std::vector<ListenerPtr> next;
        while (!it->second.empty() && next.size() < in_flight) {
            next.push_back(std::move(it->second.front()));
            it->second.pop_front();
        }
        if (next.empty()) waiting_.erase(it);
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

    // Sends the row of a poll's answer when it changed; the time of the next poll.
    clock::time_point answered(Listener& listener, const Pass& pass, const std::optional<std::string>& reply,
                               Batch& rows) {
        if (!reply) return listener.rows_next = clock::now() + std::chrono::seconds(1);
        const std::string& answer = *reply;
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
    std::multimap<clock::time_point, Due> queue_;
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

// One web listener in the broker: its task queue and its audio channel on the engine that
// covers what it wants.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <functional>
#include <memory>
#include <utility>

#include "engine/core/listening_mode.hpp"
#include "platform/local_socket.hpp"
#include "platform/thread.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/receivers.hpp"
#include "vellix/common/text.hpp"

namespace vellix::broker {

namespace {

bool starts(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string base36(std::uint64_t n) {
    std::string out;
    do {
        out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
        n /= 36;
    } while (n);
    return out;
}

}  // namespace

// The listeners' tasks run on a few threads instead of one each: a listener's channel
// changes are rare and mostly wait for an engine, and a thread per listener grew the
// broker with every listener. A listener is in the queue at most once; its tasks run one
// at a time and in order, and one task at a time per turn, so that a listener with many
// tasks does not hold a thread while others wait.
class ListenerPool {
public:
    ListenerPool() {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    }

    // Joins the threads once their tasks at hand are done; what is queued then is left.
    void stop() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        workers_.clear();
    }

    void schedule(ListenerPtr listener) {
        {
            std::lock_guard hold(lock_);
            ready_.push_back(std::move(listener));
        }
        wake_.notify_one();
    }

private:
    // Enough that a burst of listeners keeps every engine's channel requests pipelined.
    static constexpr int threads = 16;

    void run() {
        platform::name_this_thread("listeners");
        for (;;) {
            ListenerPtr listener;
            {
                std::unique_lock hold(lock_);
                wake_.wait(hold, [&] { return stopping_ || !ready_.empty(); });
                if (stopping_) return;
                listener = std::move(ready_.front());
                ready_.pop_front();
            }
            turn(listener);
        }
    }

    void turn(const ListenerPtr& listener) {
        std::function<void()> task;
        {
            std::lock_guard hold(listener->queue_lock);
            task = std::move(listener->queue.front());
            listener->queue.pop_front();
            if (!task) {
                listener->ended = true;
                listener->queue.clear();
                listener->scheduled = false;
                return;
            }
        }
        try {
            task();
        } catch (const std::exception& fault) {
            say("listener " + std::to_string(listener->l) + ": " + fault.what());
        }
        bool more;
        {
            std::lock_guard hold(listener->queue_lock);
            more = !listener->queue.empty();
            listener->scheduled = more;
        }
        if (more) schedule(listener);
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<ListenerPtr> ready_;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;  // last: joined before the queue goes
};

std::shared_ptr<ListenerPool> Broker::new_listener_pool() { return std::make_shared<ListenerPool>(); }

void Broker::stop_listener_pool() { listener_pool_->stop(); }

struct ChannelRequests::Pending {
    std::string request;
    double seconds = 0;
    std::string answer;
    std::exception_ptr error;
    bool done = false;
    std::condition_variable ready;  // its own, so that each answer wakes only its asker
};

std::string ChannelRequests::ask(EngineTurn& turn, const std::string& socket, const std::string& request,
                                 double seconds) {
    auto mine = std::make_shared<Pending>();
    mine->request = request;
    mine->seconds = seconds;
    std::unique_lock hold(mutex_);
    if (std::chrono::steady_clock::now() < quiet_until_) throw std::runtime_error(unanswered);
    waiting_.push_back(mine);
    if (sending_) {
        mine->ready.wait(hold, [&] { return mine->done; });
    } else {
        // This asker sends what is waiting, its own request among it, until nothing is left.
        sending_ = true;
        hold.unlock();
        std::lock_guard engine(turn);
        for (;;) {
            hold.lock();
            auto batch = std::exchange(waiting_, {});
            if (batch.empty()) {
                sending_ = false;
                break;
            }
            hold.unlock();
            send_all(socket, std::move(batch));
        }
    }
    if (mine->error) std::rethrow_exception(mine->error);
    return mine->answer;
}

bool ChannelRequests::quiet() {
    std::lock_guard hold(mutex_);
    return std::chrono::steady_clock::now() < quiet_until_;
}

void ChannelRequests::send_all(const std::string& socket, std::deque<std::shared_ptr<Pending>> batch) {
    auto finish = [&](Pending& p, std::string answer, std::exception_ptr error) {
        {
            std::lock_guard hold(mutex_);
            p.answer = std::move(answer);
            p.error = error;
            p.done = true;
        }
        p.ready.notify_one();
    };
    std::deque<std::pair<std::shared_ptr<Pending>, int>> open;
    while (!batch.empty() || !open.empty()) {
        if (quiet()) {
            // It let a request go unanswered: the rest of the burst fails now instead of
            // each waiting its own time, which would hold every asker for long.
            for (auto& [p, connection] : open) {
                ::close(connection);
                finish(*p, {}, std::make_exception_ptr(std::runtime_error(unanswered)));
            }
            open.clear();
            for (auto& p : batch) finish(*p, {}, std::make_exception_ptr(std::runtime_error(unanswered)));
            batch.clear();
            break;
        }
        if (!batch.empty() && open.size() < window) {
            auto p = std::move(batch.front());
            batch.pop_front();
            try {
                open.emplace_back(p, platform::os::send_receiver_request(socket, p->request));
            } catch (...) {
                finish(*p, {}, std::current_exception());
            }
            continue;
        }
        auto [p, connection] = std::move(open.front());
        open.pop_front();
        const auto asked = std::chrono::steady_clock::now();
        try {
            finish(*p, platform::os::receiver_answer(connection, p->seconds), nullptr);
        } catch (...) {
            // Its whole time went by: the engine does not answer (stopped, hung).
            if (std::chrono::steady_clock::now() - asked >= std::chrono::duration<double>(0.9 * p->seconds)) {
                std::lock_guard hold(mutex_);
                quiet_until_ = std::chrono::steady_clock::now() + quiet_time;
            }
            finish(*p, {}, std::current_exception());
        }
    }
}

ChannelPlan channel_plan(double f, const std::string& mode, double bw, double low) {
    ChannelPlan p;
    p.channel = listening_channel(listening_mode(mode).value_or(ListeningMode::LSB), f, bw, low);
    p.modulation = modulation_name(p.channel.modulation);
    p.frequency = p.channel.frequency;
    p.bandwidth = p.channel.bandwidth;
    p.low_cut = p.channel.low_cut;
    std::tie(p.pass_lo, p.pass_hi) = audio_passband(p.channel);
    p.rate = listener_audio_rate(mode);
    return p;
}

std::string channel_specification(const std::string& id, const ChannelPlan& plan, const std::string& socket) {
    AudioChannel c = plan.channel;
    c.id = id;
    c.audio_rate = plan.rate;
    c.gain = 10;
    c.socket = socket;
    return audio_channel_specification(c);
}

Listener::Listener(Broker& owner, int number)
    : broker(owner),
      l(number),
      channel_id("qv" + std::to_string(number) + "-" + owner.lifetime + base36(owner.next_serial_++)),
      view_id("qvv" + channel_id.substr(2)) {}

std::string Listener::socket_path() const { return broker.paths.audio + "/" + channel_id + ".sock"; }

void Listener::post(std::function<void()> task) {
    bool first;
    {
        std::lock_guard lock(queue_lock);
        if (ended) return;
        queue.push_back(std::move(task));
        first = !scheduled;
        scheduled = true;
    }
    if (first) broker.listener_pool_->schedule(shared_from_this());
}

void Listener::made_channel(const ReceiverPtr& receiver) {
    ++receiver->ours;
    channel_receiver = receiver;
    has_channel = true;
    channel_made_ = steady_now();
    channel_on_ = receiver.get();
}

void Listener::repair(double asked) {
    post([self = shared_from_this(), asked] {
        {
            std::lock_guard apply_guard(self->apply_lock);
            // A channel made since the engine was asked is not the one it missed.
            if (!self->channel_receiver || self->channel_made_ >= asked) return;
            say("listener " + std::to_string(self->l) + ": its channel is gone from the receiver; making it again");
            self->drop_channel();
        }
        self->post_apply(true);
    });
}

std::vector<ListenerPtr> Broker::all_listeners() {
    std::vector<ListenerPtr> out;
    std::lock_guard lock(listeners_lock);
    for (const auto& [l, listener] : listeners) out.push_back(listener);
    return out;
}

void Broker::look_after_listeners(const std::vector<ReceiverPtr>& now, bool changed) {
    for (const ListenerPtr& listener : all_listeners()) {
        if (listener->gone) continue;
        const Receiver* on = listener->channel_on();
        if (!on) {
            const auto unserved = listener->unserved();
            if (unserved == Listener::soon || (changed && unserved == Listener::until_change)) listener->post_apply(true);
            continue;
        }
        auto it = std::find_if(now.begin(), now.end(), [&](const ReceiverPtr& r) { return r.get() == on; });
        if (it == now.end()) {
            listener->repair(std::numeric_limits<double>::infinity());  // its receiver went
            continue;
        }
        const Receiver& r = **it;
        if (listener->channel_made() < r.listed_at &&
            std::find(r.listed.begin(), r.listed.end(), listener->channel_id) == r.listed.end())
            listener->repair(r.listed_at);
    }
}

void Listener::post_apply(bool retry) {
    if (!retry) retry_only_ = false;  // the listener's own request is answered in full
    if (apply_queued.exchange(true)) return;
    retry_only_ = retry;
    ++applies_ahead;
    post([self = shared_from_this()] {
        self->apply_queued = false;
        struct Done {
            Listener& listener;
            ~Done() {
                if (--listener.applies_ahead == 0) listener.resume_rows();
            }
        } done{*self};
        self->apply();
    });
}

void Listener::refuse(const std::string& why, const std::string& text) {
    broker.send_text({{"t", "refused"}, {"why", why}, {"text", text}, {"l", l}});
}

void Listener::say_no(bool retry, const std::string& why, const std::string& text) {
    const std::string refusal = why + "\n" + text;
    if (retry && refusal == last_refusal_) return;
    last_refusal_ = refusal;
    refuse(why, text);
}

void Listener::drop_channel() {
    if (capture_stream) {
        broker.stop_capture(capture_stream);
        capture_stream.reset();
    }
    if (channel_receiver) {
        try {
            channel_receiver->ask("REMOVE " + channel_id, 4);
        } catch (const std::exception&) {
        }
        --channel_receiver->ours;
        channel_receiver.reset();
        has_channel = false;
        channel_on_ = nullptr;
    }
    if (audio_fd >= 0) {
        platform::os::close_socket(audio_fd);
        audio_fd = -1;
        ::unlink(socket_path().c_str());
    }
}

namespace {

// The engine's refusal of one more listener channel: "At most 24 web listener channels per SDR".
bool no_room(const std::string& answer, int& limit) {
    const std::size_t at = answer.find("At most ");
    if (at == std::string::npos || answer.find(" web listener channels", at) == std::string::npos) return false;
    limit = std::atoi(answer.c_str() + at + 8);
    return true;
}

int room(const Receiver& r) { return r.channel_limit - r.others - r.ours; }

}  // namespace

void Listener::apply() {
    std::lock_guard apply_guard(apply_lock);
    const bool retry = retry_only_.exchange(false);
    json::object wanted;
    bool on;
    std::string codec_now;
    {
        std::lock_guard lock(state_lock);
        wanted = tune;
        on = listening;
        codec_now = codec;
    }
    if (wanted.empty() || gone) return;
    timing("broker-apply", l);
    const double f = wanted.at("f").as_double();
    const std::string mode(wanted.at("mode").as_string());
    const double bw = wanted.at("bw").as_double();
    const double low = wanted.at("low").as_double();
    const ChannelPlan plan = channel_plan(f, mode, bw, low);

    // The receivers that cover the passband, in discovery's order; the one that holds the
    // channel first, so that a retune stays a SET.
    std::vector<ReceiverPtr> covering;
    for (const auto& r : broker.all_receivers())
        if (plan.pass_lo >= r->lo.load() && plan.pass_hi <= r->hi.load()) covering.push_back(r);
    std::stable_partition(covering.begin(), covering.end(), [&](const ReceiverPtr& r) { return r == channel_receiver; });
    if (covering.empty()) {
        drop_channel();
        char text[96];
        std::snprintf(text, sizeof text, "No receiver covers %.4f MHz right now.", f / 1e6);
        unserved_ = until_change;
        say_no(retry, "coverage", text);
        return;
    }
    const ReceiverPtr receiver = covering.front();
    if (plan.modulation == "FM" && !receiver->fm) {
        drop_channel();
        if (receiver->fm_known) {
            unserved_ = until_change;
            say_no(retry, "mode", "FM is not available on this receiver.");
        } else {
            unserved_ = soon;
            say_no(retry, "receiver", "The station's receiver is not ready yet. Try again in a moment.");
        }
        return;
    }
    auto tell_state = [&] {
        last_refusal_.clear();
        broker.send_text({{"t", "state"},
                   {"f", wanted.at("f")},
                   {"mode", wanted.at("mode")},
                   {"bw", wanted.at("bw")},
                   {"low", wanted.at("low")},
                   {"listening", on},
                   {"rate", plan.rate},
                   {"l", l}});
        timing("broker-state", l);
    };
    // The listener's own request is answered at once; a retry says so only once it worked.
    if (!retry || !on) tell_state();
    if (!on) {
        drop_channel();
        unserved_ = served;
        return;
    }
    std::string answer;
    bool full = false, unreachable = false;
    try {
        const std::string spec = channel_specification(channel_id, plan, socket_path());
        if (channel_receiver == receiver && (!capture_stream || (capture_codec == codec_now && capture_rate == plan.rate))) {
            answer = receiver->ask("SET " + spec, 4);
            if (starts(answer, "OK")) {
                if (retry) tell_state();
                unserved_ = served;
                return;
            }
            say("listener " + std::to_string(l) + ": SET refused (" + answer.substr(0, 120) +
                "); making the channel again");
        }
        drop_channel();
        // A full engine is passed over for the next that covers the passband.
        for (const ReceiverPtr& r : covering) {
            if (plan.modulation == "FM" && !r->fm) continue;
            if (r != receiver && room(*r) <= 0) continue;
            audio_fd = platform::os::audio_server(socket_path());
            // Watched before the engine is asked, so that its connection is taken as it comes.
            capture_stream = broker.start_capture(l, audio_fd, codec_now, plan.rate,
                                           std::shared_ptr<const std::atomic<bool>>(shared_from_this(), &gone));
            capture_codec = codec_now;
            capture_rate = plan.rate;
            timing("broker-add", l);
            answer = r->ask("ADD " + spec, 4);
            timing("broker-added", l);
            if (starts(answer, "OK")) {
                made_channel(r);
                break;
            }
            drop_channel();
            int limit = 0;
            full = no_room(answer, limit);
            if (!full) break;
            if (limit > 0) r->channel_limit = limit;
        }
    } catch (const std::exception& fault) {
        answer = fault.what();
        full = false;
        unreachable = true;  // the engine is not there to ask: restarting, as a rule
        if (!channel_receiver) drop_channel();  // no channel was made: its socket goes
    }
    if (starts(answer, "OK")) {
        if (retry) tell_state();
        unserved_ = served;
        return;
    }
    const bool old_engine = answer.find("Unknown audio channel field") != std::string::npos;
    unserved_ = old_engine ? until_change : soon;
    // A retry that the engine still refuses has been logged already.
    if (!retry || last_refusal_.empty())
        say("listener " + std::to_string(l) + ": the receiver refused a channel: " + answer.substr(0, 200));
    if (full) {
        // Another frequency helps only where another receiver has room.
        bool elsewhere = false;
        for (const auto& r : broker.all_receivers())
            elsewhere = elsewhere || (room(*r) > 0 && std::find(covering.begin(), covering.end(), r) == covering.end());
        say_no(retry, "receiver",
               elsewhere ? "This receiver has no room for another listener just now. Try a frequency of another "
                           "band, or again in a little while."
                         : "The station's receivers have no room for another listener just now. Try again in a "
                           "little while.");
        return;
    }
    // The request is tried again by itself: a listener need do nothing while an engine
    // restarts, and is not promised that of one that keeps stopping.
    say_no(retry, "receiver",
           old_engine ? "This station's receiver software is too old to share audio."
           : unreachable && broker.engine_gone(receiver->socket)
               ? "The station's receiver has stopped and is not starting again. Try another frequency, or again later."
           : unreachable ? "The station's receiver is starting again. Your audio comes back by itself in a moment."
                         : "The receiver could not open a channel just now. Try another frequency, or again in a moment.");
}

}  // namespace vellix::broker

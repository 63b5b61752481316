// One web listener in the broker: its task queue and its audio channel on the engine that
// covers what it wants.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "platform/local_socket.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/text.hpp"

namespace vellix::broker {

namespace {

bool starts(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Listener workers are started here rather than on the link thread: a thread start can
// take milliseconds on a busy machine, and the link thread reads every listener's requests.
class Starter {
public:
    void launch(std::function<void()> body) {
        {
            std::lock_guard hold(lock_);
            waiting_.push_back(std::move(body));
            if (running_ < starters) {
                ++running_;
                std::thread([this] { run(); }).detach();
            }
        }
        ready_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> body;
            {
                std::unique_lock hold(lock_);
                ready_.wait(hold, [&] { return !waiting_.empty(); });
                body = std::move(waiting_.front());
                waiting_.pop_front();
            }
            std::thread(std::move(body)).detach();
        }
    }
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> waiting_;
    int running_ = 0;
    // Several, as a start mostly waits for the kernel and the scheduler.
    static constexpr int starters = 4;
};

Starter& starter() {
    static Starter* const one = new Starter;  // its thread outlives static destruction
    return *one;
}

}  // namespace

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
        if (!batch.empty() && open.size() < window) {
            auto p = std::move(batch.front());
            batch.pop_front();
            try {
                open.emplace_back(p, os::send_receiver_request(socket, p->request));
            } catch (...) {
                finish(*p, {}, std::current_exception());
            }
            continue;
        }
        auto [p, connection] = std::move(open.front());
        open.pop_front();
        try {
            finish(*p, os::receiver_answer(connection, p->seconds), nullptr);
        } catch (...) {
            finish(*p, {}, std::current_exception());
        }
    }
}

ChannelPlan channel_plan(double f, const std::string& mode, double bw, double low) {
    ChannelPlan p;
    if (mode == "CW") {
        p.modulation = "USB";
        p.frequency = f - 700;
        p.bandwidth = bw > 2000 ? 1700 : 700 + bw / 2;
        p.low_cut = bw > 2000 ? 0 : std::max(0.0, 700 - bw / 2);
        p.pass_lo = p.frequency + p.low_cut;
        p.pass_hi = p.frequency + p.bandwidth;
    } else if (mode == "FM-W") {
        p.modulation = "FM";
        p.frequency = f;
        p.bandwidth = 25000;
        p.pass_lo = f - 12500;
        p.pass_hi = f + 12500;
        p.rate = 48000;
    } else if (mode == "AM" || mode == "FM") {
        p.modulation = mode;
        p.frequency = f;
        if (mode == "AM") p.bandwidth = std::min(bw, 10000.0);
        else if (bw < 8000) p.bandwidth = 8000;
        else if (bw > 30000) p.bandwidth = std::min(bw, 200000.0);
        else p.bandwidth = std::min(bw, 10000.0);
        p.pass_lo = f - p.bandwidth / 2;
        p.pass_hi = f + p.bandwidth / 2;
    } else {
        p.modulation = mode == "USB" ? "USB" : "LSB";
        p.frequency = f;
        p.bandwidth = std::min(bw, 5000.0);
        p.low_cut = std::min(std::max(low, 0.0), p.bandwidth - 200);
        if (p.modulation == "USB") {
            p.pass_lo = f + p.low_cut;
            p.pass_hi = f + p.bandwidth;
        } else {
            p.pass_lo = f - p.bandwidth;
            p.pass_hi = f - p.low_cut;
        }
    }
    return p;
}

std::string channel_specification(const std::string& id, const ChannelPlan& plan, const std::string& socket) {
    char low_cut[64] = "";
    if (plan.low_cut > 0) std::snprintf(low_cut, sizeof low_cut, ",low-cut=%f", plan.low_cut);
    char spec[320];
    std::snprintf(spec, sizeof spec, "id=%s,frequency=%.1f,modulation=%s,bandwidth=%.0f,audio-rate=%d,audio-gain=10%s,socket=%s",
                  id.c_str(), plan.frequency, plan.modulation.c_str(), plan.bandwidth, plan.rate, low_cut,
                  socket.c_str());
    return spec;
}

std::string Listener::socket_path() const { return paths.audio + "/qv" + std::to_string(l) + ".sock"; }

void Listener::start() {
    starter().launch([self = shared_from_this()] {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(self->queue_lock);
                self->queue_ready.wait(lock, [&] { return !self->queue.empty(); });
                task = std::move(self->queue.front());
                self->queue.pop_front();
            }
            if (!task) return;
            try {
                task();
            } catch (const std::exception& fault) {
                say("listener " + std::to_string(self->l) + ": " + fault.what());
            }
        }
    });
}

void Listener::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_lock);
        queue.push_back(std::move(task));
    }
    queue_ready.notify_one();
}

void Listener::post_apply() {
    if (apply_queued.exchange(true)) return;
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

void Listener::retry_channel() {
    if (waiting_for_receiver && !gone) post_apply();
}

void Listener::refuse(const std::string& why, const std::string& text) {
    send_text({{"t", "refused"}, {"why", why}, {"text", text}, {"l", l}});
}

void Listener::drop_channel() {
    if (capture_stream) {
        stop_capture(capture_stream);
        capture_stream.reset();
    }
    if (channel_receiver) {
        try {
            channel_receiver->ask("REMOVE qv" + std::to_string(l), 4);
        } catch (const std::exception&) {
        }
        channel_receiver.reset();
        has_channel = false;
    }
    if (audio_fd >= 0) {
        os::close_socket(audio_fd);
        audio_fd = -1;
        ::unlink(socket_path().c_str());
    }
}

void Listener::apply() {
    std::lock_guard apply_guard(apply_lock);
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

    ReceiverPtr receiver = receiver_for(plan.pass_lo, plan.pass_hi);
    waiting_for_receiver = !receiver || (plan.modulation == "FM" && !receiver->fm && !receiver->fm_known);
    if (!receiver) {
        drop_channel();
        char text[96];
        std::snprintf(text, sizeof text, "No receiver covers %.4f MHz right now.", f / 1e6);
        refuse("coverage", text);
        return;
    }
    if (plan.modulation == "FM" && !receiver->fm) {
        drop_channel();
        if (receiver->fm_known) refuse("mode", "FM is not available on this receiver.");
        else refuse("receiver", "The station's receiver is not ready yet. Try again in a moment.");
        return;
    }
    send_text({{"t", "state"},
               {"f", wanted.at("f")},
               {"mode", wanted.at("mode")},
               {"bw", wanted.at("bw")},
               {"low", wanted.at("low")},
               {"listening", on},
               {"rate", plan.rate},
               {"l", l}});
    timing("broker-state", l);
    if (!on) {
        drop_channel();
        return;
    }
    const std::string id = "qv" + std::to_string(l);
    const std::string spec = channel_specification(id, plan, socket_path());
    std::string answer;
    try {
        if (channel_receiver == receiver && (!capture_stream || (capture_codec == codec_now && capture_rate == plan.rate))) {
            answer = receiver->ask("SET " + spec, 4);
            if (starts(answer, "OK")) return;
            say("listener " + std::to_string(l) + ": SET refused (" + answer.substr(0, 120) +
                "); making the channel again");
        }
        drop_channel();
        audio_fd = os::audio_server(socket_path());
        // Watched before the engine is asked, so that its connection is taken as it comes.
        capture_stream = start_capture(l, audio_fd, codec_now, plan.rate,
                                       std::shared_ptr<const std::atomic<bool>>(shared_from_this(), &gone));
        capture_codec = codec_now;
        capture_rate = plan.rate;
        timing("broker-add", l);
        answer = receiver->ask("ADD " + spec, 4);
        timing("broker-added", l);
        if (starts(answer, "OK")) {
            channel_receiver = receiver;
            has_channel = true;
        } else {
            drop_channel();
        }
    } catch (const std::exception& fault) {
        answer = fault.what();
        if (!channel_receiver) drop_channel();  // no channel was made: its socket goes
    }
    if (starts(answer, "OK")) return;
    say("listener " + std::to_string(l) + ": the receiver refused a channel: " + answer.substr(0, 200));
    refuse("receiver", answer.find("Unknown audio channel field") != std::string::npos
                           ? "This station's receiver software is too old to share audio."
                           : "The receiver could not open a channel just now. Try another frequency, or again in a moment.");
}

}  // namespace vellix::broker

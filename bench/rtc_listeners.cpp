// WebRTC listener peers of our rtc layer for the listener benchmark, which keeps each
// listener's WebSocket and passes the signalling through here. Lines in (JSON):
// {"id": N, "open": true} makes listener N's peer with the page's channels "vellix" and
// "rows" and offers; {"id": N, "t": "rtc", …} is the station's answer or candidate. Lines
// out: {"id": N, "rtc": {…}} for the station; "O N" when "vellix" opened, "C N" when it
// closed; "F N kind number bytes" per binary frame and "T N bytes" per text frame.
#include <boost/json.hpp>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/rtc.hpp"

namespace json = boost::json;

namespace {

std::mutex out_lock;

void out(const std::string& line) {
    std::lock_guard hold(out_lock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::unique_ptr<rtc::PeerConnection> make_peer(long id) {
    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    config.allowLoopback = true;
    auto pc = std::make_unique<rtc::PeerConnection>(config);
    pc->onLocalDescription([id](rtc::Description d) {
        out(json::serialize(json::object{{"id", id}, {"rtc", {{"t", "rtc"}, {"type", d.typeString()}, {"sdp", d.generateSdp()}}}}));
    });
    pc->onLocalCandidate([id](rtc::Candidate c) {
        out(json::serialize(json::object{{"id", id}, {"rtc", {{"t", "rtc"}, {"candidate", c.candidate()}, {"mid", c.mid()}}}}));
    });
    const std::string ids = std::to_string(id);
    auto frames = [ids](rtc::message_variant m) {
        if (const auto* b = std::get_if<rtc::binary>(&m)) {
            unsigned number = 0;
            if (b->size() >= 5)
                for (int i = 4; i >= 1; --i) number = number << 8 | std::to_integer<unsigned>((*b)[i]);
            out("F " + ids + " " + std::to_string(b->empty() ? 0 : std::to_integer<int>((*b)[0])) + " " +
                std::to_string(number) + " " + std::to_string(b->size()));
        } else {
            out("T " + ids + " " + std::to_string(std::get<std::string>(m).size()));
        }
    };
    auto control = pc->createDataChannel("vellix");
    control->onOpen([ids] { out("O " + ids); });
    control->onClosed([ids] { out("C " + ids); });
    control->onMessage(frames);
    pc->createDataChannel("rows")->onMessage(frames);
    pc->setLocalDescription();
    return pc;
}

}  // namespace

int main() {
    rtc::InitLogger(rtc::LogLevel::Warning);
    std::map<long, std::unique_ptr<rtc::PeerConnection>> peers;
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            json::object m = json::parse(line).as_object();
            long id = static_cast<long>(m.at("id").to_number<double>());
            if (m.contains("open")) {
                peers[id] = make_peer(id);
                continue;
            }
            auto it = peers.find(id);
            if (it == peers.end()) continue;
            if (m.contains("sdp"))
                it->second->setRemoteDescription(
                    rtc::Description(std::string(m.at("sdp").as_string()), std::string(m.at("type").as_string())));
            else if (m.contains("candidate"))
                it->second->addRemoteCandidate(rtc::Candidate(std::string(m.at("candidate").as_string()),
                                                              std::string(m.at("mid").as_string())));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "rtc_listeners: %s\n", e.what());
        }
    }
    for (auto& [id, pc] : peers) pc->close();
}

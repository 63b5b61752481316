#include "gui/shell/discovery_notes.hpp"
#include "engine/core/backend_type.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>

std::optional<Device> listing_line(std::string line) {
    static const std::regex pattern("^[0-9]+: (.*?) serial=([^ ]+) available=([01]).*$");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) return std::nullopt;
    Device d{m[2].str(), m[1].str(), m[3].str() == "1",
             std::string(backend_name(BackendType::sdrplay))};
    std::size_t from = line.find(" available=");
    std::size_t at = line.find(" backend=", from);
    if (at != std::string::npos) {
        at += 9;
        d.backend = line.substr(at, line.find(' ', at) - at);
    }
    return d;
}

std::vector<DiscoveryNote> discovery_notes(const std::string& text) {
    std::vector<DiscoveryNote> notes;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        std::size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos) continue;
        std::string rest = line.substr(lead);
        if (!rest.starts_with("note: ") && !rest.starts_with("Note: ")) continue;
        rest = rest.substr(6);
        rest.erase(0, rest.find_first_not_of(' ') == std::string::npos
                          ? rest.size()
                          : rest.find_first_not_of(' '));
        if (rest.empty()) continue;
        DiscoveryNote note{"", rest};
        bool empty = false;
        for (const char* kind : {"RX-888", "SDRplay", "RTL-SDR"}) {
            std::string prefix = std::string(kind) + ":";
            if (rest.starts_with(prefix)) {
                std::string after = rest.substr(prefix.size());
                std::size_t first = after.find_first_not_of(' ');
                if (first == std::string::npos) {
                    empty = true;
                } else {
                    note = {kind, after.substr(first)};
                }
                break;
            }
        }
        if (empty) continue;
        if (std::none_of(notes.begin(), notes.end(),
                         [&](const DiscoveryNote& n) { return n.text == note.text; }))
            notes.push_back(note);
    }
    return notes;
}

bool in_use_note(const DiscoveryNote& note) {
    return note.device == "RX-888" &&
           note.text.find("is in use by another program") != std::string::npos;
}

std::vector<std::string> explanations(std::initializer_list<const std::string*> texts,
                                      bool skip_own_rx888) {
    std::vector<std::string> result;
    for (const std::string* text : texts)
        for (auto& note : discovery_notes(*text)) {
            if (skip_own_rx888 && in_use_note(note)) continue;
            if (std::find(result.begin(), result.end(), note.text) == result.end())
                result.push_back(note.text);
        }
    return result;
}

bool receiver_arrival(const std::string& product) {
    const std::string vendor = product.substr(0, product.find('/'));
    if (vendor.empty() || vendor.size() > 4 ||
        vendor.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const unsigned long id = std::strtoul(vendor.c_str(), nullptr, 16);
    return id == 0x04b4 || id == 0x1df7;
}

int restart_delay(int attempt) {
    static const int delays[] = {5, 15, 30, 60, 120};
    return delays[std::clamp(attempt, 1, 5) - 1];
}

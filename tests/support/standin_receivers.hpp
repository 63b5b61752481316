#pragma once
// A station's receivers on the SDRplay stand-in (fake_sdrplay.cpp) as the desktop program
// keeps them in its session: RSPdx receivers DX1, DX2, ... at 2 MS/s, one a band, and the
// stand-in's script that lists them streaming its tone.
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"

namespace testing_support {

inline std::string standin_script(std::size_t receivers) {
    std::string script;
    for (std::size_t i = 1; i <= receivers; ++i) script += "device hw=4 serial=DX" + std::to_string(i) + "\n";
    return script + "stream block=20000\n";
}

// The session's receivers become one for each of `bands` (its band list too); `library`
// is the stand-in's file.
inline void standin_receivers(launcher::SessionProfile& s, const std::vector<std::string>& bands,
                              const std::string& library) {
    s.receivers.clear();
    s.assignments.clear();
    std::string list;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        launcher::ReceiverProfile r;
        r.serial = "DX" + std::to_string(i + 1);
        r.model = "RSPdx";
        r.enabled = true;
        r.values = {{"backend", "sdrplay"}, {"api-library", library}, {"sample-rate", "2000000"}};
        s.receivers.push_back(r);
        s.assignments[bands[i]] = r.serial;
        list += (i ? "," : "") + bands[i];
    }
    s.values["bands"] = list;
}

}  // namespace testing_support

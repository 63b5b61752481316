#pragma once
// Tests in one process share one service state and start from the defaults, saved into
// their own folder.
#include <boost/json.hpp>

#include <cstdlib>

#include "support/test_support.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix_test {

// Never destroyed (a session's carrier may still hold it as the process ends); the
// station teller's thread is ended before exit.
inline vellix::Service& service() {
    static vellix::Service* made = [] {
        auto* s = new vellix::Service;
        std::atexit([] { service().teller.stop(); });
        return s;
    }();
    return *made;
}

inline void fresh_settings(const testing_support::TempDir& dir) {
    service().settings.open((dir / "vellix.json").string(), vellix::validated(boost::json::object()));
}

}  // namespace vellix_test

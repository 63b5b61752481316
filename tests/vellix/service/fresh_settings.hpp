#pragma once
// Tests in one process start from the defaults, saved into their own folder.
#include <boost/json.hpp>

#include "support/test_support.hpp"
#include "vellix/service/settings.hpp"

namespace vellix_test {

inline void fresh_settings(const testing_support::TempDir& dir) {
    vellix::settings_path = (dir / "vellix.json").string();
    std::lock_guard hold(vellix::settings_lock);
    vellix::settings = vellix::validated(boost::json::object());
}

}  // namespace vellix_test

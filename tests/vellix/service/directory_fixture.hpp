#pragma once
// The stand-in directory and what the program tests read of the service's state.
#include <boost/json.hpp>

#include "fake_directory.hpp"
#include "program_fixture.hpp"

namespace vellix_test {

inline boost::json::object state_of(const Vellix& v) { return boost::json::parse(v.api("/api/state")).as_object(); }
inline boost::json::object status_of(const Vellix& v, const char* record) {
    return state_of(v).at("status").as_object().at(record).as_object();
}

}  // namespace vellix_test

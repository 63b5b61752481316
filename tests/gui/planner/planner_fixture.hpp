#pragma once
// Sessions for the planner tests, written the way the desktop program builds them.
#include <string>
#include <vector>

#include "gui/planner/planner.hpp"

namespace planner_test {

inline launcher::ReceiverProfile receiver(std::string serial, std::string model = "", launcher::Values values = {},
                                          bool enabled = true) {
    launcher::ReceiverProfile r;
    r.serial = std::move(serial);
    r.model = std::move(model);
    r.values = std::move(values);
    r.enabled = enabled;
    return r;
}

inline launcher::SessionProfile session(launcher::Values values, std::vector<launcher::ReceiverProfile> receivers,
                                        launcher::Values assignments = {}) {
    launcher::SessionProfile s;
    s.values = std::move(values);
    s.receivers = std::move(receivers);
    s.assignments = std::move(assignments);
    return s;
}

// The error plan_receivers throws; a default (issue none) one when it plans.
inline launcher::PlanError plan_error(const launcher::SessionProfile& s) {
    try {
        launcher::plan_receivers(s);
    } catch (const launcher::PlanError& e) {
        return e;
    }
    return launcher::PlanError(launcher::PlanIssue::none, "");
}

}  // namespace planner_test

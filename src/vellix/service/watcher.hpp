#pragma once
// The listener time limits: bans on listeners already in, the session length with its
// one-minute notice and cool-down, and the "Still listening?" question.
#include <stop_token>

namespace vellix {

class Service;

// Thread body: one round every five seconds until `stop`.
void watch_listeners(Service& service, std::stop_token stop);
// One round at the service clock's present time.
void watch_round(Service& service);
// After every round: what the allocator holds of a crowd that has gone goes back to the system.
void give_back_memory(Service& service);

}  // namespace vellix

#pragma once
// The listener time limits: bans on listeners already in, the session length with its
// one-minute notice and cool-down, and the "Still listening?" question.
namespace vellix {

// Thread body: one round every five seconds, for ever.
[[noreturn]] void watch_listeners();
// One round at the clock's present time (steady_now).
void watch_round();

}  // namespace vellix

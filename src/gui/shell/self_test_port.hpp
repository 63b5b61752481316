#pragma once
// What only the built-in self-tests and the window tests ask of the window's controllers:
// fixtures no user action makes (engines entered without a process, a broker's holdings,
// shorter listening). The product never calls it.
namespace frequency_gui {
class FrequencyChecker;
}

class SelfTestPort {
public:
    // Seconds the frequency check listens to each standard.
    static void listening_time(frequency_gui::FrequencyChecker& checker, double seconds);
};

#include "gui/shell/self_test_port.hpp"

#include "gui/support/frequency_checker.hpp"

void SelfTestPort::listening_time(frequency_gui::FrequencyChecker& checker, double seconds) {
    checker.listening_time_ = seconds;
}

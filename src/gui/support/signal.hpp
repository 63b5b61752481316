#pragma once
// A named signal between the window's controllers: the owner of some state emits it when
// that state has changed, and whoever shows or follows the state connects to it. Connected
// in the order the window is wired, run in that order, on the main loop.
#include <functional>
#include <utility>
#include <vector>

namespace support_gui {

template <class... Args>
class Signal {
  public:
    void connect(std::function<void(Args...)> slot) { slots_.push_back(std::move(slot)); }
    void emit(Args... args) const {
        for (const auto& slot : slots_) slot(args...);
    }
    void operator()(Args... args) const { emit(args...); }

  private:
    std::vector<std::function<void(Args...)>> slots_;
};

}  // namespace support_gui

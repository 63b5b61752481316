#pragma once
// The receiver-operation flag: set while a device listing, a start's profile writes, a
// retune, a live change, an audio request or a service action is under way, or while an
// error waits to be read; no other receiver operation starts meanwhile. The controller that
// sets or clears it says so through its own change, so the views refresh once.
namespace support_gui {

class Operation {
  public:
    bool busy() const { return busy_; }
    void set(bool busy) { busy_ = busy; }

  private:
    bool busy_ = false;
};

}  // namespace support_gui

#pragma once
// One window per home: two windows saving one session.conf would each replace the other's
// settings. The first copy holds a lock in the home's configuration folder (by its real
// path, so every start on the home meets it however HOME, the runtime folder or the display
// are set) and listens on a socket whose path it writes into the lock file; a later copy
// asks it to bring its window forward and ends.
#include <glib.h>

#include <functional>
#include <string>

class OneCopy {
  public:
    // Takes the home's lock when no other copy holds it.
    OneCopy();
    ~OneCopy();
    OneCopy(const OneCopy&) = delete;
    OneCopy& operator=(const OneCopy&) = delete;

    // False when another copy of the program has this home open. True also when no lock
    // could be made at all (no configuration folder): a copy is never kept from starting by
    // that.
    bool first() const { return !taken_elsewhere_; }
    // What a later copy's request got from the first.
    struct Answer {
        std::string said;     // the sentence to say
        std::string display;  // the display the first copy's window is on; "" when unknown
        bool brought_forward = false;
    };
    // For a later copy: asks the first to bring its window forward.
    Answer ask_first() const;
    // For the first copy: each later copy's request calls `present` on the main loop; the
    // answer names `display`, the one the window is on.
    void serve(std::function<void()> present, const std::string& display);

    // Where a first copy started in this environment listens.
    static std::string socket_path();

  private:
    std::string lock_path_, socket_path_, display_;
    int lock_ = -1;
    bool taken_elsewhere_ = false;
    int listening_ = -1;
    guint watch_ = 0;
    std::function<void()> present_;
};

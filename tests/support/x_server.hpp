#pragma once
// An X server of a test's own (Xvfb on a display it picks itself), and the top-level windows
// shown on it by their titles.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child.hpp"

namespace testing_support {

class XServer {
  public:
    XServer() {
        server_ = platform::Child::start({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        std::string number;
        char c;
        while (number.empty() || number.back() != '\n') {
            if (server_->read_some(&c, 1, 60000) != 1) throw std::runtime_error("Xvfb did not start");
            number += c;
        }
        name_ = ":" + number.substr(0, number.size() - 1);
        // Windows come and go between a look at the tree and a look at one of them.
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        x_ = XOpenDisplay(name_.c_str());
        if (!x_) throw std::runtime_error("cannot open " + name_);
    }
    ~XServer() {
        if (x_) XCloseDisplay(x_);
        server_->kill();
        server_->wait();
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& name() const { return name_; }
    // The mapped top-level windows titled `title`.
    std::vector<Window> shown(const std::string& title) {
        std::vector<Window> found;
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable && title_of(children[i]) == title)
                found.push_back(children[i]);
        }
        if (children) XFree(children);
        return found;
    }
    // Closes the window as a window manager's close button does.
    void close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, w, False, NoEventMask, &e);
        XFlush(x_);
    }

  private:
    std::string title_of(Window w) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(x_, w, XInternAtom(x_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(x_, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success &&
            data)
            title.assign(reinterpret_cast<char*>(data), items);
        if (data) XFree(data);
        return title;
    }

    std::unique_ptr<platform::Child> server_;
    std::string name_;
    Display* x_ = nullptr;
};

}  // namespace testing_support

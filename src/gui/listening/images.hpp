#pragma once
// The Live Images tab: weather-fax charts and SSTV pictures as cards in two views, the fax
// broadcast schedule beside them, and the charts under way in the status line. Pictures are
// opened in the desktop's viewer or moved to the XDG trash, and only when they are PNG files
// inside the picture folder.
#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace images_gui {

class ImagesTab {
  public:
    enum Kind { fax = 0, sstv = 1 };
    struct Picture {
        std::string path;
        std::string caption;
        GtkWidget* card = nullptr;
    };
    struct View {
        std::deque<Picture> queue;
        GtkWidget* flow = nullptr;
    };

    explicit ImagesTab(std::string folder);
    ~ImagesTab();
    ImagesTab(const ImagesTab&) = delete;
    ImagesTab& operator=(const ImagesTab&) = delete;

    void show(Kind kind);
    static std::string schedule(int minute, std::uint64_t count);
    void refresh_schedule();
    void status();
    std::string text() const;
    static std::string caption(const std::string& name);
    bool open(const std::string& path, GtkWidget* widget);
    void add(Kind kind, const std::string& path, std::string caption, bool newest);
    void scan();
    void note_log(const std::string& line, const std::string& receiver);
    bool trash(const std::string& path);
    std::size_t pictures() const { return views[fax].queue.size() + views[sstv].queue.size(); }
    // True for a PNG file directly inside the picture folder.
    bool inside(const std::string& path) const;

    static std::function<bool(const std::string&, GtkWidget*, std::string&)> opener;
    static std::function<bool(const std::string&, std::string&)> discard;

    GtkWidget* root = nullptr;
    std::function<void(const std::string&)> log;
    std::string folder;
    View views[2];
    std::map<std::string, std::string> receiving;
    GtkWidget* stack = nullptr;
    GtkWidget* status_label = nullptr;
    GtkWidget* schedule_label = nullptr;
    guint schedule_timer = 0;
    bool scanned = false;
};

}  // namespace images_gui

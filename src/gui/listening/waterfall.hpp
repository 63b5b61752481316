#pragma once
// The audio waterfall: a spectrum strip and a scrolling history of one live audio channel's
// neighbourhood, polled from the receiver's control socket with SPECTRUM requests, and the
// mouse and keyboard tuning on it. All state lives in one shared record, so a request still
// in flight keeps it alive after the widget is gone.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_channel.hpp"
#include "engine/receive/spectrum_monitor.hpp"

namespace listening_gui {

// The colour of a level above the floor in units of the range; ARGB with alpha 0xFF.
std::uint32_t color(double x);

class AudioWaterfall {
  public:
    using FrequencyHook = std::function<void(double)>;
    using TextHook = std::function<void(const std::string&)>;
    using PassbandHook = std::function<void(double, double)>;

    struct State : std::enable_shared_from_this<State> {
        GtkWidget* box = nullptr;
        GtkWidget* controls = nullptr;
        GtkWidget* area = nullptr;
        GtkWidget* span_combo = nullptr;
        GtkWidget* span_label = nullptr;
        GtkWidget* floor_spin = nullptr;
        GtkWidget* range_spin = nullptr;
        GtkWidget* auto_level = nullptr;
        AudioChannel channel;
        std::string socket;
        std::string last_error;
        std::string view_id;
        double capture_low = 1000, capture_high = 2000000000;
        double view_low = 0, view_high = 0;
        double step = 100;
        double floor = -100;
        double history_low = 0, history_high = 0;
        double press_x = 0, press_low = 0, press_high = 0, press_frequency = 0, drag_frequency = 0;
        double hover_x = -1;
        std::uint64_t frame_number = 0;
        double frame_low = 0, frame_high = 0;
        std::vector<float> latest;
        std::vector<std::uint32_t> pixels;
        std::uint32_t rows = 0;
        std::uint32_t head = 0;
        std::int64_t frame_time = 0;
        std::uint64_t generation = 0;
        std::uint64_t last_accepted = 0;
        std::uint64_t accepted = 0;
        guint timer = 0;
        bool stopped = false;
        bool live = false;
        bool running = false;
        bool in_flight = false;
        bool updating = false;
        bool pressing = false;
        bool moved = false;
        bool in_passband = false;
        FrequencyHook on_preview, on_tune;
        TextHook on_log;
        PassbandHook on_passband;
        int edge = 0;
        AudioChannel preview;
        int spectrum_height = 30;
        bool divider_drag = false;
        bool divider_hover = false;
        double divider_offset = 0;
        std::function<void(int)> layout_callback;
        std::function<void(double)> meter_callback;
        std::function<std::pair<double, double>()> band_view_callback;
        unsigned interval = 50;
        unsigned points = 512;

        static constexpr std::uint32_t history_rows = 2048;

        void poll();
        void accept(const SpectrumSnapshot& snapshot);
        double span() const;
        void draw(cairo_t* cr);
        // Paints as if the area were width x height pixels.
        void draw_into(cairo_t* cr, int width, int height);
        void press(double x, double y);
        void motion(double x, double y);
        void release(double x, double y);
        // Helpers of the gestures and the view.
        bool has_view() const { return view_low < view_high; }
        double plot_width() const;
        double frequency_at(double x) const;
        double x_of(double f) const;
        double divider_y() const;
        bool on_divider(double y) const;
        // Centres the view (width lowered to the capture); true when the edges changed.
        bool place(double centre, double width);
        void restart_timer();
        void redraw();
        // Forget every frame: a new channel, engine or point count starts a fresh picture.
        void reset_frames();
        // The click target: snapped to the step and held so the passband stays in the capture.
        double hold_in_capture(double target) const;
        void zoom(double x, double delta);
        // Sends "SPECTRUM OFF <view>" to the socket a request went to, once: the view does not
        // stay on the engine after the waterfall has gone.
        void release_view();
        std::string asked_socket;  // where the view was last asked for; empty: nowhere
    };

    AudioWaterfall(FrequencyHook preview, FrequencyHook tune, TextHook log, bool live,
                   PassbandHook passband = {});
    ~AudioWaterfall();
    AudioWaterfall(const AudioWaterfall&) = delete;
    AudioWaterfall& operator=(const AudioWaterfall&) = delete;

    GtkWidget* widget() const { return state_->box; }
    GtkWidget* controls() const { return state_->controls; }
    void stop();
    void set_spectrum_height(int height);
    int spectrum_height() const { return state_->spectrum_height; }
    void on_layout(std::function<void(int)> callback) {
        state_->layout_callback = std::move(callback);
    }
    void on_meter(std::function<void(double)> callback) {
        state_->meter_callback = std::move(callback);
    }
    void on_band_view(std::function<std::pair<double, double>()> callback) {
        state_->band_view_callback = std::move(callback);
    }
    void set_rate(double frames_per_second);
    void set_range_db(double db);
    void set_span_choices(const std::vector<std::pair<std::string, std::string>>& choices,
                          const std::string& active);
    void set_points(unsigned points);
    void span_into(GtkWidget* box);
    std::string span_choice() const;
    void configure(const AudioChannel& channel, const std::string& socket, double capture_low,
                   double capture_high, double step, bool running);
    void set_view(double centre, double width);
    // The shared state, for the self-tests and the console.
    const std::shared_ptr<State>& state() const { return state_; }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace listening_gui

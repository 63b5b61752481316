#pragma once
// One program-wide interface size factor on top of the toolkit's whole-number scale:
// style sheets have their pixel lengths rewritten, fixed size requests are scaled, and
// custom drawing scales its cairo context. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>

namespace ui_scale {

double factor();
// Clamped to 0.5 .. 2.5 (not finite: 1.0); false when it moved by less than 0.001.
bool set_factor(double factor);
// What the monitor's DPI asks for (text DPI of the desktop over 96, over the GDK scale).
double automatic(GtkWidget* widget);
// percent <= 0: automatic; else percent / 100 / GDK scale, clamped.
double resolve(int percent, GtkWidget* widget);
int automatic_percent(GtkWidget* widget);
std::string scale_css(const std::string& text, double factor);
void add_style(GdkScreen* screen, const std::string& text, unsigned priority);
// A negative side keeps its natural size.
void size_request(GtkWidget* widget, int width, int height);
std::pair<double, double> begin(GtkWidget* widget, cairo_t* context);
bool follow(GtkWindow* window, std::function<int()> percent, std::function<void()> apply);
void refresh();

}  // namespace ui_scale

// A refresh that sets a label to what it already shows leaves it alone; anything else is
// set as the toolkit sets it.
#include <gtest/gtest.h>

#include "gui/support/label_text.hpp"

namespace {

TEST(LabelText, OnlyADifferentTextOrALabelWithMarkupIsSetAgain) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* widget = gtk_label_new("Ready");
    g_object_ref_sink(widget);
    GtkLabel* label = GTK_LABEL(widget);
    int notified = 0;
    g_signal_connect(widget, "notify::label", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
                         ++*static_cast<int*>(d);
                     }),
                     &notified);
    support_gui::set_label_text(label, "Ready");
    EXPECT_EQ(notified, 0);
    support_gui::set_label_text(label, "Receiving");
    EXPECT_EQ(notified, 1);
    EXPECT_STREQ(gtk_label_get_text(label), "Receiving");
    // Bold text that reads the same becomes plain, as with the toolkit's own call.
    gtk_label_set_markup(label, "<b>Receiving</b>");
    support_gui::set_label_text(label, "Receiving");
    EXPECT_FALSE(gtk_label_get_use_markup(label));
    EXPECT_STREQ(gtk_label_get_label(label), "Receiving");
    support_gui::set_label_text(label, "");
    EXPECT_STREQ(gtk_label_get_text(label), "");
    g_object_unref(widget);
}

}  // namespace

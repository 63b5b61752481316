#pragma once
// Counting the size requests a layout makes of labels.
#include <gtk/gtk.h>

namespace testing_support {

// Labels asked for their size: the toolkit asks a label only when it has no answer kept
// from an earlier request, so this counts what a layout had to work out anew. `widths`
// counts the widths alone, which do not depend on where the label is placed.
struct LabelMeasures {
    using Size = void (*)(GtkWidget*, gint*, gint*);
    using ForSize = void (*)(GtkWidget*, gint, gint*, gint*);
    static inline int count = 0, widths = 0;
    static inline Size width = nullptr, height = nullptr;
    static inline ForSize height_for_width = nullptr;
    using Baseline = void (*)(GtkWidget*, gint, gint*, gint*, gint*, gint*);
    static inline Baseline baseline = nullptr;
    GtkWidgetClass* label = GTK_WIDGET_CLASS(g_type_class_ref(GTK_TYPE_LABEL));
    LabelMeasures() {
        count = widths = 0;
        width = label->get_preferred_width;
        height = label->get_preferred_height;
        height_for_width = label->get_preferred_height_for_width;
        baseline = label->get_preferred_height_and_baseline_for_width;
        label->get_preferred_width = [](GtkWidget* w, gint* a, gint* b) { ++count, ++widths, width(w, a, b); };
        label->get_preferred_height = [](GtkWidget* w, gint* a, gint* b) { ++count, height(w, a, b); };
        label->get_preferred_height_for_width = [](GtkWidget* w, gint s, gint* a, gint* b) {
            ++count, height_for_width(w, s, a, b);
        };
        label->get_preferred_height_and_baseline_for_width = [](GtkWidget* w, gint s, gint* a, gint* b, gint* c,
                                                                gint* d) { ++count, baseline(w, s, a, b, c, d); };
    }
    ~LabelMeasures() {
        label->get_preferred_width = width;
        label->get_preferred_height = height;
        label->get_preferred_height_for_width = height_for_width;
        label->get_preferred_height_and_baseline_for_width = baseline;
        g_type_class_unref(label);
    }
};

// `f` for each label in `w`'s tree.
template <typename F>
void for_each_label(GtkWidget* w, F&& f) {
    if (GTK_IS_LABEL(w)) f(w);
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = children; l; l = l->next) for_each_label(GTK_WIDGET(l->data), f);
        g_list_free(children);
    }
}

inline int labels_under(GtkWidget* w) {
    int n = 0;
    for_each_label(w, [&](GtkWidget*) { ++n; });
    return n;
}

}  // namespace testing_support

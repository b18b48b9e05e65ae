#pragma once
// Weak references on what a window with a webview is made of (the window, its view and the
// view's user content manager), counted as each piece is finalized: whether a closed window let
// them go. Header only: for the programs linked with GTK and WebKitGTK.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "context/app.hpp"

namespace zub::test {

struct WatchedWindows {
    std::atomic<int> watched{0};
    std::atomic<int> windows{0};
    std::atomic<int> views{0};
    std::atomic<int> managers{0};

    /// Whether every watched window, view and manager has been finalized.
    bool all_gone() const { return windows == watched && views == watched && managers == watched; }
};

inline void count_finalized(gpointer counter, GObject*) {
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

/// On the GTK thread: watches every top-level window whose page address starts with `prefix` and
/// that is not watched yet; answers how many windows it took on. `into` outlives the pieces.
inline int watch_windows_showing(std::string_view prefix, WatchedWindows& into) {
    int taken = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item != nullptr; item = item->next) {
        GObject* window = G_OBJECT(item->data);
        GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child) || g_object_get_data(window, "watched") != nullptr) continue;
        auto* view = WEBKIT_WEB_VIEW(child);
        const char* uri = webkit_web_view_get_uri(view);
        if (uri == nullptr || !std::string_view(uri).starts_with(prefix)) continue;
        g_object_set_data(window, "watched", window);
        g_object_weak_ref(window, count_finalized, &into.windows);
        g_object_weak_ref(G_OBJECT(view), count_finalized, &into.views);
        g_object_weak_ref(G_OBJECT(webkit_web_view_get_user_content_manager(view)), count_finalized, &into.managers);
        ++taken;
    }
    g_list_free(all);
    into.watched += taken;
    return taken;
}

/// From a thread other than GTK's: watch_windows_showing run on the GTK thread; -1 when the loop
/// did not run it within 10 s.
inline int watch_windows_from(App& app, const std::string& prefix, WatchedWindows& into) {
    auto answer = std::make_shared<std::promise<int>>();
    auto taken = answer->get_future();
    app.post_to_main([answer, prefix, &into] { answer->set_value(watch_windows_showing(prefix, into)); });
    if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -1;
    return taken.get();
}

}  // namespace zub::test

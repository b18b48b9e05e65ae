#pragma once
// The save dialog on the desktop: GTK's native file chooser (the desktop portal's dialog where
// one runs, GTK's own otherwise), shown on the main thread.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/file_dialog.hpp"

typedef struct _GtkWindow GtkWindow;

namespace zub::platform {

/// `post` runs work on the GTK main thread; `window_of` (called there) answers the shell's
/// window of a label, or null.
std::shared_ptr<FileDialog> make_gtk_file_dialog(std::function<void(std::function<void()>)> post,
                                                 std::function<GtkWindow*(std::string_view)> window_of);

}  // namespace zub::platform

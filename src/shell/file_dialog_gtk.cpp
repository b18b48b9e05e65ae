/*
 * Asks the user where to save with GTK's native chooser and hands the answer to a callback. save()
 * packs the request into a task for the post function; that task finds the owner window and runs
 * show(), which puts up the dialog and returns at once. The answer comes later through
 * on_response, which reads the choice, frees the dialog and then calls back. A heap-allocated
 * Pending carries the callback from show() to the response.
 */
#include "shell/file_dialog_gtk.hpp"

#include <gtk/gtk.h>

#include <string>
#include <utility>

namespace zub::platform {
namespace {

// What the response handler needs: the caller's callback, freed with the dialog.
struct Pending {
    std::function<void(SaveAnswer)> done;
};

// Any response but accept, closing the dialog included, counts as cancelled; no_answer is kept for
// an accept that gives no usable path.
SaveAnswer answer_of(GtkNativeDialog* dialog, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return SaveAnswer{SaveAnswer::Kind::cancelled, {}};
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file == nullptr) return SaveAnswer{SaveAnswer::Kind::no_answer, {}};
    // A place that is not a local file (a network location) has no path: no answer.
    char* path = g_file_get_path(file);
    // The path is a separate allocation, so the file can go before the path is looked at.
    g_object_unref(file);
    if (path == nullptr) return SaveAnswer{SaveAnswer::Kind::no_answer, {}};
    SaveAnswer answer{SaveAnswer::Kind::chosen, std::filesystem::path(path)};
    g_free(path);
    return answer;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // The choice is read while the dialog still exists; the destroy below would take it away.
    SaveAnswer answer = answer_of(dialog, response);
    // Moved out so that the callback runs last, with nothing left to free if it opens another
    // dialog.
    auto done = std::move(pending->done);
    delete pending;
    gtk_native_dialog_destroy(dialog);
    // Destroying a native dialog does not drop the creator's reference; this does.
    g_object_unref(dialog);
    if (done) done(std::move(answer));
}

// On the main thread.
void show(const SaveRequest& request, std::function<void(SaveAnswer)> done, GtkWindow* owner) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, owner, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (dialog == nullptr) {
        done(SaveAnswer{SaveAnswer::Kind::no_answer, {}});
        return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    if (request.filter) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter->label.c_str());
        // The extension comes without its dot: "png" gives the pattern "*.png".
        gtk_file_filter_add_pattern(filter, ("*." + request.filter->extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), owner != nullptr ? TRUE : FALSE);
    // From here the response handler owns the Pending and deletes it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkFileDialog final : public FileDialog {
public:
    GtkFileDialog(std::function<void(std::function<void()>)> post,
                  std::function<GtkWindow*(std::string_view)> window_of)
        : post_(std::move(post)), window_of_(std::move(window_of)) {}

    void save(SaveRequest request, std::function<void(SaveAnswer)> done) override {
        // A copy for the task, which then does not need this object to be alive when it runs.
        auto window_of = window_of_;
        post_([request = std::move(request), done = std::move(done), window_of]() mutable {
            GtkWindow* owner = request.owner && window_of ? window_of(*request.owner) : nullptr;
            show(request, std::move(done), owner);
        });
    }

private:
    std::function<void(std::function<void()>)> post_;
    std::function<GtkWindow*(std::string_view)> window_of_;
};

}  // namespace

std::shared_ptr<FileDialog> make_gtk_file_dialog(std::function<void(std::function<void()>)> post,
                                                 std::function<GtkWindow*(std::string_view)> window_of) {
    return std::make_shared<GtkFileDialog>(std::move(post), std::move(window_of));
}

}  // namespace zub::platform

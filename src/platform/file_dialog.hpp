#pragma once
// The system's save dialog: the user picks where a file goes. The dialog runs on the main
// thread; callers on any thread hand it a request and hear back once through a callback.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zub::platform {

/// One file-type filter: its label and its only extension (without the dot).
struct FileFilter {
    std::string label;
    std::string extension;
    bool operator==(const FileFilter&) const = default;
};

struct SaveRequest {
    std::string suggested_name;
    std::optional<FileFilter> filter;
    /// The label of the window that owns the dialog; none, or a window that does not exist: no owner.
    std::optional<std::string> owner;
    bool operator==(const SaveRequest&) const = default;
};

struct SaveAnswer {
    enum class Kind {
        chosen,     ///< the user chose a local file path (`path`)
        cancelled,  ///< the user closed the dialog without choosing
        no_answer,  ///< the dialog could not be shown, ended without an answer, or chose a non-local place
    };
    Kind kind = Kind::no_answer;
    std::filesystem::path path;
};

class FileDialog {
public:
    virtual ~FileDialog() = default;
    /// Shows the save dialog for `request` and calls `done` once with the user's answer (on the
    /// main thread, or inline when the dialog cannot be shown). Any thread; never blocks. A
    /// `done` that is dropped without a call means no answer.
    virtual void save(SaveRequest request, std::function<void(SaveAnswer)> done) = 0;
};

/// A dialog that is never shown: every request ends without an answer (no desktop).
std::shared_ptr<FileDialog> make_headless_file_dialog();

}  // namespace zub::platform

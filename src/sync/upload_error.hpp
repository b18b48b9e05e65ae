#pragma once
// The meeting upload error of the synchronisation.
#include <string>
#include <variant>

namespace zub {

/// The meeting upload error of the synchronisation.
struct UploadError {
    struct Text {
        std::string text;
    };
    struct Deleted {};
    struct AlreadyCopied {
        std::string copy_id;
    };
    std::variant<Text, Deleted, AlreadyCopied> kind;

    /// The upload error's log text.
    std::string log_text() const;
};

}  // namespace zub

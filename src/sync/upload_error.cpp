/*
 * Gives each kind of upload error its log text; the visitor has no catch-all, so an alternative
 * added to the variant does not compile until it gets a lambda here.
 */
#include "sync/upload_error.hpp"

#include <fmt/format.h>

#include "lib/overloaded.hpp"

namespace zub {
std::string UploadError::log_text() const {
    return std::visit(Overloaded{
                          [](const UploadError::Text& t) { return t.text; },
                          [](const UploadError::Deleted&) { return std::string("a reunião foi apagada"); },
                          [](const UploadError::AlreadyCopied& c) {
                              return fmt::format("já existe a cópia {} desta reunião", c.copy_id);
                          },
                      },
                      kind);
}

}  // namespace zub

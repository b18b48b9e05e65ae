/*
 * Answers a save request at once, on the caller's thread, with no_answer and an empty path; an
 * empty callback is skipped.
 */
#include "platform/file_dialog.hpp"

namespace zub::platform {
namespace {

class HeadlessFileDialog final : public FileDialog {
public:
    void save(SaveRequest, std::function<void(SaveAnswer)> done) override {
        if (done) done(SaveAnswer{SaveAnswer::Kind::no_answer, {}});
    }
};

}  // namespace

std::shared_ptr<FileDialog> make_headless_file_dialog() {
    return std::make_shared<HeadlessFileDialog>();
}

}  // namespace zub::platform

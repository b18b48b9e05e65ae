/*
 * Each save records its request, takes the front entry of the script and answers through its
 * callback on the calling thread, or parks that callback until answer_held runs it. Callbacks run
 * after the mutex is released, so they may use the dialog again.
 */
#include "support/scripted_file_dialog.hpp"

namespace zub::platform {

void ScriptedFileDialog::save(SaveRequest request, std::function<void(SaveAnswer)> done) {
    std::optional<Scripted> next;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        if (!script_.empty()) {
            next = std::move(script_.front());
            script_.pop_front();
        }
        if (next && !next->answer) {
            // There is room for one callback: a second held request replaces the first, which is
            // then never answered.
            held_ = std::move(done);
            return;
        }
    }
    done(next ? *next->answer : SaveAnswer{SaveAnswer::Kind::no_answer, {}});
}

void ScriptedFileDialog::choose(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    script_.push_back(Scripted{SaveAnswer{SaveAnswer::Kind::chosen, std::move(path)}});
}

void ScriptedFileDialog::cancel() {
    std::lock_guard lock(mutex_);
    script_.push_back(Scripted{SaveAnswer{SaveAnswer::Kind::cancelled, {}}});
}

void ScriptedFileDialog::no_answer() {
    std::lock_guard lock(mutex_);
    script_.push_back(Scripted{SaveAnswer{SaveAnswer::Kind::no_answer, {}}});
}

void ScriptedFileDialog::hold() {
    std::lock_guard lock(mutex_);
    script_.push_back(Scripted{std::nullopt});
}

bool ScriptedFileDialog::answer_held(SaveAnswer answer) {
    std::function<void(SaveAnswer)> done;
    {
        std::lock_guard lock(mutex_);
        done = std::move(held_);
        // A moved-from std::function has an unspecified state, so it is cleared explicitly; a
        // second answer_held then returns false.
        held_ = nullptr;
    }
    if (!done) return false;
    done(std::move(answer));
    return true;
}

std::vector<SaveRequest> ScriptedFileDialog::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace zub::platform

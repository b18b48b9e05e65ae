#pragma once
// ScriptedFileDialog: the save dialog of tests. Records every request and answers from a queue
// (when the queue is empty: no answer); an answer can also be held until the test gives it.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/file_dialog.hpp"

namespace zub::platform {

class ScriptedFileDialog final : public FileDialog {
public:
    void save(SaveRequest request, std::function<void(SaveAnswer)> done) override;

    /// The next request answers with the user's choice of `path`.
    void choose(std::filesystem::path path);
    /// The next request answers that the user cancelled.
    void cancel();
    /// The next request ends without an answer.
    void no_answer();
    /// The next request is held: `answer_held` gives its answer later.
    void hold();
    /// Answers the held request; false when none is held.
    bool answer_held(SaveAnswer answer);

    /// Every request, in order.
    std::vector<SaveRequest> requests() const;

private:
    struct Scripted {
        std::optional<SaveAnswer> answer;  ///< none: hold
    };
    mutable std::mutex mutex_;
    std::deque<Scripted> script_;
    std::vector<SaveRequest> requests_;
    std::function<void(SaveAnswer)> held_;
};

}  // namespace zub::platform

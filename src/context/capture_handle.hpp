#pragma once
// CaptureHandle: the owner's side of one running audio channel. The channel runs until its stop
// flag is set; the handle sets it when asked and, so that a forgotten channel cannot keep a
// device open, when the last copy of the handle goes away.
#include <atomic>
#include <memory>

namespace zub {

class CaptureHandle {
public:
    /// A new handle whose channel runs (flag false).
    CaptureHandle() : owner_(std::make_shared<Owner>()) {}

    /// Asks the channel to stop (it ends within one level tick). Any thread; never blocks.
    void stop() const { owner_->flag->store(true); }
    /// Whether stop was asked.
    [[nodiscard]] bool stopped() const { return owner_->flag->load(); }
    /// The flag the channel thread reads (it holds the flag, never the owner).
    [[nodiscard]] std::shared_ptr<std::atomic<bool>> flag() const { return owner_->flag; }

private:
    struct Owner {
        std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() { flag->store(true); }
    };
    std::shared_ptr<Owner> owner_;
};

}  // namespace zub

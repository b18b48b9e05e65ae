#include "lib/async/turns.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "lib/async/wait.hpp"

namespace zub::async {

struct Turns::State : detail::WaitCore {
    std::uint64_t next = 0;     ///< the number the next ticket gets
    std::uint64_t serving = 0;  ///< the ticket whose turn it is (or comes next, while nobody holds it)
    std::set<std::uint64_t> given_up;
    Queue waiters;

    /// Under the mutex: the turn of `serving` is over; the next ticket still held is served.
    void advance(Wakeups& wakeups) {
        ++serving;
        while (given_up.erase(serving) > 0) ++serving;
        wake_all(waiters, wakeups);
    }
};

Turns::Ticket::Ticket(Ticket&& other) noexcept : state_(std::move(other.state_)), number_(other.number_) {}

Turns::Ticket& Turns::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        give_up();
        state_ = std::move(other.state_);
        number_ = other.number_;
    }
    return *this;
}

Turns::Ticket::~Ticket() {
    give_up();
}

void Turns::Ticket::give_up() {
    if (!state_) return;
    auto state = std::move(state_);
    detail::WaitCore::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    if (state->serving == number_) {
        state->advance(wakeups);
    } else {
        state->given_up.insert(number_);
    }
}

Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        end();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Turns::Turn::end() {
    if (!state_) return;
    auto state = std::move(state_);
    detail::WaitCore::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->advance(wakeups);
}

Turns::Turns() : state_(std::make_shared<State>()) {}

Turns::Ticket Turns::take() {
    std::lock_guard lock(state_->mutex);
    return Ticket(state_, state_->next++);
}

boost::asio::awaitable<Turns::Turn> Turns::wait(Ticket ticket) {
    auto state = ticket.state_;
    const std::uint64_t number = ticket.number_;
    // Every change of turn wakes every waiter; each goes on waiting until its own number comes.
    // A frame destroyed meanwhile drops `ticket`, which gives the place up.
    for (;;) {
        (void)co_await state->wait(
            state->waiters, [&] { return state->serving == number; }, WaitLimits{});
        std::lock_guard lock(state->mutex);
        if (state->serving != number) continue;
        ticket.state_.reset();
        co_return Turn(state);
    }
}

std::size_t Turns::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace zub::async

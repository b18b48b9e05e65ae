#pragma once
// Turns: a line of tickets served in the order they were taken. A ticket is taken without
// waiting (where the order is known: when a command is dispatched), and its task waits for its
// turn later, on whichever thread it runs; tasks that reach the wait out of order still get
// their turns in ticket order. A ticket dropped unserved gives its place up.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zub::async {

class Turns {
    struct State;

public:
    /// A place in the line. Move-only; dropping it before its turn gives the place up.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class Turns;
        Ticket(std::shared_ptr<State> state, std::uint64_t number) : state_(std::move(state)), number_(number) {}
        void give_up();
        std::shared_ptr<State> state_;
        std::uint64_t number_ = 0;
    };

    /// The turn being served; the next ticket's turn begins when it goes. Move-only.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : state_(std::move(other.state_)) {}
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { end(); }
        /// Ends the turn early (then does nothing more).
        void end();

    private:
        friend class Turns;
        explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Turns();
    /// The next place in the line. Any thread; never waits.
    Ticket take();
    /// Waits until every ticket taken before `ticket` was served and its turn ended (or was given
    /// up), and answers this ticket's turn. `ticket` must come from this line.
    boost::asio::awaitable<Turn> wait(Ticket ticket);
    /// How many tasks wait for their turn (a snapshot, for tests and diagnostics).
    [[nodiscard]] std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zub::async

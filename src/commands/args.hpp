#pragma once
// Reading a command's arguments by key, with the bridge's error texts:
//   "invalid args `{key}` for command `{command}`: {reason}"
//   reason for an absent required key: "command {command} missing required key {key}"
// Shared state objects are taken by type first:
//   "state not managed for field `{field}` on command `{command}`. You must call `.manage()` ..."
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/app.hpp"
#include "lib/async/turns.hpp"
#include "lib/error.hpp"
#include "lib/json/read.hpp"

namespace zub {

/// The bridge's text for an argument that cannot be read.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
/// The bridge's text for a state object that was never registered.
std::string state_not_managed_text(std::string_view field, std::string_view command);

class Args {
public:
    Args(App& app, std::string command, nlohmann::json args, std::string webview = "main")
        : app_(&app), command_(std::move(command)), args_(std::move(args)), webview_(std::move(webview)) {}

    App& app() const { return *app_; }
    std::string_view command() const { return command_; }
    /// Label of the calling webview.
    std::string_view webview() const { return webview_; }
    const nlohmann::json& raw() const { return args_; }

    /// The shared state object S, or the state-not-managed failure.
    template <class S>
    Result<std::shared_ptr<S>> state() const {
        auto s = app_->state<S>();
        if (!s) return fail(state_not_managed_text(S::kField, command_));
        return s;
    }

    /// A required argument: absent fails with the missing-key text; a wrong type with the reader's.
    template <class T>
    Result<T> required(std::string_view key) const {
        const nlohmann::json* v = find(key);
        if (v == nullptr) {
            return fail(
                invalid_args_text(key, command_, "command " + command_ + " missing required key " + std::string(key)));
        }
        auto value = json::read<T>(*v);
        if (!value) return fail(invalid_args_text(key, command_, value.error()));
        return std::move(*value);
    }

    /// An optional argument: absent or null gives none.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const nlohmann::json* v = find(key);
        if (v == nullptr || v->is_null()) return std::optional<T>{};
        auto value = json::read<T>(*v);
        if (!value) return fail(invalid_args_text(key, command_, value.error()));
        return std::optional<T>(std::move(*value));
    }

    /// The argument's value itself, for a command that takes large parts of it over instead of
    /// copying them (what is left must still read as before); none when absent.
    nlohmann::json* value_to_take_from(std::string_view key) {
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }

    /// Keeps the ticket the dispatcher took for this call; copies of these arguments share it.
    void set_ticket(async::Turns::Ticket ticket) {
        ticket_ = std::make_shared<std::optional<async::Turns::Ticket>>(std::move(ticket));
    }
    /// The ticket the dispatcher took for this call (commands that run in dispatch order), once;
    /// none afterwards or when none was taken.
    std::optional<async::Turns::Ticket> take_ticket() {
        if (!ticket_) return std::nullopt;
        return std::exchange(*ticket_, std::nullopt);
    }

private:
    const nlohmann::json* find(std::string_view key) const {
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }

    App* app_;
    std::string command_;
    nlohmann::json args_;
    std::string webview_;
    std::shared_ptr<std::optional<async::Turns::Ticket>> ticket_;
};

}  // namespace zub

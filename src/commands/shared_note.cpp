/*
 * Lets the interface follow, edit and load the shared note of a meeting. Watching and the note's
 * screen start from the local meeting id, while saving and loading take the live meeting id. Apart
 * from argument errors, these commands do not fail: a missing result becomes null or part of the
 * answer.
 */
#include "commands/shared_note.hpp"

#include <optional>
#include <string>

#include "context/open_room.hpp"
#include "nota/acompanhar_nota.hpp"
#include "nota/nota_no_servidor.hpp"

namespace zub::commands {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<Result<json>> watch_shared_note(Args args) {
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto room = co_await nota::watch_shared_note(args.app(), std::move(meeting_id));
    co_return room ? json(std::move(*room)) : json(nullptr);
}

// Takes no argument and awaits nothing; co_return alone makes it a coroutine like the others.
asio::awaitable<Result<json>> unwatch_shared_note(Args args) {
    parar_de_acompanhar_nota(args.app());
    co_return nullptr;
}

asio::awaitable<Result<json>> shared_note_screen(Args args) {
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    // Both arguments are read before either call, so a missing flag leaves the screen's state
    // alone.
    auto open = ZUB_CO_TRY(args.required<bool>("open"));
    if (open) {
        abrir_tela_da_nota(args.app(), meeting_id);
    } else {
        fechar_tela_da_nota(args.app(), meeting_id);
    }
    co_return nullptr;
}

asio::awaitable<Result<json>> save_shared_note(Args args) {
    auto room = ZUB_CO_TRY(args.required<std::string>("liveMeetingId"));
    auto update = ZUB_CO_TRY(args.required<std::string>("update"));
    auto stored = co_await nota::save_shared_note(args.app(), std::move(room), std::move(update));
    // An empty result means nothing was stored, and the caller learns it from the null.
    co_return stored ? json(std::move(*stored)) : json(nullptr);
}

asio::awaitable<Result<nlohmann::ordered_json>> load_shared_note(Args args) {
    auto room = ZUB_CO_TRY(args.required<std::string>("liveMeetingId"));
    auto answer = co_await nota::load_shared_note(args.app(), std::move(room));
    co_return nota::shared_note_answer_to_json(answer);
}

}  // namespace zub::commands

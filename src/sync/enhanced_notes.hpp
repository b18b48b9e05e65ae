#pragma once
// Handing edited enhanced notes to the meeting's live room (PUT /live/meetings/{room}/enhanced
// with the version the edit started from), and the room's answer: `RespostaDaMelhorada` on
// success and refusal alike, and why the notes did not land (`FalhaDaMelhorada`).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "storage/storage_error.hpp"

namespace zub {
class App;
class Store;
}  // namespace zub

namespace zub::sync {

/// The room's answer: every key optional (null reads as none); a key given twice or a value of
/// another type makes it unreadable.
struct RespostaDaMelhorada {
    std::optional<std::string> error;
    std::optional<std::string> enhancedNotes;
    std::optional<std::int64_t> enhancedAtMs;
    bool operator==(const RespostaDaMelhorada&) const = default;
};

/// Reads an answer body; the reader's description when it is unreadable.
std::expected<RespostaDaMelhorada, std::string> read_enhanced_answer(std::string_view body);

/// Why the notes did not land.
struct FalhaDaMelhorada {
    /// The room's version changed after the one the edit started from.
    struct Mudou {
        std::string texto;
        std::int64_t em_ms = 0;
        bool operator==(const Mudou&) const = default;
    };
    /// The room refused the edit with this code.
    struct Recusado {
        std::string code;
        bool operator==(const Recusado&) const = default;
    };
    /// The edit did not reach the room, or the answer was unusable.
    struct SemRede {
        std::string text;
        bool operator==(const SemRede&) const = default;
    };
    /// The room holds no copy of the meeting.
    struct SemCopia {
        bool operator==(const SemCopia&) const = default;
    };
    std::variant<Mudou, Recusado, SemRede, SemCopia> kind;
    bool operator==(const FalhaDaMelhorada&) const = default;

    /// The debug form the logs carry: `Mudou { texto: "...", em_ms: 1 }`, `Recusado("x")`,
    /// `SemRede("x")`, `SemCopia`.
    std::string log_text() const;
};

/// The outcome of a status outside 2xx with its body (the table of the hand-over): 404 SemCopia;
/// another 4xx except 401, 408 and 429 by the body's "error" ("sem_copia" SemCopia;
/// "melhorada_mudou" with notes and time Mudou, without them Recusado("melhorada_mudou"); any
/// other text Recusado(text); none or unreadable Recusado("recusado")); anything else SemRede
/// with `server_answered`.
FalhaDaMelhorada status_failure(long status, std::string_view body);

/// Whether the hand-over body carries "baseAtMs": a hand edit always does (null when it started
/// from no version); freshly enhanced notes never do.
enum class BaseKey { written, left_out };

/// PUT backend_url + "/api/v1/live/meetings/" + room id (one segment) + "/enhanced" with
/// {"baseAtMs": base or null, "text"} ({"text"} alone with `BaseKey::left_out`) and the bearer
/// header only: the room's new version on a
/// 2xx answer that carries "enhancedAtMs"; SemRede for no token, a transport failure, a 2xx
/// answer without the version ("resposta sem a versão") or unreadable; otherwise
/// `status_failure`. Runs in the caller's coroutine; no retry.
boost::asio::awaitable<std::expected<std::int64_t, FalhaDaMelhorada>> enviar_melhorada_a_sala(
    App& app, std::string room_id, std::string text, std::optional<std::int64_t> base_at_ms,
    BaseKey base_key = BaseKey::written);

/// A job for the blocking pool: the meeting's live room id, none when it has none (or an empty
/// one) or it cannot be read.
std::function<std::optional<std::string>()> live_room_job(std::shared_ptr<Store> store, std::string meeting_id);

/// A job for the blocking pool that stores enhanced notes with their version. The column write
/// succeeds on a missing row, so a meeting deleted meanwhile is looked up first: not_found.
std::function<StorageResult<void>()> store_enhanced_notes_job(std::shared_ptr<Store> store, std::string meeting_id,
                                                              std::string text, std::int64_t at_ms);

}  // namespace zub::sync

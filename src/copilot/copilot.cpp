/*
 * Turns heard in the bound meeting queue up until enough words, or one triggering turn, start a
 * round that asks the AI for tips, stores them and emits them to the interface. Control runs from
 * copilot_ouvir_fala through ouvir to a detached rodada_do_copiloto, which takes the queue, reads
 * names and context on the blocking pool, streams the answer and hands it to gravar_dicas.
 * CopilotFields is the shared state and is touched only under its lock, which is released before
 * any wait or event. vincular must come first, then copilot_ligar, because a new binding starts
 * switched off. The generation number ties a round to the binding that started it.
 */
#include "copilot/copilot.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "agents/ai_client.hpp"
#include "agents/answer_text.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "enhance/contexto.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/json/instances.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "storage/mirrors.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"

namespace zub::copilot {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kLogRound = "copiloto: rodada";
constexpr std::string_view kLogRoundEnded = "copiloto: rodada concluída";
constexpr std::string_view kLogNoTips = "copiloto: nenhuma dica nesta rodada";
constexpr std::string_view kLogErrorEvent = "o copiloto reportou erro";
constexpr std::string_view kLogRoundFailed = "o copiloto falhou nesta rodada";
constexpr std::string_view kLogCap = "o servidor desligou o copiloto: teto de gasto desta reunião";
constexpr std::string_view kLogNotJson = "a resposta do copiloto não era o JSON esperado";
constexpr std::string_view kLogTipNotStored = "dica do copiloto não foi gravada";
constexpr std::size_t kSampleChars = 200;
constexpr std::size_t kAnswerSampleChars = 300;

std::shared_ptr<Copilot> state_of(App& app) {
    return app.state<Copilot>();
}

// Runs `fn` on the fields under the lock; a missing state or a poisoned lock leaves them alone.
template <class Fn>
auto with_fields(App& app, Fn&& fn) -> std::optional<decltype(fn(std::declval<CopilotFields&>()))> {
    // The caller gets nullopt when fn did not run, so a fn that itself returns an optional gives
    // two levels to check, as copilot_ouvir_fala and run_round do. fn runs with the lock held and
    // must not come back here or call emit_state, which takes the same lock.
    auto copilot = state_of(app);
    if (!copilot) return std::nullopt;
    auto lock = copilot->fields.lock();
    if (lock.poisoned()) return std::nullopt;
    return fn(*lock);
}

template <class Fn>
void update_fields(App& app, Fn&& fn) {
    (void)with_fields(app, [&](CopilotFields& f) {
        // The constant true gives with_fields a value to wrap, since std::optional cannot hold
        // void.
        fn(f);
        return true;
    });
}

// Takes the lock again for a fresh snapshot, so call it after update_fields has returned, not from
// inside its callback. What is announced is the state at this moment, which may already include
// another thread's change.
void emit_state(App& app) {
    emit_event(app, kCopilotState, nlohmann::json(copilot_state_to_json(copilot_snapshot(app))));
}

// Drops from the front, so the newest n stay in order: with n = 14 and 16 entries, the first 2 go.
// A list of n or fewer is left alone.
void keep_last(std::vector<Fala>& list, std::size_t n) {
    if (list.size() > n) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(n));
}

std::string joined_lines(const std::vector<Fala>& turns, const SpeakerNames& names) {
    std::string out;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (i > 0) out += '\n';
        out += linha_da_fala(turns[i], names);
    }
    return out;
}

// A missing key and a value of another type both give none, so a malformed field from the model
// counts as absent. A blank string gives an empty text, which callers must test for separately.
std::optional<std::string> trimmed_text(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string(trim_white_space(it->get_ref<const std::string&>()));
}

std::optional<std::string> string_of(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// `tip` points into the parsed answer, so that JSON value must outlive the candidates and stay
// unchanged while they are used.
struct Candidate {
    const nlohmann::json* tip;
    std::optional<std::string> at;
};

// Accepts tips at the top level and inside "events", the top-level ones first. An answer that is
// not an object, or has neither list, gives no candidates.
std::vector<Candidate> candidates_of(const nlohmann::json& answer) {
    std::vector<Candidate> out;
    if (!answer.is_object()) return out;
    auto add_tips = [&](const nlohmann::json& holder, const std::optional<std::string>& fallback_at) {
        auto tips = holder.find("tips");
        if (tips == holder.end() || !tips->is_array()) return;
        for (const auto& tip : *tips) {
            // A tip's own "at" wins over its event's. In an event at "12:30", a tip without "at"
            // gets "12:30" and one with "12:41" keeps it; a numeric "at" is no string, so it falls
            // back too.
            auto own_at = tip.is_object() ? string_of(tip, "at") : std::nullopt;
            out.push_back({&tip, own_at ? own_at : fallback_at});
        }
    };
    add_tips(answer, std::nullopt);
    auto events = answer.find("events");
    if (events != answer.end() && events->is_array()) {
        for (const auto& event : *events) {
            if (event.is_object()) add_tips(event, string_of(event, "at"));
        }
    }
    return out;
}

}  // namespace

// Replaces the whole binding, even for the same meeting, so queue, recent turns, given tips and
// memory start empty. `running` can be cleared while an older round is still going: with
// generations at 4 the new binding gets 5, and the round carrying 4 can neither take its queue nor
// clear its flag.
void vincular(CopilotFields& fields, std::string_view meeting_id) {
    CopilotBinding binding;
    binding.meetingId = std::string(meeting_id);
    binding.generation = ++fields.generations;
    fields.binding = std::move(binding);
    fields.on = false;
    fields.running = false;
    fields.capped = false;
}

std::optional<RoundStart> ouvir(CopilotFields& fields, std::string_view meeting_id, Fala fala) {
    if (!fields.binding || fields.binding->meetingId != meeting_id || !fields.on || fields.capped) return std::nullopt;
    // Must be read before the turn is moved into the queue below.
    bool trigger = compromisso_adiado(fala.text);
    auto& queue = fields.binding->queue;
    queue.push_back(std::move(fala));
    // The turn is already queued, so one heard during a round is kept for a later one. The end of
    // a round starts nothing by itself; the next heard turn counts the whole waiting queue.
    if (fields.running) return std::nullopt;
    auto words = count_words(queue);
    if (!trigger && words < kWordsForRound) return std::nullopt;
    // Set under the same lock as the check above, so two turns heard at once cannot both start a
    // round. Whoever gets a RoundStart must see that end_round runs, or no further round starts
    // for this binding.
    fields.running = true;
    return RoundStart{fields.binding->meetingId, fields.binding->generation, words, trigger, queue.size()};
}

// None when the binding changed since the round was started, or when the queue was emptied
// meanwhile, for example by switching the copilot off.
std::optional<RoundMaterial> take_round_material(CopilotFields& fields, std::uint64_t generation) {
    if (!fields.binding || fields.binding->generation != generation || fields.binding->queue.empty())
        return std::nullopt;
    auto& b = *fields.binding;
    RoundMaterial material;
    material.turns = std::exchange(b.queue, {});
    // This round's turns join `recent` before it is copied, so the material carries them in both
    // lists. With 10 recent and 6 new turns, trimming to 14 drops the 2 oldest.
    b.recent.insert(b.recent.end(), material.turns.begin(), material.turns.end());
    keep_last(b.recent, kRecentTurns);
    material.recent = b.recent;
    // Only the newest kGivenTipsPerRound tips go out, each passed through cortar_dica; the binding
    // keeps them all in full. The size check keeps the iterator from going before the beginning.
    auto first = b.given.size() > kGivenTipsPerRound ? b.given.end() - kGivenTipsPerRound : b.given.begin();
    for (auto it = first; it != b.given.end(); ++it) material.given.push_back(cortar_dica(*it));
    material.memory = b.memory;
    return material;
}

void end_round(CopilotFields& fields, std::uint64_t generation) {
    // A round of an earlier binding must not clear the flag of the round the current one runs.
    if (fields.binding && fields.binding->generation == generation) fields.running = false;
}

CopilotSnapshot snapshot_of(const CopilotFields& fields) {
    if (!fields.binding) return {};
    return CopilotSnapshot{fields.binding->meetingId, fields.on, fields.capped};
}

void copilot_vincular_reuniao(App& app, std::string_view meeting_id) {
    update_fields(app, [&](CopilotFields& f) { vincular(f, meeting_id); });
    emit_state(app);
}

void copilot_unbind(App& app) {
    update_fields(app, [](CopilotFields& f) { f.binding.reset(); });
    emit_state(app);
}

// Returns true only when this turn started a round; false also covers a turn that was merely
// queued.
bool copilot_ouvir_fala(App& app, std::string_view meeting_id, Fala fala) {
    auto start = with_fields(app, [&](CopilotFields& f) { return ouvir(f, meeting_id, std::move(fala)); });
    if (!start || !*start) return false;
    const RoundStart& s = **start;
    log::info(kCopilotTarget, kLogRound,
              {{"palavras", std::to_string(s.words)},
               {"gatilho", s.trigger ? "true" : "false"},
               {"turnos", std::to_string(s.turns)}});
    // Started after the lock is released. The coroutine takes its meeting id by value, because
    // `start` is gone once this function returns, while `app` is held by reference and must
    // outlive the round.
    async::spawn_detached(app.runtime(), rodada_do_copiloto(app, s.meetingId, s.generation));
    return true;
}

// Switching off discards the unsent turns but keeps recent turns, tips and memory. It does not
// stop a round that has already taken its material. Switching on leaves `capped` as it is, so
// ouvir goes on refusing turns until a new binding clears it.
void copilot_ligar(App& app, bool on) {
    update_fields(app, [&](CopilotFields& f) {
        if (!f.binding) return;
        f.on = on;
        if (!on) f.binding->queue.clear();
    });
    emit_state(app);
}

CopilotSnapshot copilot_snapshot(App& app) {
    return with_fields(app, [](CopilotFields& f) { return snapshot_of(f); }).value_or(CopilotSnapshot{});
}

// `running` is left alone here: the round that hit the cap clears it through end_round when it
// finishes.
void copilot_teto_atingido(App& app) {
    update_fields(app, [](CopilotFields& f) {
        if (!f.binding) return;
        f.capped = true;
        f.on = false;
        f.binding->queue.clear();
    });
    log::warn(kCopilotTarget, kLogCap);
    emit_state(app);
}

void copilot_guardar_resposta(App& app, std::string_view answer) {
    if (is_blank(answer)) return;
    update_fields(app, [&](CopilotFields& f) {
        if (!f.binding) return;
        auto& memory = f.binding->memory;
        // The answer is kept as given, untrimmed. Past kMemoryAnswers entries the oldest are
        // dropped.
        memory.emplace_back(answer);
        if (memory.size() > kMemoryAnswers) memory.erase(memory.begin(), memory.end() - kMemoryAnswers);
    });
}

// Only the last entry of the type path is consulted, with no fallback to earlier ones. A failed
// lookup and a meeting without a type both give an empty text.
std::string o_que_vigiar(Store& store, std::string_view meeting_id) {
    auto path = meeting_type_of_meeting(store, meeting_id);
    if (!path || path->empty()) return {};
    return std::string(trim_white_space(path->back().copilotPrompt));
}

// Does storage work on the calling thread, so rounds reach it through write_tips on the blocking
// pool. The result counts tips emitted, including those that could not be stored.
std::size_t gravar_dicas(App& app, std::string_view meeting_id, std::string_view answer_text) {
    auto trimmed = trim_white_space(answer_text);
    // Taking the first '{' to the last '}' drops prose or code fences around the JSON: `Here:
    // {"tips":[]} done` leaves `{"tips":[]}`. Anything but valid JSON in that span gives no
    // answer.
    auto open = trimmed.find('{');
    auto close = trimmed.rfind('}');
    std::optional<nlohmann::json> answer;
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        auto parsed = json::parse_strict(trimmed.substr(open, close - open + 1));
        if (parsed) answer = std::move(*parsed);
    }
    if (!answer) {
        // An empty answer returns 0 without a warning; only text that could not be read is logged,
        // as a short sample.
        if (!trimmed.empty())
            log::warn(kCopilotTarget, kLogNotJson, {{"amostra", take_chars(answer_text, kSampleChars)}});
        return 0;
    }

    auto store = app.state<Store>();
    std::size_t count = 0;
    for (const auto& candidate : candidates_of(*answer)) {
        if (!candidate.tip->is_object()) continue;
        auto text = trimmed_text(*candidate.tip, "text");
        if (!text || text->empty()) continue;
        Tip tip;
        tip.meetingId = std::string(meeting_id);
        // A missing or non-string kind or urgency takes a default, so it does not cost the tip;
        // only a missing or blank text does.
        tip.kind = string_of(*candidate.tip, "kind").value_or("suggestion");
        tip.severity = string_of(*candidate.tip, "urgency").value_or("medium");
        tip.text = *text;
        if (candidate.at) {
            // A blank "at" leaves the moment unset.
            if (auto moment = trim_white_space(*candidate.at); !moment.empty()) tip.moment = std::string(moment);
        }
        tip.atMs = std::max<std::int64_t>(app.clock().system_now_ms(), 0);

        // A missing store is turned into a query error, so both failures take the same path: a
        // warning, and the tip still reaches the interface, without a stored id.
        auto id = store ? insert_tip(*store, tip.meetingId, tip.kind, tip.severity, tip.text, tip.moment, tip.atMs)
                        : StorageResult<std::int64_t>(std::unexpected(StorageError::query));
        if (id) {
            tip.id = *id;
        } else {
            log::warn(kCopilotTarget, kLogTipNotStored, {{"error", std::string(storage_error_code(id.error()))}});
        }
        update_fields(app, [&](CopilotFields& f) {
            // Only the binding of this meeting collects the tip: a late round of an earlier
            // meeting must not feed its tips into the next meeting's rounds.
            if (f.binding && f.binding->meetingId == meeting_id) f.binding->given.push_back(tip.text);
        });
        // Emitted after the insert so that the event carries the id the database gave.
        emit_event(app, kCopilotTip, nlohmann::json(write_tip(tip)));
        ++count;
    }
    return count;
}

nlohmann::json round_body(const RoundMaterial& material, const SpeakerNames& names, std::string_view context,
                          std::string_view watch_for) {
    // The speakers block is appended to the context, after a blank line only when there is context
    // to separate it from. It is built from `recent`, which already includes this round's turns.
    std::string full_context(context);
    if (auto block = quem_fala(material.recent, names)) {
        if (!is_blank(context)) full_context += "\n\n";
        full_context += *block;
    }
    nlohmann::json body = nlohmann::json::object();
    body["turns"] = joined_lines(material.turns, names);
    body["recent"] = joined_lines(material.recent, names);
    body["context"] = full_context;
    body["watchFor"] = std::string(watch_for);
    body["given"] = material.given;
    body["memory"] = material.memory;
    body["feature"] = "meeting";
    return body;
}

namespace {

// What a round's answer gave: the tips the tip writer emitted and the text it read last.
struct RoundAnswer {
    std::size_t tips = 0;
    std::string text;
};

void log_error_event(const std::string& code) {
    log::warn(kCopilotTarget, kLogErrorEvent, {{"code", code}});
}

// Uses the steady clock, so a change of the system time during a round does not distort the
// duration.
std::int64_t elapsed_ms(App& app, std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().steady_now() - since).count();
}

void log_round_ended(std::size_t tips, std::int64_t ms) {
    log::info(kCopilotTarget, kLogRoundEnded, {{"dicas", std::to_string(tips)}, {"ms", std::to_string(ms)}});
}

// The tip writer on the blocking pool: it stores each tip.
asio::awaitable<std::size_t> write_tips(App& app, const std::string& meeting_id, const std::string& text) {
    // The job borrows its arguments by reference. That holds because this coroutine and its
    // callers stay suspended, keeping the strings alive, until the job has finished.
    co_return co_await async::on_pool(app.blocking(),
                                      [&app, &meeting_id, &text] { return gravar_dicas(app, meeting_id, text); });
}

// Reads the round's answer to its end: deltas gather into the text, each done event (its own
// text when it has one) goes to the tip writer, error events are logged and reading goes on.
// Without a done event the gathered text goes to the tip writer at the end. Fails with the
// request's or the stream's code, or "ai_bad_stream" once the answer passes its cap; tips
// already emitted stay.
asio::awaitable<std::expected<RoundAnswer, std::string>> ask_for_tips(App& app, std::string meeting_id,
                                                                      nlohmann::json body) {
    auto stream = co_await agents::stream_meeting_ai(app, std::string(kCopilotRoute), meeting_id, std::move(body));
    if (!stream) co_return std::unexpected(codigo_do_erro_de_ia(stream.error()));
    RoundAnswer answer;
    bool done = false;
    // Each read gives an error, an empty value at the end of the stream, or one event.
    for (;;) {
        auto next = co_await agents::read_ai_stream(*stream);
        if (!next) co_return std::unexpected(codigo_do_erro_de_ia(next.error()));
        if (!*next) break;
        if (auto* delta = std::get_if<agents::AiDelta>(&**next)) {
            if (!agents::add_to_answer(answer.text, delta->text))
                co_return std::unexpected(codigo_do_erro_de_ia(agents::answer_too_long(answer.text.size())));
        }
        if (auto* event = std::get_if<agents::AiDone>(&**next)) {
            if (!agents::fits_answer(event->text))
                co_return std::unexpected(codigo_do_erro_de_ia(agents::answer_too_long(event->text.size())));
            // A done event's own text replaces the gathered deltas; an empty one means the deltas
            // are the answer. Deltas `{"tips":` and `[]}` followed by an empty done hand
            // `{"tips":[]}` to the tip writer.
            if (!event->text.empty()) answer.text = event->text;
            answer.tips += co_await write_tips(app, meeting_id, answer.text);
            done = true;
        }
        if (auto* error = std::get_if<agents::AiErrorEvent>(&**next)) log_error_event(error->code);
    }
    // Covers a stream that ended without a done event, and is skipped otherwise so that the same
    // text is not written twice.
    if (!done) answer.tips += co_await write_tips(app, meeting_id, answer.text);
    co_return answer;
}

// What a round reads from the database before it asks: the speakers' names, the meeting's
// context and what its type asks the copilot to watch for.
struct RoundInputs {
    SpeakerNames names;
    std::string context;
    std::string watch_for;
};
std::function<RoundInputs()> round_inputs_job(std::shared_ptr<Store> store, std::string meeting_id) {
    // The job owns its store handle and meeting id, so it depends on nothing in the caller's frame
    // while it runs on the pool. Without a store it gives empty inputs, and a failed speaker read
    // leaves the names empty; the round goes on in both cases.
    return [store = std::move(store), meeting_id = std::move(meeting_id)] {
        RoundInputs inputs;
        if (!store) return inputs;
        if (auto speakers = list_speakers(*store, meeting_id)) {
            for (auto& s : *speakers) inputs.names.emplace(std::move(s.label), std::move(s.name));
        }
        inputs.context = enhance::contexto_da_reuniao(*store, meeting_id);
        inputs.watch_for = o_que_vigiar(*store, meeting_id);
        return inputs;
    };
}

asio::awaitable<void> run_round(App& app, const std::string& meeting_id, std::uint64_t generation) {
    const auto started = app.clock().steady_now();
    // Material is taken under the lock and owned by the round from then on, so new turns can queue
    // during the waits below. A round that later fails does not put its turns back; they remain
    // only in `recent`.
    auto material = with_fields(app, [&](CopilotFields& f) { return take_round_material(f, generation); });
    if (!material || !*material) {
        log_round_ended(0, elapsed_ms(app, started));
        co_return;
    }

    auto store = app.state<Store>();
    auto inputs = co_await async::on_pool(app.blocking(), round_inputs_job(store, meeting_id));
    auto body = round_body(**material, inputs.names, inputs.context, inputs.watch_for);
    auto answer = co_await ask_for_tips(app, meeting_id, std::move(body));
    if (!answer) {
        // The spending cap switches the copilot off for the binding; any other error ends just
        // this round, and later turns can start another.
        if (answer.error() == kCopilotCap) {
            copilot_teto_atingido(app);
        } else {
            log::warn(kCopilotTarget, kLogRoundFailed, {{"error", answer.error()}});
        }
        co_return;
    }
    if (answer->tips == 0)
        log::info(kCopilotTarget, kLogNoTips, {{"resposta", take_chars(answer->text, kAnswerSampleChars)}});
    log_round_ended(answer->tips, elapsed_ms(app, started));
}

}  // namespace

// The parameters are taken by value because the round runs detached from its caller. A standard
// exception is logged here and does not leave the coroutine.
asio::awaitable<void> rodada_do_copiloto(App& app, std::string meeting_id, std::uint64_t generation) {
    try {
        co_await run_round(app, meeting_id, generation);
    } catch (const std::exception& e) {
        log::warn(kCopilotTarget, kLogRoundFailed, {{"error", e.what()}});
    }
    // Placed after the try block so that success, an early return and a caught exception all free
    // the binding for its next round.
    update_fields(app, [&](CopilotFields& f) { end_round(f, generation); });
}

}  // namespace zub::copilot

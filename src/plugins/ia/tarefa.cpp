/*
 * Posts a plugin's request to an AI route, relays the streamed text and tool drafts to the page as
 * they arrive, and settles on one closing event. While the stream runs, the text, error code,
 * client tools and cost are gathered in locals, and the closing event is picked from them only
 * once the stream has ended. A stop noticed after the post, or after the stream opens, ends the
 * task with no event. Otherwise the closing event goes out only if this task is the one that
 * removes the channel's entry from the table.
 */
#include "plugins/ia/controle.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "agents/ai_client.hpp"
#include "agents/ai_error.hpp"
#include "agents/answer_text.hpp"
#include "lib/unicode.hpp"
#include "plugins/ia/ia.hpp"
#include "plugins/ia/tarefa.hpp"

namespace zub::plugins::ia {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The code of an answer past the cap on an answer's text (logged by the agents area).
std::string answer_too_long(std::size_t kept) {
    return codigo_do_erro_de_ia(agents::answer_too_long(kept));
}

std::pair<std::string, json> erro_de_ia_do_plugin(const std::string& canal, std::string codigo, double custo) {
    return {"ia.erro", json{{"canal", canal}, {"codigo", std::move(codigo)}, {"custo", custo}}};
}

}  // namespace

// The strings and the body are taken by value because the coroutine outlives the call that starts
// it. `control` is shared so that the `cancel` handed to the post by address stays alive across
// the await.
asio::awaitable<void> tarefa_de_ia_do_plugin(App& app, std::string dono, std::string canal, std::string route,
                                             json body, std::shared_ptr<Control> control) {
    std::pair<std::string, json> final_event;
    auto answer = co_await agents::post_ai_route(app, route, std::move(body), &control->cancel);
    if (control->stopped) co_return;  // the stop removed the entry; the answer is dropped unread
    control->past_the_head = true;
    if (!answer) {
        final_event = erro_de_ia_do_plugin(canal, codigo_do_erro_de_ia(answer.error()), 0.0);
    } else if (auto stream = co_await agents::open_ai_stream(std::move(*answer), route); !stream) {
        final_event = erro_de_ia_do_plugin(canal, codigo_do_erro_de_ia(stream.error()), 0.0);
    } else if (control->stopped) {
        co_return;
    } else {
        std::string texto;
        std::optional<std::string> done_text, error_code;
        std::optional<json> client_tools;
        double custo = 0.0;
        bool broke = false;
        // Leaves in three ways: a read error, text past the cap, or the end of the stream. The
        // first two set `final_event` themselves and raise `broke`, so the choice below is
        // skipped.
        for (;;) {
            auto event = co_await agents::read_ai_stream(*stream);
            if (!event) {
                final_event = erro_de_ia_do_plugin(canal, codigo_do_erro_de_ia(event.error()), custo);
                broke = true;
                break;
            }
            if (!*event) break;
            if (const auto* delta = std::get_if<agents::AiDelta>(&**event)) {
                // Added before it is relayed, so a delta that does not fit is not sent to the
                // page.
                if (!agents::add_to_answer(texto, delta->text)) {
                    final_event = erro_de_ia_do_plugin(canal, answer_too_long(texto.size()), custo);
                    broke = true;
                    break;
                }
                emitir_evento_da_ia(app, dono, "ia.texto", json{{"canal", canal}, {"texto", delta->text}});
            } else if (const auto* draft = std::get_if<agents::AiToolDraft>(&**event)) {
                emitir_evento_da_ia(
                    app, dono, "ia.rascunho",
                    json{{"canal", canal}, {"indice", draft->index}, {"nome", draft->name}, {"pedaco", draft->delta}});
            } else if (const auto* done = std::get_if<agents::AiDone>(&**event)) {
                if (!agents::fits_answer(done->text)) {
                    final_event = erro_de_ia_do_plugin(canal, answer_too_long(done->text.size()), custo);
                    broke = true;
                    break;
                }
                done_text = done->text;
            } else if (const auto* error = std::get_if<agents::AiErrorEvent>(&**event)) {
                // The loop goes on after an error event, so usage that follows still counts in
                // `custo`.
                error_code = error->code;
            } else if (const auto* usage = std::get_if<agents::AiUsage>(&**event)) {
                // Usage events add up: 0.25 and then 0.5 give a `custo` of 0.75.
                custo += usage->cost_usd;
            } else if (const auto* tools = std::get_if<agents::AiClientTools>(&**event)) {
                client_tools = tools->object;
            }
        }
        if (!broke) {
            std::string resposta = done_text && !is_blank(*done_text) ? *done_text : texto;
            // An error code wins over client tools, and client tools over plain text, whatever
            // order they came in.
            if (error_code) {
                final_event = erro_de_ia_do_plugin(canal, *error_code, custo);
            } else if (client_tools) {
                json dados = juntar_chamadas(*client_tools);
                dados["canal"] = canal;
                dados["custo"] = custo;
                // Indexing a missing key adds it as null, which is not a string, so `resposta`
                // fills that case too.
                if (!dados["texto"].is_string() || dados["texto"].get<std::string>().empty()) dados["texto"] = resposta;
                final_event = {"ia.fim", std::move(dados)};
            } else if (!is_blank(resposta)) {
                final_event = {"ia.fim", json{{"canal", canal}, {"texto", resposta}, {"custo", custo}}};
            } else {
                bool undecodable = stream->bytes > 0 && stream->reconhecidos() == 0;
                final_event = erro_de_ia_do_plugin(canal, undecodable ? "ai_bad_stream" : "ai_empty_answer", custo);
            }
        }
    }
    // Whoever removes the entry first decides: a stop that came first leaves nothing to say.
    if (retirar_da_tabela(app, canal)) emitir_evento_da_ia(app, dono, final_event.first, std::move(final_event.second));
}

}  // namespace zub::plugins::ia

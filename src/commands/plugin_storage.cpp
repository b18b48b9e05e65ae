/*
 * Connects the plugin page's storage commands to the functions that do the work. The commands
 * bound to one plugin take the store, then the checked id, then their own arguments, so a bad id
 * is reported before a bad key or note. Their results go back as they come, except that saving a
 * note also announces the change. Saving a file uses neither store nor id and waits as a
 * coroutine.
 */
#include "commands/plugin_storage.hpp"

#include <string>
#include <vector>

#include "commands/plugin_id_arg.hpp"
#include "context/events.hpp"
#include "plugins/anotacoes/anotacoes.hpp"
#include "plugins/arquivo/arquivo.hpp"
#include "plugins/dados/dados.hpp"
#include "plugins/plugin_id.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

}  // namespace

Result<json> plugin_dados_ler(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(plugin_id(args));
    auto chave = ZUB_TRY(args.required<std::string>("chave"));
    return plugins::ler_dado_do_plugin(*store, id, chave);
}

Result<json> plugin_dados_gravar(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(plugin_id(args));
    auto chave = ZUB_TRY(args.required<std::string>("chave"));
    auto valor = ZUB_TRY(args.required<json>("valor"));
    return plugins::gravar_dado_do_plugin(*store, id, chave, valor);
}

Result<json> plugin_dados_apagar(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(plugin_id(args));
    auto chave = ZUB_TRY(args.required<std::string>("chave"));
    return plugins::apagar_dado_do_plugin(*store, id, chave);
}

Result<json> plugin_dados_listar(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(plugin_id(args));
    auto prefixo = ZUB_TRY(args.optional<std::string>("prefixo"));
    // The prefix is optional: leaving it out is not an argument error, and a default goes on in
    // its place.
    return plugins::listar_dados_do_plugin(*store, id, prefixo.value_or(""));
}

Result<ordered_json> plugin_anotacoes_conceder(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(plugin_id(args));
    auto notas = ZUB_TRY(args.required<std::vector<std::string>>("notas"));
    return plugins::conceder_anotacoes_ao_plugin(*store, id, notas);
}

Result<ordered_json> plugin_anotacao_ler(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(plugin_id(args));
    auto nota = ZUB_TRY(args.required<std::string>("nota"));
    return plugins::ler_anotacao_do_plugin(*store, id, nota);
}

Result<json> plugin_anotacao_salvar(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(plugin_id(args));
    // Filled one argument at a time; a missing or mistyped one returns before anything is saved.
    // Only "nota" may be absent.
    plugins::NotaParaSalvar nota;
    nota.nota = ZUB_TRY(args.optional<std::string>("nota"));
    nota.pasta = ZUB_TRY(args.required<std::vector<std::string>>("pasta"));
    nota.titulo = ZUB_TRY(args.required<std::string>("titulo"));
    nota.texto = ZUB_TRY(args.required<std::string>("texto"));
    // A failed save returns here, so the notebook event below follows successful saves only.
    auto saved = ZUB_TRY(plugins::salvar_anotacao_do_plugin(*store, id, nota));
    emit_notebook_changed(args.app());
    return json(std::move(saved));
}

// Args comes by value because the coroutine can be suspended while the save is pending; a
// reference could then outlive the caller's object.
asio::awaitable<Result<json>> plugin_arquivo_salvar(Args args) {
    auto nome = ZUB_CO_TRY(args.required<std::string>("nome"));
    auto conteudo = ZUB_CO_TRY(args.required<std::string>("conteudo"));
    // When left out, this counts as false.
    auto base64 = ZUB_CO_TRY(args.optional<bool>("base64"));
    co_return co_await plugins::salvar_arquivo_do_plugin(args.app(), std::move(nome), std::move(conteudo),
                                                         base64.value_or(false));
}

}  // namespace zub::commands

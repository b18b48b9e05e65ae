#pragma once
// What a plugin's page keeps on this machine: its data under keys, the notebook notes it writes
// and reads, and the files it hands to the user through the save dialog. Every plugin-scoped
// command checks the plugin id first ("parametro_invalido").
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `plugin_dados_ler {id, chave}` → the stored value, or null.
Result<nlohmann::json> plugin_dados_ler(const Args& args);
/// `plugin_dados_gravar {id, chave, valor}` → null; "sem_espaco" past the plugin's quota.
Result<nlohmann::json> plugin_dados_gravar(const Args& args);
/// `plugin_dados_apagar {id, chave}` → null.
Result<nlohmann::json> plugin_dados_apagar(const Args& args);
/// `plugin_dados_listar {id, prefixo?}` → the keys that begin with the prefix, in byte order.
Result<nlohmann::json> plugin_dados_listar(const Args& args);
/// `plugin_anotacoes_conceder {id, notas}` → [{id, titulo}] of the notes granted.
Result<nlohmann::ordered_json> plugin_anotacoes_conceder(const Args& args);
/// `plugin_anotacao_ler {id, nota}` → {id, titulo, texto, atualizadaEm}, or null.
Result<nlohmann::ordered_json> plugin_anotacao_ler(const Args& args);
/// `plugin_anotacao_salvar {id, nota?, pasta, titulo, texto}` → the note's id, then
/// "notebook:changed".
Result<nlohmann::json> plugin_anotacao_salvar(const Args& args);
/// `plugin_arquivo_salvar {nome, conteudo, base64?}` → true written, false cancelled.
boost::asio::awaitable<Result<nlohmann::json>> plugin_arquivo_salvar(Args args);

}  // namespace zub::commands

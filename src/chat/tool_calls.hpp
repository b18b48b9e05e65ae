#pragma once
// The keys of tool-call messages renamed for the plugins' AI requests. Pure; any thread.
#include <vector>

#include "lib/json/instances.hpp"

namespace zub::chat {

/// Each value as {"id", "nome", "argumentos"} from its "id", "name", "arguments": each copied
/// when it is a JSON string, else the empty string (also for a value that is not an object).
std::vector<nlohmann::ordered_json> chamadas_de_ferramenta(const std::vector<nlohmann::json>& calls);
/// Each value as {"chamada", "texto"} from its "toolCallId" and "content", by the same rule.
std::vector<nlohmann::ordered_json> resultados_de_ferramenta(const std::vector<nlohmann::json>& results);

}  // namespace zub::chat

#pragma once
// JSON forms of the call area's records, keys in the order the interface reads them.

#include "context/states.hpp"
#include "lib/json/instances.hpp"

namespace zub::call {

/// {"app", "titulo" (text or null), "appId", "desdeMs", "avisadaMs"}.
nlohmann::ordered_json loose_call_to_json(const CallSolta& call);
/// {"id", "meetingId", "motivo", "app" (text or null), "prazoMs", "horas" (only when present)}.
nlohmann::ordered_json question_to_json(const PerguntaDaGravacao& pergunta);

}  // namespace zub::call

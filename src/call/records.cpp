/*
 * Turns a loose call and a recording question into ordered JSON objects. Keys come out in the
 * order they are assigned, and absent text becomes null, while an absent "horas" leaves no key at
 * all.
 */
#include "call/records.hpp"

namespace zub::call {

nlohmann::ordered_json loose_call_to_json(const CallSolta& call) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["app"] = call.app;
    // Both branches are wrapped in the JSON type because the conditional operator needs one common
    // type for text and null.
    out["titulo"] = call.titulo ? nlohmann::ordered_json(*call.titulo) : nlohmann::ordered_json(nullptr);
    out["appId"] = call.appId;
    out["desdeMs"] = call.desdeMs;
    out["avisadaMs"] = call.avisadaMs;
    return out;
}

nlohmann::ordered_json question_to_json(const PerguntaDaGravacao& pergunta) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = pergunta.id;
    out["meetingId"] = pergunta.meetingId;
    out["motivo"] = pergunta.motivo;
    out["app"] = pergunta.app ? nlohmann::ordered_json(*pergunta.app) : nlohmann::ordered_json(nullptr);
    out["prazoMs"] = pergunta.prazoMs;
    if (pergunta.horas) out["horas"] = *pergunta.horas;
    return out;
}

}  // namespace zub::call

/*
 * Turns the records into JSON objects for the interface; ordered_json writes keys in the order
 * they are assigned, so moving an assignment changes the text produced, and empty strings are
 * still written under their keys.
 */
#include "nota/records.hpp"

namespace zub {

nlohmann::ordered_json to_json(const ArquivoDaLousa& arquivo) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["dataUrl"] = arquivo.dataUrl;
    out["mimeType"] = arquivo.mimeType;
    return out;
}

nlohmann::ordered_json to_json(const NotaDaSala& nota) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["meetingId"] = nota.meetingId;
    out["update"] = nota.update;
    return out;
}

nlohmann::ordered_json to_json(const ResultadoDaBusca& resultado) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = resultado.id;
    out["trecho"] = resultado.trecho;
    return out;
}

}  // namespace zub

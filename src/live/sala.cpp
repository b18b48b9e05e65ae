#include "live/sala.hpp"

#include <algorithm>

#include "lib/json/write.hpp"

namespace zub {

nlohmann::ordered_json to_json(const Presente& presente) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["email"] = presente.email;
    out["name"] = records::value_or_null(presente.name);
    return out;
}

nlohmann::json voice_hint_entries(const std::vector<DicaDeVoz>& hints, const std::vector<std::string>& labels) {
    auto out = nlohmann::json::array();
    for (const auto& hint : hints) {
        if (std::find(labels.begin(), labels.end(), hint.label) == labels.end()) continue;
        out.push_back(nlohmann::json{{"hint", hint.hint}, {"label", hint.label}});
    }
    return out;
}

nlohmann::json known_speaker_entries(const std::vector<FalanteConhecido>& known,
                                     const std::optional<std::string>& person_id) {
    auto out = nlohmann::json::array();
    for (const auto& speaker : known) {
        if (speaker.person_id && person_id && *speaker.person_id == *person_id) continue;
        out.push_back(nlohmann::json{{"label", speaker.label}, {"name", speaker.name}});
    }
    return out;
}

nlohmann::json room_call_entries(const std::vector<PessoaChamada>& people,
                                 const std::function<bool(std::string_view email)>& allowed) {
    auto out = nlohmann::json::array();
    for (const auto& person : people) {
        if (!allowed(person.email)) continue;
        out.push_back(nlohmann::json{{"email", person.email}, {"name", person.name}});
    }
    return out;
}

}  // namespace zub

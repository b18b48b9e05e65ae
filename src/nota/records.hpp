#pragma once
// Records of the notebook, shared notes, boards and search as the interface
// receives them (keys in this order).
#include <string>

#include "lib/json/instances.hpp"

namespace zub {

/// A stored whiteboard or board file: dataUrl, mimeType.
struct ArquivoDaLousa {
    std::string dataUrl;
    std::string mimeType;
    bool operator==(const ArquivoDaLousa&) const = default;
};

/// The payload of "live:note" and "live:presence": meetingId, update.
struct NotaDaSala {
    std::string meetingId;
    std::string update;
    bool operator==(const NotaDaSala&) const = default;
};

/// One search hit: id, trecho (the matching excerpt).
struct ResultadoDaBusca {
    std::string id;
    std::string trecho;
    bool operator==(const ResultadoDaBusca&) const = default;
};

nlohmann::ordered_json to_json(const ArquivoDaLousa& arquivo);
nlohmann::ordered_json to_json(const NotaDaSala& nota);
nlohmann::ordered_json to_json(const ResultadoDaBusca& resultado);

}  // namespace zub

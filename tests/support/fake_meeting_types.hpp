#pragma once
// FakeMeetingTypes: the meeting-type routes of the backend on a FakeBackend, over a tree it
// keeps itself. Installs:
//   GET    /api/v1/meeting-types        the tree as a JSON array (or the scripted answer)
//   POST   /api/v1/meeting-types        adds the body as a type ("id" given, else "t{n}"); 201 + the type
//   PATCH  /api/v1/meeting-types/{id}   merges the body's keys into the type; 200 + the type
//   DELETE /api/v1/meeting-types/{id}   removes the type; 204
// An unknown id answers 404 {"error": "tipo_nao_encontrado"}. Each route's answer can be
// scripted instead (the tree is then left alone). Ids are matched decoded; `changed_ids` tells
// what segment the server decoded for each PATCH and DELETE.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace zub::test {

class FakeMeetingTypes {
public:
    explicit FakeMeetingTypes(FakeBackend& server);

    /// Replaces the tree (a JSON array of type objects, sent as they are).
    void set_types(nlohmann::json types);
    nlohmann::json types() const;

    /// Scripts the answer of one method ("GET", "POST", "PATCH", "DELETE"); none: back to the tree.
    void script(const std::string& method, std::optional<Reply> reply);

    /// The decoded type ids of the PATCH and DELETE requests, in arrival order.
    std::vector<std::string> changed_ids() const;

    struct Tree;

private:
    FakeBackend& server_;
    std::shared_ptr<Tree> tree_;
};

}  // namespace zub::test

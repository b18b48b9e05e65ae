#pragma once
// FakeGroups: the group routes of the backend on a FakeBackend, over groups, members, meeting
// lists and meeting copies it keeps itself. Installs:
//   GET    /api/v1/groups, /api/v1/projects/{p}/groups    {"groups": the project's groups}
//   POST   the same                                      adds the body ("id" given, else "g{n}"); 201 + the group
//   PATCH  /api/v1/groups/{id}                           merges the body's keys; 200 + the group
//   DELETE /api/v1/groups/{id}                           removes it; 200 {"deleted": id}
//   POST   /api/v1/groups/{id}/members {"emails"}        adds them; 200 {"members": [...]}
//   DELETE /api/v1/groups/{id}/members?email=            removes it; 200 {"members": [...]}
//   GET    /api/v1/groups/{id}/meetings, /api/v1/projects/{p}/meetings, /api/v1/meetings/unfiled
//                                                        the list set with `meetings` ({"meetings": []})
//   GET    /api/v1/meetings/{id}                         the copy set with `meeting` (404 when unknown)
//   PATCH  /api/v1/meetings/{id}                         a move: 200 {"id", "groupId"} unless scripted
// An unknown group answers 404 {"error": "grupo_nao_encontrado"}. Any route's answer can be
// scripted by method and path as sent. Installed after FakeSync, its GET /api/v1/meetings/{id}
// replaces FakeSync's tips route.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace zub::test {

class FakeGroups {
public:
    explicit FakeGroups(FakeBackend& server);

    /// Replaces the groups of a project (none: the general groups), sent as they are.
    void set_groups(const std::optional<std::string>& project, nlohmann::json groups);
    nlohmann::json groups(const std::optional<std::string>& project) const;
    std::vector<std::string> members(const std::string& group) const;
    /// The answer of a meeting list route by its path after /api/v1 ("/meetings/unfiled",
    /// "/groups/g/meetings", "/projects/p/meetings").
    void meetings(const std::string& path, nlohmann::json answer);
    /// The answer of GET /meetings/{id} (decoded id).
    void meeting(const std::string& id, nlohmann::json answer);

    /// Every answer of `method` on `path` (as sent, without the query) is `reply`; none: back to
    /// the fake's own answers.
    void script(const std::string& method, const std::string& path, std::optional<Reply> reply);
    /// The next answers there, one per request, in order; the last one stays.
    void script_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies);

    struct State;

private:
    FakeBackend& server_;
    std::shared_ptr<State> state_;
};

}  // namespace zub::test

#pragma once
// FakeMinutes: the minutes, template and copilot routes of the backend on a FakeBackend, over
// templates it keeps itself (bytes, SHA-256, version), and an object store for the downloads.
// Installs:
//   GET/POST /api/v1/meeting-types/{type}/ata-templates    the type's templates / a multipart upload
//   GET/PATCH/PUT/DELETE /api/v1/ata-templates/{id}         read (with a download "url"), rename,
//                                                           re-upload ("baseHash" + "file"), delete
//   POST/DELETE /api/v1/ata-templates/{id}/lock             take or renew / release the lease
//   PUT  /api/v1/atas/{id}                                   re-upload of generated minutes
//   GET  /api/v1/meetings/{id}/ata                           the scripted minutes list
//   POST /api/v1/meetings/{id}/ata                           the scripted generation stream
//   GET  /objects/{id}                                       the document (403 page in forbidden mode)
//   POST /api/v1/meetings/copilot                            the scripted copilot stream, until the
//                                                            meeting's spend cap: {"error":"copilot_teto"}
// A foreign lease answers 409 {"error":"outro_editando","message":name} to the lock and the
// re-upload; a re-upload whose "baseHash" is not the stored hash answers 409 "versao_mudou".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace zub::test {

class FakeMinutes {
public:
    explicit FakeMinutes(FakeBackend& server);

    /// Adds (or replaces) a template of `type_id` holding `bytes` (version 1).
    void add_template(const std::string& id, const std::string& type_id, const std::string& name,
                      const std::string& bytes);
    /// Adds generated minutes that re-uploads may replace.
    void add_minutes(const std::string& id, const std::string& bytes);
    /// The template's (or minutes') stored bytes, hash and version.
    std::string bytes_of(const std::string& id) const;
    std::string hash_of(const std::string& id) const;
    std::int64_t version_of(const std::string& id) const;
    /// Someone else holds the template's lease (none: nobody).
    void set_foreign_lease(const std::string& id, std::optional<std::string> name);
    /// Changes the stored document behind the editor's back (a newer version elsewhere).
    void change_behind(const std::string& id, const std::string& bytes);
    /// The object store answers 403 with an HTML page.
    void set_downloads_forbidden(bool forbidden);
    /// The answer of the minutes list of a meeting, and of its generation.
    void script_minutes_list(const std::string& meeting_id, Reply reply);
    void script_generation(const std::string& meeting_id, Reply reply);
    /// The copilot answers `reply` until a meeting made `cap` requests; after that the cap.
    void script_copilot(Reply reply, int cap = 1000);
    int copilot_requests(const std::string& meeting_id) const;
    /// The decoded "baseHash" of every re-upload, in arrival order.
    std::vector<std::string> reupload_bases() const;

    /// The JSON record of a stored template, as the backend sends it.
    nlohmann::json template_json(const std::string& id) const;

    struct State;

private:
    FakeBackend& server_;
    std::shared_ptr<State> state_;
};

}  // namespace zub::test

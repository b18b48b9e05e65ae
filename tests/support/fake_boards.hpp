#pragma once
// FakeBoards: the backend's boards routes and the object store of board images on a
// FakeBackend. Installs, for every method:
//   /api/v1/boards...                       the scripted answer (`script`), else 200 with
//                                           {"method", "path", "body"} of the request
//   POST   /api/v1/boards/{id}/files        and /api/v1/live/meetings/{id}/files:
//                                           {"uploadUrl": base + "/store/..."} (200)
//   GET    .../files/{fileId}               {"url": base + "/store/..."} when the store holds
//                                           the image, else 404 {"error": "arquivo_ausente"}
//   DELETE .../files/{fileId}               204 (the image goes), 404 arquivo_ausente when absent
//   PUT    /store/{key}                     stores the body and its Content-Type (200)
//   GET    /store/{key}                     the stored bytes with their Content-Type (or the one
//                                           set with `serve_type`), 404 when absent
// Ids are matched as sent (still encoded); `file_keys` lists the stored keys. The store can
// refuse everything with a status (`refuse_store`). Each file route's answer can be scripted.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace zub::test {

struct StoredObject {
    std::string content_type;  ///< as the upload sent it ("" when it sent none)
    std::string bytes;
};

class FakeBoards {
public:
    explicit FakeBoards(FakeBackend& server);

    /// Scripts the answer of every request to the boards routes that is not a file route; none:
    /// back to the echo.
    void script(std::optional<Reply> reply);
    /// Scripts the answer of the file routes of one method ("GET", "POST", "DELETE"); none: back
    /// to the store.
    void script_files(const std::string& method, std::optional<Reply> reply);

    /// The object store answers every request with this status (0: it serves again).
    void refuse_store(int status);
    /// The Content-Type the store serves (none: the one stored; "" sends no Content-Type).
    void serve_type(std::optional<std::string> content_type);

    /// Puts an object into the store under the key "{owner}/{id}/{fileId}" (owner "boards" or
    /// "meetings", ids as sent).
    void put(const std::string& key, StoredObject object);
    /// The object under `key`, if any.
    std::optional<StoredObject> object(const std::string& key) const;
    /// Every key in the store.
    std::vector<std::string> file_keys() const;

    struct State;

private:
    FakeBackend& server_;
    std::shared_ptr<State> state_;
};

}  // namespace zub::test

#pragma once
// FakeBackups: the backup routes of the backend and an object store on one FakeBackend.
//   GET  /api/v1/backups          {"backups": [...]} (confirmed backups, oldest first)
//   POST /api/v1/backups          {"id": "bk{n}", "uploadUrl": base + "/store/bk{n}"}
//   PUT  /store/{id}              keeps the body as the blob; 200
//   POST /api/v1/backups/{id}     confirms an uploaded backup; {"backups": [...]}
//   GET  /api/v1/backups/{id}     {"url": base + "/store/{id}"}
//   GET  /store/{id}              the blob
//   GET  /api/v1/backups/key      {"key": base64 of the current key, "version": n}
// Each route's answer can be scripted instead ("list", "create", "upload", "confirm", "link",
// "blob", "key"). The key starts at version 1 and changes with `rotate_key`.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_backend.hpp"

namespace zub::test {

class FakeBackups {
public:
    explicit FakeBackups(FakeBackend& server);

    /// The current key's bytes and version.
    std::vector<std::uint8_t> key() const;
    std::uint8_t key_version() const;
    /// A new random key with the next version.
    void rotate_key();

    /// Scripts one route's answer (see above); none: back to the store.
    void script(const std::string& route, std::optional<Reply> reply);

    /// The blob kept under `id` (none when nothing was put).
    std::optional<std::string> blob(const std::string& id) const;
    /// Keeps `blob` under `id` as a confirmed backup (a restore's fixture).
    void put_blob(const std::string& id, std::string blob);
    /// The ids of the backups created (POST /backups), in order.
    std::vector<std::string> created() const;

    /// The object store's address prefix (base + "/store/").
    std::string store_prefix() const;

    struct State;

private:
    FakeBackend& server_;
    std::shared_ptr<State> state_;
};

}  // namespace zub::test

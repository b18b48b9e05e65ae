/*
 * Lists a meeting's people and records who was present, with the storage work run on the blocking
 * pool. Both the listing and the call into the live room start from `people_job`, so they see the
 * same people after the guest merge. The listing then fills in missing guest photos, while
 * recording stores the ids first and afterwards reads the list again to find whom to call.
 */
#include "commands/meeting_attendance.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "commands/db_error.hpp"
#include "directory/directory.hpp"
#include "falantes/promover_convidados.hpp"
#include "lib/async/sleep.hpp"
#include "live/participants.hpp"
#include "meetings/records.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Storage jobs for the blocking pool, made outside the co_await (see `async::on_pool`).
std::function<StorageResult<std::vector<AttendanceEntry>>()> people_job(std::shared_ptr<Store> store, std::string id) {
    // The job owns its store pointer and id, because it runs on a pool thread and must not depend
    // on the coroutine's locals.
    return [store = std::move(store), id = std::move(id)] { return falantes::promover_convidados(*store, id); };
}
std::function<StorageResult<void>()> image_job(std::shared_ptr<Store> store, std::string id, std::string guest_id,
                                               std::string image) {
    return [store = std::move(store), id = std::move(id), guest_id = std::move(guest_id), image = std::move(image)] {
        return set_guest_image(*store, id, guest_id, image);
    };
}
std::function<StorageResult<void>()> present_job(std::shared_ptr<Store> store, std::string id,
                                                 std::vector<std::string> ids) {
    return [store = std::move(store), id = std::move(id), ids = std::move(ids)] {
        return set_present_people(*store, id, ids);
    };
}

// Only guests qualify, so a project person without an image stays without one. An e-mail that is
// set but "" counts as missing, which spares a useless look-up.
bool wants_photo(const AttendanceEntry& entry) {
    return entry.guest && !entry.person.image && entry.person.email && !entry.person.email->empty();
}

}  // namespace

asio::awaitable<void> chamar_convidados_para_a_sala(App& app, std::string meeting_id) {
    auto store = app.state<Store>();
    if (!store) co_return;
    auto people = co_await async::on_pool(app.blocking(), people_job(store, meeting_id));
    std::vector<live::PersonToCall> present;
    if (people) {
        for (const auto& entry : *people) {
            // Present people without an e-mail are left out, since the e-mail is what identifies
            // them in the call.
            if (entry.present && entry.person.email) present.push_back({*entry.person.email, entry.person.name});
        }
    }
    co_await live::chamar_para_a_sala(app, std::move(meeting_id), std::move(present));
}

asio::awaitable<Result<nlohmann::ordered_json>> meeting_attendance(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    App& app = args.app();
    auto people = co_await async::on_pool(app.blocking(), people_job(store, meeting_id));
    if (!people) co_return fail(db_error_code(args.command(), people.error()));

    // One directory look-up at a time; a photo that cannot be stored is not shown either.
    for (auto& entry : *people) {
        if (!wants_photo(entry)) continue;
        auto photo = co_await directory::directory_photo(app, *entry.person.email);
        // A guest without a directory photo is skipped; the others are still tried and the listing
        // does not fail.
        if (!photo) continue;
        auto stored = co_await async::on_pool(app.blocking(), image_job(store, meeting_id, entry.person.id, *photo));
        // `image_job` received its own copy of the photo, so this one can still be moved into the
        // answer.
        if (stored) entry.person.image = std::move(*photo);
    }
    auto out = nlohmann::ordered_json::array();
    for (const auto& entry : *people) out.push_back(write_attendance_entry(entry));
    co_return out;
}

asio::awaitable<Result<json>> set_meeting_attendance(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto ids = ZUB_CO_TRY(args.required<std::vector<std::string>>("ids"));
    App& app = args.app();
    auto stored = co_await async::on_pool(app.blocking(), present_job(store, meeting_id, std::move(ids)));
    if (!stored) co_return fail(db_error_code(args.command(), stored.error()));
    // Must follow the successful write: the people are read again there, and their present flags
    // have to reflect the new ids. The call returns nothing, so it cannot change the null answer.
    co_await chamar_convidados_para_a_sala(app, meeting_id);
    co_return nullptr;
}

}  // namespace zub::commands

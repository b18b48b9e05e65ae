/*
 * Each command here writes to the store first and tells others afterwards, so an event or room
 * message goes out only once the store has accepted the change. Adding a guest is a coroutine
 * because it awaits the directory and the room call between its writes; the person it builds is
 * filled in along the way and becomes the answer. Removing and matching do their storage work
 * directly on the calling thread.
 */
#include "commands/meeting_guests.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/db_error.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "directory/directory.hpp"
#include "lib/async/sleep.hpp"
#include "lib/text.hpp"
#include "lib/uuid.hpp"
#include "live/participants.hpp"
#include "meetings/records.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kMeetingVoices = "meeting:voices";

// Jobs made outside the coroutine (GCC 12 mishandles lambdas that capture a coroutine's locals).
std::function<StorageResult<void>()> guest_job(std::shared_ptr<Store> store, std::string meeting_id, Person guest) {
    // The job owns its arguments and a share of the store, so it stays valid on the pool thread
    // whatever the coroutine does with its own copies.
    return [store = std::move(store), meeting_id = std::move(meeting_id), guest = std::move(guest)] {
        return upsert_guest(*store, meeting_id, guest.id, guest.name, guest.email, guest.side);
    };
}
std::function<StorageResult<void>()> image_job(std::shared_ptr<Store> store, std::string meeting_id,
                                               std::string guest_id, std::string image) {
    return [store = std::move(store), meeting_id = std::move(meeting_id), guest_id = std::move(guest_id),
            image = std::move(image)] { return set_guest_image(*store, meeting_id, guest_id, image); };
}

// The guest as the arguments give it, with a new id.
Person new_guest(std::string name, const std::optional<std::string>& email, const std::optional<std::string>& side) {
    Person guest;
    guest.id = new_uuid_v4();
    guest.name = std::move(name);
    // A missing side is read as empty text and so ends up on the same side as an unknown word.
    guest.side = person_side_from_text(side.value_or(std::string()));
    if (email) {
        auto trimmed = std::string(words::trim(*email));
        // Lowering may give no result, and then the trimmed text is kept as typed. "  ABC "
        // becomes "abc"; "   " becomes empty and leaves the guest without an e-mail, which also
        // skips the photo and the call.
        auto lowered = to_lower_unicode(trimmed).value_or(trimmed);
        if (!lowered.empty()) guest.email = std::move(lowered);
    }
    guest.active = true;
    return guest;
}

// Precondition: the guest has an e-mail, because it is dereferenced without a test. The caller
// stays inside its own e-mail check.
std::vector<live::PersonToCall> one_call(const Person& guest) {
    return {live::PersonToCall{*guest.email, guest.name}};
}

}  // namespace

asio::awaitable<Result<nlohmann::ordered_json>> add_meeting_guest(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto name = ZUB_CO_TRY(args.required<std::string>("name"));
    auto email = ZUB_CO_TRY(args.optional<std::string>("email"));
    auto side = ZUB_CO_TRY(args.optional<std::string>("side"));
    App& app = args.app();

    // Trimmed before the test, so a name made of spaces is refused and a stored name has no outer
    // spaces.
    auto trimmed = std::string(words::trim(name));
    if (trimmed.empty()) co_return fail("nome_vazio");
    Person guest = new_guest(std::move(trimmed), email, side);
    // The guest goes in before the photo, which is then set by this guest's id. A guest the store
    // refused is neither looked up nor called.
    auto stored = co_await async::on_pool(app.blocking(), guest_job(store, meeting_id, guest));
    if (!stored) co_return fail(db_error_code(args.command(), stored.error()));

    if (guest.email) {
        if (auto photo = co_await directory::directory_photo(app, *guest.email)) {
            auto kept = co_await async::on_pool(app.blocking(), image_job(store, meeting_id, guest.id, *photo));
            // The answer shows the photo only when the store kept it, so it does not promise an
            // image that a later load would lack.
            if (kept) guest.image = std::move(*photo);
        }
        co_await live::chamar_para_a_sala(app, meeting_id, one_call(guest));
    }
    // Emitted after the photo step, so a listener that reloads on it can find the photo too.
    emit_meetings_changed(app);
    co_return write_person(guest);
}

Result<json> remove_meeting_guest(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto person_id = ZUB_TRY(args.required<std::string>("personId"));
    auto removed = remove_guest(*store, meeting_id, person_id);
    if (!removed) return fail(db_error_code(args.command(), removed.error()));
    emit_meetings_changed(args.app());
    return nullptr;
}

Result<json> match_meeting_speaker(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto person_id = ZUB_TRY(args.required<std::string>("personId"));
    auto name = ZUB_TRY(args.required<std::string>("name"));
    auto label = ZUB_TRY(args.optional<std::string>("label"));
    auto assigned = assign_speaker(*store, meeting_id, person_id, name, label);
    if (!assigned) return fail(db_error_code(args.command(), assigned.error()));
    emit_event(args.app(), kMeetingVoices, meeting_id);
    // A missing label is sent as null, not left out: the message keeps its four keys and can say
    // that the person now has no label. Whether the room took it does not change the answer.
    json message{
        {"label", label ? json(*label) : json(nullptr)}, {"name", name}, {"personId", person_id}, {"type", "speaker"}};
    (void)send_to_open_room(args.app(), meeting_id, message);
    return nullptr;
}

}  // namespace zub::commands

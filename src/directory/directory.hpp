#pragma once
// The organisation's people directory on the backend: name suggestions while the user types, a
// person's card, and colleagues' photos through a cache kept for the App's lifetime. Each
// operation sends at most one request, which gives up after the directory time-out (a setting,
// 4 s) counted from the connection to the end of the body; the token wait is not counted. No
// failure reaches the caller: it becomes an empty list or none. No status is special (a 401
// does not expire the sign-in). Logs under zub_desktop_lib::directory.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "directory/records.hpp"
#include "lib/guarded.hpp"

namespace zub {
class App;
}

namespace zub::directory {

inline constexpr std::string_view kLogTarget = "zub_desktop_lib::directory";

/// The App's photo cache (`app.ensure<PhotoCache>()`): key `photo_cache_key`, value the card's
/// photo or none for a card without one. Entries are only added or overwritten; no limit, no
/// expiry, kept across sign-out. The lock is taken only to read or write one entry. Once a
/// holder unwound with it held, the cache is bypassed for good.
struct PhotoCache {
    Guarded<std::unordered_map<std::string, std::optional<std::string>>> entries;
};

/// The cache key of an address: trimmed of Unicode white space and Unicode lower-cased. None
/// when the address is not valid UTF-8.
std::optional<std::string> photo_cache_key(std::string_view email);

/// GET /directory?q=<trimmed query>: the people the backend suggests, in its order. A query under
/// 2 characters after trimming answers [] without a token, request or log line. Every failure
/// answers [] (logged at DEBUG, or WARN when the address is refused). Runs in the caller's task.
boost::asio::awaitable<std::vector<DirectoryPerson>> search_directory(App& app, std::string query);

/// GET /directory/profile?email=<trimmed address>: the person's card, or none for an empty
/// address, no token, no answer in time, a status outside 2xx (DEBUG "sem cartão para esta
/// pessoa") or a body that is not a card. Runs in the caller's task.
boost::asio::awaitable<std::optional<PersonProfile>> fetch_person_profile(App& app, std::string email);

/// The photo of a colleague of the organisation's mail domain: from the cache, else from the
/// card (requested with the key), whose non-blank "image" is kept as received. None for an
/// address outside the domain (never requested, never cached), a card without a photo (cached
/// as such) or a failed card request (not cached: the next call asks again). Runs in the
/// caller's task; never holds the cache lock while waiting.
boost::asio::awaitable<std::optional<std::string>> directory_photo(App& app, std::string email);

}  // namespace zub::directory

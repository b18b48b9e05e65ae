/*
 * Looks up people, profiles and photos through the backend's directory routes, giving an empty
 * result instead of an error when a lookup fails. Search and profile share one way of opening a
 * request: the head is judged first, and the body is read only after a success status. The photo
 * lookup builds on the profile lookup and keeps its outcomes in a cache held by the App, keyed by
 * the normalized address.
 */
#include "directory/directory.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include "auth/backend_request.hpp"
#include "auth/login.hpp"
#include "auth/token.hpp"
#include "context/app.hpp"
#include "lib/http/client.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::directory {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kClientNotBuilt = "não deu para montar o cliente da busca";
constexpr std::string_view kSearchFailed = "busca de pessoas falhou — seguindo com texto livre";
constexpr std::string_view kNoSuggestions = "o servidor não devolveu sugestões";
constexpr std::string_view kUnexpectedSuggestions = "sugestões vieram num formato inesperado";
constexpr std::string_view kNoCard = "sem cartão para esta pessoa";

// Compared with a count of characters after trimming, not bytes, so a single accented letter is
// still too short.
constexpr std::size_t kShortestQuery = 2;

// The directory's requests give up as a whole (connection, head and body) after the time-out.
http::ClientOptions directory_client_options(App& app) {
    http::ClientOptions options = backend::route_options(app, backend::RouteKind::small);
    options.total_timeout = app.settings().directory_timeout;
    // The connect limit is only ever lowered: with a directory time-out of 4 s, a limit of 10 s
    // becomes 4 s and one of 2 s stays.
    options.connect_timeout = std::min(options.connect_timeout, app.settings().directory_timeout);
    return options;
}

// The address of a directory route with one query parameter (built outside the co_await: see
// `async::on_pool`).
std::string route_with_param(App& app, std::string_view path, std::string name, std::string value) {
    return backend::route_url(app, path, {{std::move(name), std::move(value)}});
}

// GET with only the bearer header; answers the head (the body still streams) or the failure that
// came before it.
asio::awaitable<std::expected<http::Stream, backend::CallError>> open_get(App& app, std::string url) {
    co_return co_await backend::open(app, http::Method::get, std::move(url), {}, directory_client_options(app));
}

}  // namespace

// Trimming and lower-casing make "Ana" and " ANA " share one key; there is none when lower-casing
// fails.
std::optional<std::string> photo_cache_key(std::string_view email) {
    return to_lower_unicode(trim_white_space(email));
}

// Each early exit answers an empty list, so a caller can't tell a failed search from one without
// matches; the log tells most of them apart.
asio::awaitable<std::vector<DirectoryPerson>> search_directory(App& app, std::string query) {
    const std::string trimmed(trim_white_space(query));
    if (count_chars(trimmed) < kShortestQuery) co_return std::vector<DirectoryPerson>{};

    auto stream = co_await open_get(app, route_with_param(app, "/directory", "q", trimmed));
    if (!stream) {
        const auto& e = stream.error();
        // A missing token is answered before the logging below, so searching while signed out
        // leaves no line in the log.
        if (e.failure == backend::Failure::no_token) co_return std::vector<DirectoryPerson>{};
        // The client refuses the backend's address before sending anything: a setup fault.
        if (e.cause && e.cause->kind == http::Failure::Kind::refused_url) {
            log::warn(kLogTarget, kClientNotBuilt, {{"error", e.detail}});
        } else {
            log::debug(kLogTarget, kSearchFailed, {{"error", e.detail}});
        }
        co_return std::vector<DirectoryPerson>{};
    }
    if (!stream->head().success()) {
        log::debug(kLogTarget, kNoSuggestions, {{"status", http::status_text(stream->status())}});
        co_return std::vector<DirectoryPerson>{};
    }
    auto body = co_await stream->read_all();
    if (!body) {
        log::debug(kLogTarget, kUnexpectedSuggestions, {{"error", http::describe_http_error(body.error())}});
        co_return std::vector<DirectoryPerson>{};
    }
    auto people = read_directory_search_answer(*body);
    if (!people) {
        log::debug(kLogTarget, kUnexpectedSuggestions, {{"error", people.error()}});
        co_return std::vector<DirectoryPerson>{};
    }
    co_return std::move(*people);
}

// A blank address, a failed request, a refused status and an unreadable body all answer none; of
// these, only the status is logged here.
asio::awaitable<std::optional<PersonProfile>> fetch_person_profile(App& app, std::string email) {
    const std::string trimmed(trim_white_space(email));
    if (trimmed.empty()) co_return std::nullopt;

    auto stream = co_await open_get(app, route_with_param(app, "/directory/profile", "email", trimmed));
    if (!stream) co_return std::nullopt;
    if (!stream->head().success()) {
        log::debug(kLogTarget, kNoCard, {{"status", http::status_text(stream->status())}});
        co_return std::nullopt;
    }
    auto body = co_await stream->read_all();
    if (!body) co_return std::nullopt;
    auto profile = read_person_profile(*body);
    if (!profile) co_return std::nullopt;
    co_return std::move(*profile);
}

asio::awaitable<std::optional<std::string>> directory_photo(App& app, std::string email) {
    auto key = photo_cache_key(email);
    // The domain is checked on the normalized key, before the cache and the network, so an address
    // outside the allowed domains causes no request and gets no entry.
    if (!key || !auth::is_allowed_email_domain(app, *key)) co_return std::nullopt;

    auto& cache = app.ensure<PhotoCache>();
    // The outer level says whether the cache had an entry, the inner one whether that person has a
    // photo. A stored "no photo" is therefore a hit and spares another request.
    std::optional<std::optional<std::string>> hit;
    {
        // The block ends the lock before the co_await below; held across it, the lock would make
        // other lookups wait for the network. A poisoned lock counts as a miss.
        auto entries = cache.entries.lock();
        if (!entries.poisoned()) {
            if (auto it = entries->find(*key); it != entries->end()) hit = it->second;
        }
    }
    if (hit) co_return std::move(*hit);

    // The backend gets the key, so one card answers for every spelling of the address.
    auto profile = co_await fetch_person_profile(app, *key);
    // A failed lookup is not cached, so the next call for this address asks the backend again.
    if (!profile) co_return std::nullopt;

    std::optional<std::string> photo;
    // A blank image becomes none, and that outcome is cached like a real photo.
    if (profile->image && !is_blank(*profile->image)) photo = std::move(profile->image);
    {
        auto entries = cache.entries.lock();
        // The lock was free during the request, so two lookups of one address may both fetch, and
        // the later write stays. With a poisoned lock the photo is still returned, just not kept.
        if (!entries.poisoned()) (*entries)[*key] = photo;
    }
    co_return photo;
}

}  // namespace zub::directory

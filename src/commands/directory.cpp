/*
 * Each command reads one required argument, awaits the directory lookup and turns the result into
 * JSON; only a failed argument read ends it early, since there is no lookup error to test here.
 */
#include "commands/directory.hpp"

#include <string>
#include <utility>

#include "directory/directory.hpp"
#include "lib/json/write.hpp"

namespace zub::commands {

namespace asio = boost::asio;

asio::awaitable<Result<nlohmann::ordered_json>> search_directory(Args args) {
    auto query = ZUB_CO_TRY(args.required<std::string>("query"));
    auto people = co_await directory::search_directory(args.app(), std::move(query));
    co_return records::list(people);
}

asio::awaitable<Result<nlohmann::ordered_json>> person_profile(Args args) {
    auto email = ZUB_CO_TRY(args.required<std::string>("email"));
    auto profile = co_await directory::fetch_person_profile(args.app(), std::move(email));
    co_return records::value_or_null(profile);
}

}  // namespace zub::commands

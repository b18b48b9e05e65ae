#pragma once
// Commands over the people directory. Once their argument is read they never fail: a failure
// answers [] or null.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `search_directory {query}` → [DirectoryPerson] in the backend's order; [] on any failure.
boost::asio::awaitable<Result<nlohmann::ordered_json>> search_directory(Args args);
/// `person_profile {email}` → the PersonProfile, or null when there is none.
boost::asio::awaitable<Result<nlohmann::ordered_json>> person_profile(Args args);

}  // namespace zub::commands

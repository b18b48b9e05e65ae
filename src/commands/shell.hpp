#pragma once
// The shell's own commands. All three are synchronous: they run on the main thread.
#include <string>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `app_version`: answers the version text; arguments are ignored.
Result<nlohmann::json> app_version(const Args& args);

/// `open_link {url}`: reads `url` as an absolute web address and hands it to the system's
/// default handler, waiting for the hand-over. Null; "parametro_invalido" when the text is not an
/// address or the address is refused; "interno" when the hand-over failed.
Result<nlohmann::json> open_link(const Args& args);

/// `open_manual_download`: opens the backend's manual-download page without waiting for the
/// handler. Null, or the system's error text unchanged.
Result<nlohmann::json> open_manual_download(const Args& args);

/// The manual-download page: `backend_url` + "/baixar/" + the platform word.
std::string manual_download_address(std::string_view backend_url);

}  // namespace zub::commands

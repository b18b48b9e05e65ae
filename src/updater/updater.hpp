#pragma once
// The updater the interface drives: check the release document, download the update for this
// platform while verifying its minisign signature, and install it over the program's executable.
// The restart that follows runs the program at the executable's path (platform::restart).
//
// Release document (GET Settings::updater_endpoint, no token, no redirect):
//   {"version": "1.0.28", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature>"}}}
// "signature" is the signature file, base64-encoded as a whole (or the file's text itself). Its
// trusted comment names the release: "versao=1.0.28 plataforma=linux-x86_64" (white-space-separated
// tokens, other tokens ignored), so an older signed release cannot be passed off as a newer one.
//
// Every operation runs as a task of the runtime; one runs at a time per App.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::updater {

/// This build's platform word: "linux-x86_64" (or "linux-aarch64").
std::string_view platform_word();

/// Where and how the updater works; made from the App's settings on first use (the release
/// document on the release host, the configured key, the executable this process started
/// from). Tests point it at a loopback server and a temporary executable before the first call.
struct UpdaterSetup {
    std::string endpoint;                               ///< "https://" + release_host + "/releases/latest.json"
    std::string pubkey;                                 ///< the minisign public key file, base64
    std::optional<std::filesystem::path> executable;    ///< none: the path this process started from
    std::chrono::milliseconds check_timeout{30'000};    ///< the document's request, in all
    std::chrono::milliseconds piece_timeout{60'000};    ///< the longest wait for a piece of the update
    std::uint64_t max_size = std::uint64_t{512} << 20;  ///< announced or received
};

/// The App's updater setup (created from its settings on first use). Set it up before the first
/// operation; any thread.
UpdaterSetup& setup(App& app);

/// The updater's failures.
struct UpdateError {
    enum class Kind {
        offline,       ///< the release server cannot be reached, or a piece did not arrive in time
        signature,     ///< the signature is not the configured key's, names another release, or does not match
        not_checked,   ///< download or install before a check found an update (or before a download)
        not_writable,  ///< the executable's folder is not the user's to write (a system install)
        failed,        ///< anything else: a bad document, too large, a status, a local write
    };
    Kind kind = Kind::failed;
    std::string detail;  ///< for the log line

    /// "update_offline", "update_signature", "update_not_checked", "update_not_writable", "update_failed".
    std::string_view code() const;
    std::string log_text() const;
};

/// An event the download emits: "updater:progress" {received, total (null when unknown)}, at
/// most every 250 ms, plus the last.
inline constexpr std::string_view kProgressEvent = "updater:progress";

/// Deletes the temporary files (".zub-desktop-" and a UUID) that downloads cut short left beside
/// the executable; a file a live download holds stays (INFO "restos de atualização apagados"
/// {apagados} when something went). `check` does it first; start-up runs it in the background.
boost::asio::awaitable<void> sweep_leftovers(App& app);
/// Spawns `sweep_leftovers` on the App's runtime and returns at once.
void start_leftover_sweep(App& app);

/// Sweeps the leftovers (`sweep_leftovers`), then GETs the release document (30 s in all, 1 MiB, strict JSON). Answers
/// null unless it names a version newer than this build's with an entry for this platform; else {version,
/// currentVersion, date, notes}, kept as the pending update (INFO "atualização encontrada").
boost::asio::awaitable<Result<nlohmann::ordered_json>> check(App& app);

/// Downloads the pending update beside the executable, hashing it as it streams, and keeps it
/// for `install`. Refuses before fetching when the folder is not the user's, or the signature
/// is another key's, legacy, or names another version or platform. Answers null.
boost::asio::awaitable<Result<nlohmann::ordered_json>> download(App& app);

/// Renames the downloaded update over the executable (0755) and syncs the folder
/// (INFO "atualização conferida e instalada"). Answers null.
boost::asio::awaitable<Result<nlohmann::ordered_json>> install(App& app);

/// `download`, then `install`.
boost::asio::awaitable<Result<nlohmann::ordered_json>> download_and_install(App& app);

}  // namespace zub::updater

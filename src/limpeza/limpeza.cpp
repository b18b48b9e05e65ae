/*
 * Sweeps a fixed set of leftovers out of one folder on a detached thread and logs what went.
 * `spawn_cleanup_thread` hands the path to `limpar_app_antigo`, which runs the passes and writes
 * one summary line. The passes work through error codes: a failed deletion costs a warning, and
 * the sweep goes on with the next name.
 */
#include "limpeza/limpeza.hpp"

#include <array>
#include <system_error>
#include <thread>

#include "lib/json/strict.hpp"
#include "lib/log.hpp"

namespace zub::limpeza {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::limpeza";
constexpr std::array kOldFolders = {"chats", "meetings", "vault"};
constexpr std::array kOldFiles = {"chat-sync.json", "drive-sync.json", "audio-settings.json"};

}  // namespace

void apagar_arquivo_antigo(const fs::path& path, const std::string& name, std::vector<std::string>& apagados) {
    std::error_code ec;
    if (fs::remove(path, ec) && !ec) {
        apagados.push_back(name);
        return;
    }
    // `fs::remove` answers false without an error when nothing was there; the warning would then
    // carry a success message.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    log::warn(kTarget, "não deu para apagar o arquivo do app antigo", {{"error", ec.message()}, {"arquivo", name}});
}

std::vector<std::string> limpar_pasta_antiga(const fs::path& folder) {
    std::vector<std::string> apagados;

    // 1. Old folders: a real folder goes with its content; anything else of that name (a file, a
    //    link) is deleted as a file, so a link's target is never touched.
    for (const char* name : kOldFolders) {
        auto path = folder / name;
        std::error_code ec;
        auto status = fs::symlink_status(path, ec);
        if (ec || !fs::exists(status)) continue;
        // The status is the link's own, not its target's: with `chats` a real folder and `vault` a
        // link to one, the list gets "chats/" and "vault".
        if (fs::is_directory(status)) {
            fs::remove_all(path, ec);
            if (!ec) {
                apagados.push_back(std::string(name) + "/");
            } else {
                log::warn(kTarget, "não deu para apagar a pasta do app antigo",
                          {{"error", ec.message()}, {"pasta", name}});
            }
            continue;
        }
        apagar_arquivo_antigo(path, name, apagados);
    }

    // 2. Old files: only regular files (a link is followed for this test).
    for (const char* name : kOldFiles) {
        auto path = folder / name;
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) apagar_arquivo_antigo(path, name, apagados);
    }

    // 3. Database copies left by an old clean-up.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return apagados;
    // `increment(ec)` and not `++`, which throws: an exception leaving the detached thread would
    // end the process.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // `zub.db` itself is shorter than the prefix, so it stays.
        if (!name.starts_with(kDatabaseCopyPrefix)) continue;
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);  // links are left alone
        if (type_ec || !fs::is_regular_file(status)) continue;
        apagar_arquivo_antigo(it->path(), name, apagados);
    }
    return apagados;
}

void limpar_app_antigo(const fs::path& folder) {
    auto apagados = limpar_pasta_antiga(folder);
    if (apagados.empty()) return;
    log::info(kTarget, "restos do app antigo apagados", {{"apagados", json::compact(nlohmann::json(apagados))}});
}

void spawn_cleanup_thread(fs::path folder) {
    // The `std::thread` constructor throws when the system cannot start a thread; the caller then
    // goes on without the clean-up.
    try {
        // The closure owns its path, since the caller's frame may be gone while the detached
        // thread still runs.
        std::thread([folder = std::move(folder)] { limpar_app_antigo(folder); }).detach();
    } catch (const std::system_error& e) {
        log::warn(kTarget, "não deu para iniciar a limpeza do app antigo", {{"error", e.what()}});
    }
}

}  // namespace zub::limpeza

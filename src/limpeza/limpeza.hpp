#pragma once
// Start-up clean-up of what an older installation left in the application data folder.
#include <filesystem>
#include <string>
#include <vector>

namespace zub::limpeza {

/// Starts the clean-up thread (detached) and returns at once.
void spawn_cleanup_thread(std::filesystem::path folder);

/// The clean-up thread's body: sweeps, then logs INFO "restos do app antigo apagados" when
/// something was deleted.
void limpar_app_antigo(const std::filesystem::path& folder);

/// The three passes; answers what was deleted, in order ("chats/" for a folder, a bare name for
/// a file). Links are never followed when deleting.
std::vector<std::string> limpar_pasta_antiga(const std::filesystem::path& folder);

/// Deletes one file; appends `name` to `apagados` on success, logs WARN on failure.
void apagar_arquivo_antigo(const std::filesystem::path& path, const std::string& name,
                           std::vector<std::string>& apagados);

inline constexpr std::string_view kDatabaseCopyPrefix = "zub.db.antes-da-limpeza-";

}  // namespace zub::limpeza

#pragma once
// A file a plugin hands to the user: its content checked, its name cleaned into the save
// dialog's suggestion, the user's choice awaited, and the bytes written so that a failure never
// costs a file that was there.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::plugins {

inline constexpr std::size_t kFileContentMaxReceived = 69'905'068;
inline constexpr std::size_t kFileContentMaxBytes = 52'428'800;
inline constexpr std::size_t kFileStemMaxChars = 120;

/// The dialog's suggestion: the cleaned name and, when it has one, its extension (the filter).
struct SuggestedName {
    std::string name;
    std::optional<std::string> extension;
    bool operator==(const SuggestedName&) const = default;
};

/// Cleans a plugin's file name: control characters and "\"*/:<>?\\|" become "_", surrounding
/// white space, trailing dots and spaces and leading dots go, "arquivo" stands in for nothing;
/// an extension of 1 to 10 ASCII letters and digits after the last dot (not the first
/// character) is kept, with the text before it cut to 120 characters; without one the whole
/// name is cut to 120 characters.
SuggestedName clean_file_name(std::string_view nome);

/// The bytes to write: `conteudo` decoded as strict standard base64 once trimmed (`base64`),
/// else its UTF-8 bytes. "parametro_invalido" when it was received larger than 69,905,068 bytes,
/// does not decode, or passes 52,428,800 bytes.
Result<std::string> file_content(std::string conteudo, bool base64);

/// `plugin_arquivo_salvar`: checks the content (a refusal shows no dialog), shows the save
/// dialog (owned by "main" when it exists) and waits for it holding nothing, then writes on the
/// blocking pool. true written; false cancelled; "interno" no answer, or the write failed (WARN
/// "não deu para gravar o arquivo do plugin" {error} under zub_desktop_lib::plugins::arquivo).
boost::asio::awaitable<Result<nlohmann::json>> salvar_arquivo_do_plugin(App& app, std::string nome,
                                                                        std::string conteudo, bool base64);

}  // namespace zub::plugins

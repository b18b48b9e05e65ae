#include "ata/local_copy.hpp"

#include <system_error>

#include "auth/backend_request.hpp"
#include "config/settings.hpp"
#include "context/app.hpp"
#include "lib/unicode.hpp"

namespace zub::ata {
namespace {

constexpr std::string_view kTemplatesFolder = "modelos-de-ata";
constexpr std::string_view kMinutesFolder = "atas";

bool reserved(char c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

bool control(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

}  // namespace

bool valid_document_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<std::filesystem::path, ErroDaAta> caminho_do_modelo(App& app, std::string_view id, DocumentKind kind) {
    if (!valid_document_id(id)) return std::unexpected(ErroDaAta::disco());
    auto base = resolve_data_folder(app.settings());
    if (!base) return std::unexpected(ErroDaAta::disco());
    auto folder = *base / (kind == DocumentKind::ata_template ? kTemplatesFolder : kMinutesFolder) / std::string(id);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error)) return std::unexpected(ErroDaAta::disco());
    return folder;
}

std::string collect_filtered_chars(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (reserved(c)) c = '-';
    }
    return out;
}

std::string nome_do_arquivo_do_modelo(std::string_view name) {
    std::string name_part(trim_white_space(collect_filtered_chars(name)));
    // A control character would make a name the file system cuts (NUL) or shows garbled.
    for (char& c : name_part) {
        if (control(c)) c = '-';
    }
    while (!name_part.empty() && name_part.back() == '.') name_part.pop_back();
    if (name_part.empty()) return "modelo.docx";
    return name_part + ".docx";
}

std::optional<std::string> format_one_of_two(DocumentKind kind, std::string_view id) {
    return backend::route_with_id(kind == DocumentKind::ata_template ? "/ata-templates/" : "/atas/", id);
}

std::string endereco_do_backend(App& app) {
    return app.settings().backend_url;
}

}  // namespace zub::ata

#include "ata/local_copy.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <zip.h>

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

// The hash each local copy held when it was last in step with the backend, by path.
struct CopiasEmDia {
    std::mutex mutex;
    std::map<std::string, std::string> hashes;
};

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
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

std::string cortar_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    while (end > 0 && continuation(text[end])) --end;
    return std::string(text.substr(0, end));
}

std::string nome_do_arquivo_do_modelo(std::string_view name) {
    std::string name_part(trim_white_space(collect_filtered_chars(name)));
    // A control character would make a name the file system cuts (NUL) or shows garbled.
    for (char& c : name_part) {
        if (control(c)) c = '-';
    }
    // The whole name must fit one path component.
    name_part = cortar_utf8(name_part, kMaxFileNameBytes - kDocxExtension.size());
    while (!name_part.empty() && name_part.back() == '.') name_part.pop_back();
    if (name_part.empty()) return "modelo.docx";
    return name_part + std::string(kDocxExtension);
}

std::string nome_da_copia_guardada(std::string_view file_name, int n) {
    std::string_view stem = file_name;
    if (stem.ends_with(kDocxExtension)) stem.remove_suffix(kDocxExtension.size());
    std::string suffix = " (alterações locais";
    if (n > 1) suffix += " " + std::to_string(n);
    suffix += ")" + std::string(kDocxExtension);
    return cortar_utf8(stem, kMaxFileNameBytes - suffix.size()) + suffix;
}

namespace {

// Whether the ZIP end of central directory record, with its comment, ends the file. The record:
// the signature, 16 bytes, the comment's length (2 bytes), then the comment. A package is read
// from this record backwards, and an editor that rewrites the file writes it last, so a copy cut
// short has none at its end.
bool ends_with_end_record(std::string_view bytes) {
    constexpr std::string_view kSignature{"PK\x05\x06", 4};
    constexpr std::size_t kRecord = 22;
    constexpr std::size_t kLongestComment = 0xFFFF;
    if (bytes.size() < kRecord) return false;
    const std::size_t last = bytes.size() - kRecord;
    const std::size_t first = last > kLongestComment ? last - kLongestComment : 0;
    for (std::size_t at = last + 1; at-- > first;) {
        if (bytes.substr(at, kSignature.size()) != kSignature) continue;
        const std::size_t comment = static_cast<unsigned char>(bytes[at + 20]) |
                                    (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 21])) << 8);
        if (at + kRecord + comment == bytes.size()) return true;
    }
    return false;
}

struct DiscardPackage {
    void operator()(zip_t* package) const { zip_discard(package); }
};
using Package = std::unique_ptr<zip_t, DiscardPackage>;

// The package over `bytes` (not copied), its central directory checked against every entry's
// local header (ZIP_CHECKCONS: names, method, CRC-32 and sizes alike, the data inside the file);
// none when anything disagrees.
Package open_package(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_t* package = nullptr;
    if (zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error)) {
        package = zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error);
        if (package == nullptr) zip_source_free(source);
    }
    zip_error_fini(&error);
    return Package(package);
}

// Reads one entry to its end through `buffer`: libzip checks there that its CRC-32 is the one
// its headers carry; the size it inflates to must be the declared one too.
bool entry_reads_whole(zip_t* package, zip_uint64_t index, std::vector<char>& buffer) {
    zip_stat_t declared;
    if (zip_stat_index(package, index, 0, &declared) != 0 || (declared.valid & ZIP_STAT_SIZE) == 0) return false;
    zip_file_t* entry = zip_fopen_index(package, index, 0);
    if (entry == nullptr) return false;
    zip_uint64_t total = 0;
    zip_int64_t got = 0;
    do {
        got = zip_fread(entry, buffer.data(), buffer.size());
        if (got > 0) total += static_cast<zip_uint64_t>(got);
    } while (got > 0);
    const bool closed = zip_fclose(entry) == 0;
    return got == 0 && closed && total == declared.size;
}

}  // namespace

bool is_whole_document(std::string_view bytes) {
    if (!ends_with_end_record(bytes)) return false;
    // An editor that writes over the copy in place leaves the old end record and central
    // directory behind its new bytes until it reaches them: every entry is tested as
    // `unzip -t` does. The entries stream through one small buffer, however large the document.
    constexpr std::size_t kChunk = 64 * 1024;
    Package package = open_package(bytes);
    if (!package) return false;
    const zip_int64_t entries = zip_get_num_entries(package.get(), 0);
    if (entries < 0) return false;
    std::vector<char> buffer(kChunk);
    for (zip_int64_t i = 0; i < entries; ++i) {
        if (!entry_reads_whole(package.get(), static_cast<zip_uint64_t>(i), buffer)) return false;
    }
    return true;
}

void lembrar_copia_em_dia(App& app, const std::filesystem::path& path, std::string hash) {
    auto& copias = app.ensure<CopiasEmDia>();
    std::lock_guard lock(copias.mutex);
    copias.hashes[path.string()] = std::move(hash);
}

std::optional<std::string> copia_em_dia(App& app, const std::filesystem::path& path) {
    auto& copias = app.ensure<CopiasEmDia>();
    std::lock_guard lock(copias.mutex);
    auto found = copias.hashes.find(path.string());
    if (found == copias.hashes.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> format_one_of_two(DocumentKind kind, std::string_view id) {
    return backend::route_with_id(kind == DocumentKind::ata_template ? "/ata-templates/" : "/atas/", id);
}

std::string endereco_do_backend(App& app) {
    return app.settings().backend_url;
}

}  // namespace zub::ata

#pragma once
// The interface's files, compiled in as one constant table of brotli streams behind a perfect-hash
// map, and the answer to a request made to the interface origin (`serve_file`).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/perfect_hash.hpp"
#include "lib/error.hpp"

namespace zub::config {

enum class CspKind : std::uint8_t { script = 0, style = 1 };

/// A hash source of the security policy: "'sha256-" + base64 digest + "'".
struct CspHashSource {
    CspKind kind;
    std::string_view text;
};

/// One entry of the file map: offsets into the key text and into the stored bytes.
struct FileEntry {
    std::uint64_t key_offset;
    std::uint64_t key_length;
    std::uint64_t data_offset;
    std::uint64_t data_length;
};

struct PageHashes {
    std::string_view key;
    std::span<const CspHashSource> sources;
};

/// The three constant parts of the table, as the build-time generator writes them.
struct EmbeddedTableData {
    std::uint64_t file_hash_key = 0;
    std::span<const Displacement> file_displacements;
    std::span<const FileEntry> file_entries;
    std::string_view key_text;                    ///< every key, back to back
    std::span<const unsigned char> stored_bytes;  ///< every brotli stream, back to back
    std::span<const CspHashSource> every_page;    ///< script hashes of every script file
    std::uint64_t page_hash_key = 0;
    std::span<const Displacement> page_displacements;
    std::span<const PageHashes> page_entries;
};

/// The table that the build generated from the `web/` folder.
const EmbeddedTableData& generated_table();

/// The table object: constant, shared without a lock, every call decompresses into its own buffer.
class EmbeddedFiles {
public:
    explicit EmbeddedFiles(const EmbeddedTableData& data) : data_(&data) {}
    /// The table compiled into this executable.
    static EmbeddedFiles compiled_in() { return EmbeddedFiles(generated_table()); }

    /// The stored (compressed) bytes under `key`; no allocation. None on a miss.
    std::optional<std::span<const unsigned char>> stored(std::string_view key) const;
    /// The decompressed file under `key`; none on a miss or when the stream does not decompress.
    std::optional<std::string> get_file(std::string_view key) const;
    /// Every (key, stored bytes) in table order.
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> list_files() const;
    /// The every-page sources, then the page's own sources when the page has some.
    std::vector<CspHashSource> csp_hashes_for(std::string_view page_key) const;

    std::size_t size() const { return data_->file_entries.size(); }

private:
    std::string_view key_at(std::size_t i) const;
    const EmbeddedTableData* data_;
};

/// Decompresses one complete brotli stream; none when it is damaged or truncated.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

/// The answer to one request for a file.
struct ServedFile {
    std::string body;
    std::string content_type;
    std::optional<std::string> csp;
};

/// The fixed texts of the nonce markers that a page may carry.
inline constexpr std::string_view kScriptNonceMarker = "__ZUB_SCRIPT_NONCE_M__";
inline constexpr std::string_view kStyleNonceMarker = "__ZUB_STYLE_NONCE_M__";

/// A source of 64-bit nonces (the system's secure random source in the product).
using NonceSource = std::uint64_t (*)();
/// 8 bytes from the operating system's secure random source, read little-endian.
std::uint64_t secure_random_u64();

struct ServeOptions {
    std::string_view origin;                 ///< the interface origin, e.g. "zub://localhost"
    std::optional<std::string_view> policy;  ///< the configured security policy, if any
    NonceSource nonce = &secure_random_u64;
};

/// Serves `request_address` from `files`: path decoding, key forming, the fall-backs to
/// ".html", "/index.html" and "index.html", the content type, and for a page the rebuilt policy
/// with fresh nonces. Fails with "asset not found: {path}" when even the page is missing.
Result<ServedFile> serve_file(const EmbeddedFiles& files, std::string_view request_address,
                              const ServeOptions& options);

/// An HTTP-like response for the webview's scheme handler.
struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

/// `serve_file` turned into a response: 200 with Access-Control-Allow-Origin (`window_origin`),
/// Content-Type and, for a page, Content-Security-Policy; or 500 text/plain with the failure's
/// text (logged at error level).
SchemeResponse respond_to_request(const EmbeddedFiles& files, std::string_view request_address,
                                  std::string_view window_origin, const ServeOptions& options);

// Steps of `serve_file`, exposed for tests.

/// The requested path of an address: cut at "?"/"#", origin removed, one trailing "/" removed,
/// percent-decoded (bad UTF-8 becomes U+FFFD), "" → "index.html", one leading "/" removed.
std::string requested_path(std::string_view request_address, std::string_view origin);
/// The table key of a path: "/" and "\" separate, repeats count once, "." dropped.
std::string key_of_path(std::string_view path);
/// The content type from the body's signature and the requested path's extension.
std::string content_type_for(std::string_view requested_path, std::string_view body);
/// Replaces invalid UTF-8 sequences with U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace zub::config

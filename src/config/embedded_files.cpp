/*
 * Serves the pages and resources packed into the executable. A request address becomes a path and
 * then a table key; the entry found by perfect hashing is decompressed, and a chain of fallbacks
 * ends at index.html. HTML pages are stamped with fresh nonces, and the policy is extended with
 * those nonces and the page's stored hashes, so body and policy belong together and must come from
 * the same call. `respond_to_request` wraps the outcome in a response with its headers.
 */
#include "config/embedded_files.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/url/web_address.hpp"

namespace zub::config {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::config::embedded";

// One directive of a policy. The policy is held as a vector of these, so it is written back in the
// order it was read.
struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    std::size_t start = 0;
    // The "<=" lets an empty policy or a closing ";" pass once with an empty piece, which yields
    // no words and so no directive. "a b; c" gives a with source b, then c without sources.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view piece = policy.substr(start, end - start);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        std::vector<std::string> words;
        std::size_t w = 0;
        while (w <= piece.size()) {
            std::size_t sp = piece.find(' ', w);
            if (sp == std::string_view::npos) sp = piece.size();
            // Neighbouring spaces give an empty stretch, which is skipped instead of becoming an
            // empty source.
            if (sp > w) words.emplace_back(piece.substr(w, sp - w));
            w = sp + 1;
        }
        if (!words.empty()) {
            Directive d{words.front(), {}};
            d.sources.assign(words.begin() + 1, words.end());
            auto same = std::find_if(out.begin(), out.end(), [&](const Directive& x) { return x.name == d.name; });
            if (same != out.end()) {
                *same = std::move(d);  // a map keeps the last value of a repeated name
            } else {
                out.push_back(std::move(d));
            }
        }
        if (end == policy.size()) break;
        start = end + 1;
    }
    return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& d : directives) {
        // The separator goes before each directive but the first, so the text does not end in ";
        // ".
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

// Replaces every marker by its own fresh nonce; answers the nonces in marker order.
std::vector<std::uint64_t> stamp_nonces(std::string& page, std::string_view marker, NonceSource nonce) {
    std::vector<std::uint64_t> nonces;
    std::size_t pos = 0;
    while ((pos = page.find(marker, pos)) != std::string::npos) {
        std::uint64_t n = nonce();
        std::string text = std::to_string(n);
        page.replace(pos, marker.size(), text);
        // The search goes on behind the inserted digits, so the new text is not scanned again and
        // the loop always advances.
        pos += text.size();
        nonces.push_back(n);
    }
    return nonces;
}

void add_sources(std::vector<Directive>& policy, std::string_view name, const std::vector<std::uint64_t>& nonces,
                 const std::vector<std::string_view>& hashes) {
    // With nothing to add, the policy must stay as it is: a new directive would replace the
    // default-src fallback, and a nonce or hash makes browsers ignore 'unsafe-inline' in the same
    // directive.
    if (nonces.empty() && hashes.empty()) return;
    auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
    if (it == policy.end()) {
        policy.push_back({std::string(name), {}});
        it = policy.end() - 1;
    }
    auto& sources = it->sources;
    // A directive created here no longer falls back to default-src, so without 'self' the
    // application's own files of that kind would be refused.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    // The number is written in decimal, as `stamp_nonces` writes it into the page: 42 gives
    // 'nonce-42'. The browser compares the two as text, so both must keep the same form.
    for (auto n : nonces) sources.push_back(fmt::format("'nonce-{}'", n));
    for (auto h : hashes) sources.emplace_back(h);
}

struct Signature {
    std::string_view bytes;
    std::string_view type;
};

bool starts_with_bytes(std::string_view body, std::string_view prefix) {
    return body.size() >= prefix.size() && body.substr(0, prefix.size()) == prefix;
}

// The HTML openings of the sniffing rules: after white space, one of these tags (any case)
// followed by a space or ">".
bool looks_like_html(std::string_view body) {
    static constexpr std::array<std::string_view, 17> kTags = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    std::size_t i = 0;
    while (i < body.size() &&
           (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r' || body[i] == '\f'))
        ++i;
    std::string_view rest = body.substr(i);
    for (auto tag : kTags) {
        // A tag must have one more character behind it, which also keeps the comparison and
        // `rest[tag.size()]` within the body. "<br>" fails against "<B", because the next
        // character is "r", and matches "<BR".
        if (rest.size() <= tag.size()) continue;
        // Only the body's character is raised to upper case, so the tags in the table must be
        // written in upper case.
        bool same = std::equal(tag.begin(), tag.end(), rest.begin(),
                               [](char t, char c) { return t == std::toupper(static_cast<unsigned char>(c)); });
        if (!same) continue;
        char next = rest[tag.size()];
        if (next == ' ' || next == '>') return true;
    }
    return false;
}

std::optional<std::string_view> sniff(std::string_view body) {
    using namespace std::string_view_literals;
    // The "sv" suffix keeps the full length of signatures that contain zero bytes. Without it
    // "\x00\x00\x01\x00" would end at its first byte and become an empty prefix, which matches
    // every body.
    static constexpr std::array<Signature, 10> kSignatures = {{
        {"\x89PNG\r\n\x1a\n"sv, "image/png"},
        {"wOFF"sv, "application/font-woff"},
        {"wOF2"sv, "application/font-woff"},
        {"\xff\xd8\xff"sv, "image/jpeg"},
        {"GIF87a"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
        {"%PDF-"sv, "application/pdf"},
        {"\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
        {"\x00\x01\x00\x00\x00"sv, "font/ttf"},
        {"OTTO"sv, "font/otf"},
    }};
    for (const auto& s : kSignatures)
        if (starts_with_bytes(body, s.bytes)) return s.type;
    // RIFF is a container shared by several formats; bytes 4 to 7 hold a size, so the format's own
    // name is looked for at byte 8.
    if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "image/webp";
    if (looks_like_html(body)) return "text/html";
    return std::nullopt;
}

std::string type_by_extension(std::string_view path) {
    auto dot = path.rfind('.');
    // Only the text after the last dot counts: "app.min.js" gives "js". A path without a dot is
    // compared whole.
    std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "jsonld") return "application/ld+json";
    if (ext == "mp4") return "video/mp4";
    if (ext == "bin") return "application/octet-stream";
    if (ext == "rtf") return "application/rtf";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
    // Unlisted endings count as pages, which suits addresses without an extension, such as
    // "settings".
    return "text/html";
}

}  // namespace

// ---- table ----

std::string_view EmbeddedFiles::key_at(std::size_t i) const {
    // The key is a view into the table's shared text, so it lives as long as the table's data.
    const FileEntry& e = data_->file_entries[i];
    return data_->key_text.substr(e.key_offset, e.key_length);
}

std::optional<std::span<const unsigned char>> EmbeddedFiles::stored(std::string_view key) const {
    const auto& d = *data_;
    // An empty table has no slot to point at, so it is answered before any hashing.
    if (d.file_displacements.empty() || d.file_entries.empty()) return std::nullopt;
    std::size_t slot = phf_slot(phf_hashes(key, d.file_hash_key), d.file_displacements, d.file_entries.size());
    // A perfect hash sends unknown keys to some slot too; only this comparison tells a stored key
    // from a foreign one.
    if (key_at(slot) != key) return std::nullopt;
    const FileEntry& e = d.file_entries[slot];
    return d.stored_bytes.subspan(e.data_offset, e.data_length);
}

// A missing entry and one that does not decompress both give no value, so `serve_file` moves on to
// its next fallback in either case.
std::optional<std::string> EmbeddedFiles::get_file(std::string_view key) const {
    auto bytes = stored(key);
    if (!bytes) return std::nullopt;
    return brotli_decompress(*bytes);
}

// Lists the entries in slot order, with their bytes still compressed. Names and bytes are views
// into the table, not copies.
std::vector<std::pair<std::string_view, std::span<const unsigned char>>> EmbeddedFiles::list_files() const {
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
        const FileEntry& e = data_->file_entries[i];
        out.emplace_back(key_at(i), data_->stored_bytes.subspan(e.data_offset, e.data_length));
    }
    return out;
}

std::vector<CspHashSource> EmbeddedFiles::csp_hashes_for(std::string_view page_key) const {
    const auto& d = *data_;
    // The hashes meant for every page come first, and a page without an entry of its own still
    // gets them.
    std::vector<CspHashSource> out(d.every_page.begin(), d.every_page.end());
    if (d.page_displacements.empty() || d.page_entries.empty()) return out;
    std::size_t slot = phf_slot(phf_hashes(page_key, d.page_hash_key), d.page_displacements, d.page_entries.size());
    const PageHashes& page = d.page_entries[slot];
    // As in `stored`, the slot may belong to another page, whose hashes must not be let into this
    // policy.
    if (page.key == page_key) out.insert(out.end(), page.sources.begin(), page.sources.end());
    return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    // At least 64 bytes, so that doubling makes the buffer grow even for an empty stream: 64, 128,
    // 256.
    out.resize(std::max<std::size_t>(stream.size(), 64));
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t written = 0;
    BrotliDecoderResult result;
    for (;;) {
        std::size_t available_out = out.size() - written;
        // Worked out anew in each round, because the resize below may have moved the buffer.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // Counts the output of all rounds. A full buffer of 64 gives 64 written; after doubling,
        // the next round has 64 bytes free behind them.
        written = out.size() - available_out;
        // The whole stream is handed over at once, so a request for more input also leaves the
        // loop: it means the stream was cut short.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        out.resize(out.size() * 2);
    }
    // Released before the result is judged, so both ways out free the decoder.
    BrotliDecoderDestroyInstance(state);
    // A complete stream consumes every stored byte; anything else is a damaged entry.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    out.resize(written);
    return out;
}

std::uint64_t secure_random_u64() {
    unsigned char bytes[8];
    std::size_t got = 0;
    // A call may be interrupted by a signal or bring fewer bytes than asked for, so the loop goes
    // on until all eight are filled.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel's source is always there on the systems we run on; without it a page
            // cannot get a nonce it can trust.
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    std::uint64_t v = 0;
    // Byte 0 ends up lowest whatever the machine's byte order: 01 02 followed by zeros gives
    // 0x0201, or 513.
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    return v;
}

// ---- serving ----

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds hold for the second byte only. Narrowing them shuts out overlong forms
        // after E0 and F0, surrogates after ED and code points above U+10FFFF after F4.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Bytes 80 to C1 and F5 to FF cannot begin a sequence, so each one is replaced by
            // itself.
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is one invalid subpart.
        std::size_t j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            // A sequence cut off by the end of the text is treated like a broken one.
            if (i + j >= n) {
                ok = false;
                break;
            }
            unsigned char t = s[i + j];
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (t < l || t > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            out += kReplacement;
            // Skips only the bytes that fitted; the one that broke the sequence is read again as a
            // new start. E2 82 41 gives one replacement character followed by "A".
            i += j;
        }
    }
    return out;
}

std::string requested_path(std::string_view request_address, std::string_view origin) {
    // The query and fragment are cut off before decoding, so an encoded "%3F" in a name is not
    // taken for the start of a query.
    std::string_view address = request_address.substr(0, request_address.find_first_of("?#"));
    std::string_view rest;
    if (address.size() > origin.size() && address.substr(0, origin.size()) == origin)
        rest = address.substr(origin.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string path = utf8_lossy(url::percent_decode(rest));
    if (path.empty()) return "index.html";
    if (path.front() == '/') path.erase(0, 1);
    return path;
}

// Gives every path the form of the table's keys, with one leading slash and single separators:
// "a//./b\c" becomes "/a/b/c". A ".." is kept as an ordinary part, since the key is compared with
// stored names and does not walk directories.
std::string key_of_path(std::string_view path) {
    std::string key;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = path.find_first_of("/\\", i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        i = end + 1;
    }
    if (key.empty()) key = "/";
    return key;
}

std::string content_type_for(std::string_view path, std::string_view body) {
    // SVG is decided by its name, because it is text that may open with a tag or comment the
    // sniffing would take for HTML.
    if (path.ends_with(".svg")) return type_by_extension(path);
    // The content outranks the name: a PNG stored under another ending is still announced as
    // image/png.
    if (auto sniffed = sniff(body); sniffed && *sniffed != "text/plain") return std::string(*sniffed);
    return type_by_extension(path);
}

Result<ServedFile> serve_file(const EmbeddedFiles& files, std::string_view request_address,
                              const ServeOptions& options) {
    std::string path = requested_path(request_address, options.origin);

    // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
    // `served_key` follows each attempt, because the page test and the hashes below need the key
    // of the entry found, not the one asked for.
    std::string served_key = key_of_path(path);
    std::optional<std::string> body = files.get_file(served_key);
    if (!body) {
        log::debug(kTarget, fmt::format("Asset `{}` not found; fallback to {}.html", path, path));
        served_key = key_of_path(path + ".html");
        body = files.get_file(served_key);
    }
    if (!body) {
        log::debug(kTarget, fmt::format("Asset `{}` not found; fallback to {}/index.html", path, path));
        served_key = key_of_path(path + "/index.html");
        body = files.get_file(served_key);
    }
    if (!body) {
        log::debug(kTarget, fmt::format("Asset `{}` not found; fallback to index.html", path));
        // An unknown address is thus answered with the start page as a success; the call fails
        // only when that page cannot be read either.
        served_key = key_of_path("index.html");
        body = files.get_file(served_key);
    }
    if (!body) return fail(fmt::format("asset not found: {}", path));

    ServedFile served;
    if (served_key.ends_with(".html")) {
        std::string page = utf8_lossy(*body);
        if (options.policy) {
            // Parsed afresh for each request, because the nonces added below belong to this one
            // response.
            std::vector<Directive> policy = parse_policy(*options.policy);
            std::vector<std::string_view> scripts, styles;
            for (const auto& source : files.csp_hashes_for(served_key))
                (source.kind == CspKind::script ? scripts : styles).push_back(source.text);
            // Stamping must come before `add_sources`, which needs the nonces that were written
            // into the page.
            auto script_nonces = stamp_nonces(page, kScriptNonceMarker, options.nonce);
            add_sources(policy, "script-src", script_nonces, scripts);
            auto style_nonces = stamp_nonces(page, kStyleNonceMarker, options.nonce);
            add_sources(policy, "style-src", style_nonces, styles);
            served.csp = write_policy(policy);
        }
        served.body = std::move(page);
    } else {
        // Other files keep their bytes untouched; the UTF-8 repair done for pages would damage
        // images and fonts.
        served.body = std::move(*body);
    }
    // The type is taken from the requested path, so a page found by fallback for "docs" has no
    // ending to go by and relies on sniffing or the default.
    served.content_type = content_type_for(path, served.body);
    return served;
}

SchemeResponse respond_to_request(const EmbeddedFiles& files, std::string_view request_address,
                                  std::string_view window_origin, const ServeOptions& options) {
    SchemeResponse response;
    auto served = serve_file(files, request_address, options);
    if (!served) {
        log::error(kTarget, served.error().code);
        // A failure is answered as a plain-text response carrying the error text, so the window
        // gets a reply in either case.
        response.status = 500;
        response.headers = {{"Access-Control-Allow-Origin", std::string(window_origin)},
                            {"Content-Type", "text/plain"}};
        response.body = served.error().code;
        return response;
    }
    response.status = 200;
    response.headers = {{"Access-Control-Allow-Origin", std::string(window_origin)},
                        {"Content-Type", std::move(served->content_type)}};
    // Sent only for pages served with a policy; its nonces are the ones stamped into this body.
    if (served->csp) response.headers.emplace_back("Content-Security-Policy", std::move(*served->csp));
    response.body = std::move(served->body);
    return response;
}

}  // namespace zub::config

// zub-embed: turns the interface's build output into the constant table that the executable
// serves its pages from. Every file is brotli-compressed (quality 11, window 2^22); compressed
// streams are cached by content so a rebuild only compresses what changed. The big data goes
// into two binary files that the generated source pulls in with the assembler's `.incbin`; the
// source itself holds only the small tables (perfect-hash displacements, offsets, hashes).
//
// usage: zub-embed <input folder> <output folder> <cache folder>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/perfect_hash.hpp"

namespace fs = std::filesystem;
using zub::config::PhfLayout;

namespace {

constexpr int kQuality = 11;
constexpr int kWindowBits = 22;

[[noreturn]] void die(const std::string& message) {
    std::cerr << "zub-embed: " << message << "\n";
    std::exit(1);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes only when the content changed, so unchanged outputs keep their time stamps.
void write_if_changed(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        if (old.str() == content) return;
    }
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) die("cannot write " + tmp.string());
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) die("cannot write " + tmp.string());
    }
    fs::rename(tmp, path, ec);
    if (ec) die("cannot rename " + tmp.string() + ": " + ec.message());
}

std::string sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 1024, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(size);
    return out;
}

std::string compress_cached(const std::string& data, const fs::path& cache_dir) {
    fs::path cached =
        cache_dir / (hex(sha256(data)) + ".q" + std::to_string(kQuality) + "w" + std::to_string(kWindowBits) + ".br");
    std::error_code ec;
    if (fs::exists(cached, ec)) return read_all(cached);
    std::string stream = compress(data);
    write_if_changed(cached, stream);
    return stream;
}

bool is_script(std::string_view key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.ends_with(".js") || lower.ends_with(".mjs");
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// A C++ string literal for any bytes (octal escapes never run into the next character).
std::string literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

// A path for the assembler's string (the build folder never holds quotes or new lines).
std::string asm_path(const fs::path& p) {
    std::string s = fs::absolute(p).string();
    if (s.find_first_of("\"\n\\") != std::string::npos) die("output path not usable by the assembler: " + s);
    return s;
}

struct File {
    std::string key;
    std::string stored;
    std::uint64_t data_offset = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: zub-embed <input folder> <output folder> <cache folder>");
    const fs::path input = argv[1], output = argv[2], cache = argv[3];
    std::error_code ec;
    fs::create_directories(output, ec);
    fs::create_directories(cache, ec);
    if (!fs::is_directory(input)) die("not a folder: " + input.string());

    // Every regular file, keyed by its path below the input folder.
    std::vector<File> files;
    std::vector<std::pair<std::string, std::string>> script_hashes;  // (upper-case key, source)
    for (auto it = fs::recursive_directory_iterator(input); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        std::string rel = fs::relative(it->path(), input).generic_string();
        std::string key = "/" + rel;
        std::string data = read_all(it->path());
        if (is_script(key)) script_hashes.emplace_back(upper(key), "'sha256-" + base64(sha256(data)) + "'");
        files.push_back({key, compress_cached(data, cache), 0});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    std::stable_sort(script_hashes.begin(), script_hashes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // Identical stored bytes share one copy.
    std::string data_blob;
    std::map<std::string, std::uint64_t> by_content;
    for (auto& f : files) {
        auto [it, inserted] = by_content.try_emplace(f.stored, data_blob.size());
        if (inserted) data_blob += f.stored;
        f.data_offset = it->second;
    }

    std::vector<std::string_view> file_keys, page_keys;
    for (const auto& f : files) {
        file_keys.push_back(f.key);
        if (f.key.ends_with(".html")) page_keys.push_back(f.key);
    }
    std::vector<std::vector<std::string_view>> sets = {file_keys, page_keys};
    auto layouts = zub::config::place_key_sets(sets);
    if (!layouts) die("no perfect-hash placement found (duplicate keys?)");
    const PhfLayout& file_layout = (*layouts)[0];
    const PhfLayout& page_layout = (*layouts)[1];

    std::string key_blob;
    std::ostringstream entries;
    for (std::size_t slot = 0; slot < file_layout.order.size(); ++slot) {
        const File& f = files[file_layout.order[slot]];
        entries << "    FileEntry{" << key_blob.size() << "u, " << f.key.size() << "u, " << f.data_offset << "u, "
                << f.stored.size() << "u},\n";
        key_blob += f.key;
    }

    auto displacements = [](const PhfLayout& layout) {
        std::ostringstream out;
        for (const auto& d : layout.displacements) out << "    Displacement{" << d.d1 << "u, " << d.d2 << "u},\n";
        return out.str();
    };

    std::ostringstream every_page;
    for (const auto& [name, source] : script_hashes)
        every_page << "    CspHashSource{CspKind::script, " << literal(source) << "},\n";

    std::ostringstream pages;
    for (std::size_t slot = 0; slot < page_layout.order.size(); ++slot)
        pages << "    PageHashes{" << literal(page_keys[page_layout.order[slot]]) << ", {}},\n";

    const fs::path keys_bin = output / "embedded_keys.bin";
    const fs::path data_bin = output / "embedded_data.bin";
    write_if_changed(keys_bin, key_blob);
    write_if_changed(data_bin, data_blob);

    std::ostringstream src;
    src << "// Generated by zub-embed from the interface folder. Do not edit.\n"
        << "// keys sha256 " << hex(sha256(key_blob)) << "\n"
        << "// data sha256 " << hex(sha256(data_blob)) << "\n"
        << "#include <array>\n\n#include \"config/embedded_files.hpp\"\n\n"
        << "__asm__(\n"
        << "    \".section .rodata.zub_embedded,\\\"a\\\",@progbits\\n\"\n"
        << "    \".globl zub_embedded_keys\\n.hidden zub_embedded_keys\\n.balign 16\\nzub_embedded_keys:\\n\"\n"
        << "    \".incbin \\\"" << asm_path(keys_bin) << "\\\"\\n\"\n"
        << "    \".globl zub_embedded_data\\n.hidden zub_embedded_data\\n.balign 16\\nzub_embedded_data:\\n\"\n"
        << "    \".incbin \\\"" << asm_path(data_bin) << "\\\"\\n\"\n"
        << "    \".byte 0\\n.previous\\n\");\n\n"
        << "extern \"C\" const unsigned char zub_embedded_keys[];\n"
        << "extern \"C\" const unsigned char zub_embedded_data[];\n\n"
        << "namespace zub::config {\nnamespace {\n\n"
        << "constexpr std::array<Displacement, " << file_layout.displacements.size() << "> kFileDisplacements = {{\n"
        << displacements(file_layout) << "}};\n"
        << "constexpr std::array<FileEntry, " << file_layout.order.size() << "> kFileEntries = {{\n"
        << entries.str() << "}};\n"
        << "constexpr std::array<CspHashSource, " << script_hashes.size() << "> kEveryPage = {{\n"
        << every_page.str() << "}};\n"
        << "constexpr std::array<Displacement, " << page_layout.displacements.size() << "> kPageDisplacements = {{\n"
        << displacements(page_layout) << "}};\n"
        << "const std::array<PageHashes, " << page_layout.order.size() << "> kPages = {{\n"
        << pages.str() << "}};\n\n"
        << "}  // namespace\n\n"
        << "const EmbeddedTableData& generated_table() {\n"
        << "    static const EmbeddedTableData table{\n"
        << "        .file_hash_key = " << file_layout.hash_key << "ULL,\n"
        << "        .file_displacements = kFileDisplacements,\n"
        << "        .file_entries = kFileEntries,\n"
        << "        .key_text = std::string_view(reinterpret_cast<const char*>(zub_embedded_keys), " << key_blob.size()
        << "u),\n"
        << "        .stored_bytes = std::span<const unsigned char>(zub_embedded_data, " << data_blob.size() << "u),\n"
        << "        .every_page = kEveryPage,\n"
        << "        .page_hash_key = " << page_layout.hash_key << "ULL,\n"
        << "        .page_displacements = kPageDisplacements,\n"
        << "        .page_entries = kPages,\n"
        << "    };\n"
        << "    return table;\n"
        << "}\n\n"
        << "}  // namespace zub::config\n";
    write_if_changed(output / "embedded_table.cpp", src.str());
    std::cout << "zub-embed: " << files.size() << " files, " << data_blob.size() << " bytes stored, "
              << script_hashes.size() << " script hashes\n";
    return 0;
}

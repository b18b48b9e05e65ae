/*
 * Turns a list of files into one table held in memory: the keys are placed by perfect hash, then
 * the compressed streams and key texts are appended in slot order, with an entry noting where each
 * lies. Script and page hashes are gathered next, and the finished vectors are handed to the table
 * data last. That order matters, because the entries hold offsets into text and bytes that must
 * already be in their final layout.
 */
#include "support/embedded_table_builder.hpp"

#include <algorithm>
#include <stdexcept>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/perfect_hash.hpp"

namespace zub::test {

std::string brotli_compress(const std::string& bytes, int quality) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
    // Holds the room in the buffer before the call and the length of the stream after it, which is
    // why the string is cut to it at the end.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // A 32-byte digest becomes 44 base64 characters, and the encoder also writes a closing zero
    // byte, so 45 of the 48 are touched and n is 44.
    std::string b64(48, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, sizeof digest);
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

std::unique_ptr<BuiltTable> BuiltTable::build(std::vector<TableFile> files, int quality,
                                              std::vector<std::string> page_sources) {
    std::unique_ptr<BuiltTable> t(new BuiltTable());
    // These are views into the keys of files, so that vector must stay unchanged while they are
    // used.
    std::vector<std::string_view> keys, pages;
    for (const auto& f : files) {
        keys.push_back(f.key);
        if (f.key.ends_with(".html")) pages.push_back(f.key);
    }
    std::vector<std::vector<std::string_view>> sets = {keys, pages};
    auto layouts = config::place_key_sets(sets);
    if (!layouts) throw std::runtime_error("keys could not be placed");

    const auto& fl = (*layouts)[0];
    for (std::size_t slot = 0; slot < fl.order.size(); ++slot) {
        const TableFile& f = files[fl.order[slot]];
        std::string stream = brotli_compress(f.bytes, quality);
        if (f.damage_stream) stream.resize(stream.size() / 2);
        // Offsets are taken before the append: after a first key of 4 characters, the second
        // entry's key starts at 4.
        t->entries_.push_back({t->keys_.size(), f.key.size(), t->stored_.size(), stream.size()});
        t->keys_ += f.key;
        t->stored_.insert(t->stored_.end(), stream.begin(), stream.end());
    }
    t->file_displacements_ = fl.displacements;

    std::vector<std::pair<std::string, std::string>> scripts;
    for (const auto& f : files) {
        if (!f.key.ends_with(".js")) continue;
        std::string upper = f.key;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        scripts.emplace_back(upper, sha256_source(f.bytes));
    }
    std::stable_sort(scripts.begin(), scripts.end(), [](auto& a, auto& b) { return a.first < b.first; });
    t->hash_texts_.reserve(scripts.size() + page_sources.size());
    for (auto& s : scripts) t->hash_texts_.push_back(s.second);
    for (auto& s : page_sources) t->hash_texts_.push_back(s);
    // The script hashes come first in hash_texts_ and the page sources after them, so
    // scripts.size() is the border between the two loops.
    for (std::size_t i = 0; i < scripts.size(); ++i)
        t->every_page_.push_back({config::CspKind::script, t->hash_texts_[i]});
    for (std::size_t i = scripts.size(); i < t->hash_texts_.size(); ++i)
        t->page_sources_.push_back({config::CspKind::style, t->hash_texts_[i]});

    // The second layout numbers the pages alone, so its order indexes pages and not files.
    const auto& pl = (*layouts)[1];
    t->page_keys_.reserve(pl.order.size());
    for (std::size_t slot = 0; slot < pl.order.size(); ++slot) t->page_keys_.emplace_back(pages[pl.order[slot]]);
    for (const auto& key : t->page_keys_) t->pages_.push_back({key, t->page_sources_});
    t->page_displacements_ = pl.displacements;

    t->data_ = config::EmbeddedTableData{
        .file_hash_key = fl.hash_key,
        .file_displacements = t->file_displacements_,
        .file_entries = t->entries_,
        .key_text = t->keys_,
        .stored_bytes = t->stored_,
        .every_page = t->every_page_,
        .page_hash_key = pl.hash_key,
        .page_displacements = t->page_displacements_,
        .page_entries = t->pages_,
    };
    return t;
}

}  // namespace zub::test

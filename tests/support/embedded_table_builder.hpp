#pragma once
// Builds an embedded-file table in memory, laid out exactly as the build-time generator lays it
// out (same perfect-hash placement, brotli streams), from files given as (key, bytes).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/embedded_files.hpp"

namespace zub::test {

struct TableFile {
    std::string key;
    std::string bytes;
    bool damage_stream = false;  ///< store a cut brotli stream instead of the whole one
};

class BuiltTable {
public:
    /// Compresses every file (quality 5 unless told), places the keys, adds one script hash per
    /// ".js" file (by upper-case key) and gives each ".html" page an own list of `page_sources`.
    static std::unique_ptr<BuiltTable> build(std::vector<TableFile> files, int quality = 5,
                                             std::vector<std::string> page_sources = {});
    config::EmbeddedFiles files() const { return config::EmbeddedFiles(data_); }
    const config::EmbeddedTableData& data() const { return data_; }

private:
    BuiltTable() = default;
    std::string keys_;
    std::vector<unsigned char> stored_;
    std::vector<config::FileEntry> entries_;
    std::vector<config::Displacement> file_displacements_, page_displacements_;
    std::vector<std::string> hash_texts_;
    std::vector<config::CspHashSource> every_page_;
    std::vector<std::string> page_keys_;
    std::vector<config::CspHashSource> page_sources_;
    std::vector<config::PageHashes> pages_;
    config::EmbeddedTableData data_;
};

/// "'sha256-" + base64 of the SHA-256 of `bytes` + "'".
std::string sha256_source(const std::string& bytes);

/// One complete brotli stream of `bytes`.
std::string brotli_compress(const std::string& bytes, int quality = 5);

}  // namespace zub::test

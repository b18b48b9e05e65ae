#pragma once
// Semantic versions (2.0.0): parsing and precedence, for the updater's "is it newer" question.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  ///< dot-separated identifiers; empty for a release
    // Build metadata is read and ignored: it has no precedence.
};

/// Parses "MAJOR.MINOR.PATCH[-pre][+build]" strictly (no leading zeros, no "v"); none otherwise.
std::optional<Version> parse_version(std::string_view text);

/// Semantic version precedence: less, equal or greater.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace zub::updater

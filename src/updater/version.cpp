/*
 * Turns version text into a Version and ranks two of them, rejecting malformed text instead of
 * guessing at it. parse_version cuts the text from the right, build metadata first, then the
 * pre-release, then the three numbers, using the small checks above it. compare relies on what
 * parsing guarantees, notably that numeric identifiers have no leading zeros, so a Version built
 * by hand must keep to that.
 */
#include "updater/version.hpp"

#include <charconv>

namespace zub::updater {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "0" passes, "01" does not.
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Digits beyond 64 bits, such as 18446744073709551616, give none instead of wrapping.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Always yields at least one part and keeps empty ones: "1..2" gives "1", "" and "2", so the
// callers' checks can reject the gap. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::string_view core = text;
    // Cut before looking for a hyphen, since metadata may contain one: "1.0.0+a-b" has no
    // pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        for (auto part : split(core.substr(plus + 1), '.'))
            if (!identifier_chars(part)) return std::nullopt;
        core = core.substr(0, plus);
    }
    Version v;
    // The first hyphen separates; later ones belong to the identifier, so "1.0.0-rc-1" yields
    // "rc-1".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        for (auto part : split(core.substr(dash + 1), '.')) {
            if (!identifier_chars(part)) return std::nullopt;
            if (all_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
            v.pre_release.emplace_back(part);
        }
        core = core.substr(0, dash);
    }
    auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    if (a.pre_release.empty()) return std::strong_ordering::greater;
    if (b.pre_release.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Compared as text because an identifier may have more digits than an integer holds:
            // "10" beats "9" by length.
            if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list wins: alpha comes before alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace zub::updater

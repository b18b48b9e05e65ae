/*
 * Recognises meeting applications from an application key and takes the meeting title out of a
 * window title. A window title is trimmed, then goes to the Teams rule when the Teams marker is in
 * it and otherwise to the Meet rule, which answers none when its prefix is missing. Both rules can
 * also answer an origin without a title: the application is known, but the window names no
 * meeting. Nothing is kept between calls.
 */
#include "call/titulo.hpp"

#include <algorithm>

#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::call {
namespace {

constexpr std::string_view kTeamsMarker = "| Microsoft Teams";

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Full Unicode lower-casing; a key that is not valid UTF-8 (a path on Linux may hold any bytes)
// is lower-cased in its ASCII letters only.
std::string lowered(std::string_view text) {
    if (auto lower = to_lower_unicode(text)) return std::move(*lower);
    return ascii_lowered(text);
}

std::string_view trimmed(std::string_view text) {
    return trim_white_space(text);
}

// The origin stays a view in the result, so callers pass one of the static constants.
TituloAchado sem_titulo(std::string_view origem) {
    return TituloAchado{std::nullopt, origem};
}

TituloAchado regra_do_teams(std::string_view title) {
    // "Chat | Budget | Microsoft Teams" is cut at the marker to "Chat | Budget", and the last
    // segment, "Budget", becomes the candidate.
    std::string_view before = trimmed(title.substr(0, title.find(kTeamsMarker)));
    while (!before.empty() && before.back() == '|') before.remove_suffix(1);
    before = trimmed(before);
    auto last = before.rfind(" | ");
    std::string_view candidate = trimmed(last == std::string_view::npos ? before : before.substr(last + 3));
    if (candidate.empty()) return sem_titulo(kOrigemTeams);
    // An unread-count prefix such as "(3) ".
    if (candidate.front() == '(') {
        // In "(3) Budget" the closing parenthesis is at 2 and the inside is "3", so "Budget"
        // remains; "(draft) Budget" is kept whole.
        auto close = candidate.find(") ", 1);
        if (close != std::string_view::npos) {
            auto inside = candidate.substr(1, close - 1);
            bool digits = std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits) {
                candidate = trimmed(candidate.substr(close + 2));
                if (candidate.empty()) return sem_titulo(kOrigemTeams);
            }
        }
    }
    std::string lower = lowered(candidate);
    // The whole candidate is compared, so "Chat" is dropped while "Chat about budget" stays a
    // title.
    if (std::find(TELAS_DO_TEAMS.begin(), TELAS_DO_TEAMS.end(), lower) != TELAS_DO_TEAMS.end())
        return sem_titulo(kOrigemTeams);
    return TituloAchado{std::string(candidate), kOrigemTeams};
}

bool codigo_do_meet(std::string_view text) {
    constexpr std::array<std::size_t, 3> kSizes{3, 4, 3};
    std::size_t part = 0, size = 0;
    for (char c : text) {
        if (c == '-') {
            // "abc-defg-hij" passes. A third hyphen fails here, which also keeps `part` inside the
            // table of sizes.
            if (part >= 2 || size != kSizes[part]) return false;
            ++part;
            size = 0;
            continue;
        }
        if (c < 'a' || c > 'z') return false;
        ++size;
    }
    return part == 2 && size == kSizes[2];
}

std::optional<TituloAchado> regra_do_meet(std::string_view title) {
    constexpr std::string_view kHyphen = "Meet - ";
    constexpr std::string_view kEnDash = "Meet \u2013 ";
    std::string_view rest;
    if (title.starts_with(kHyphen)) {
        rest = title.substr(kHyphen.size());
    } else if (title.starts_with(kEnDash)) {
        rest = title.substr(kEnDash.size());
    } else {
        return std::nullopt;
    }
    // "Meet - Budget - Browser" gives "Budget". A bare meeting code is no title, so only the
    // origin is reported for it.
    std::string_view candidate = trimmed(rest.substr(0, rest.find(" - ")));
    if (candidate.empty() || codigo_do_meet(candidate)) return sem_titulo(kOrigemMeet);
    return TituloAchado{std::string(candidate), kOrigemMeet};
}

}  // namespace

std::optional<std::string_view> nome_do_app_de_reuniao(std::string_view key) {
    std::string lower = lowered(key);
    for (const auto& [fragment, name] : kAppsDeReuniao)
        if (lower.find(fragment) != std::string::npos) return name;
    for (const auto& [fragment, name] : kAppsDeReuniaoNoLinux)
        if (lower.find(fragment) != std::string::npos) return name;
    return std::nullopt;
}

std::optional<std::string> executable_of_key(std::string_view key) {
    auto hash = key.rfind('#');
    // A key that ends in "#" gives an empty name, not none.
    if (hash != std::string_view::npos) return std::string(key.substr(hash + 1));
    if (lowered(key).starts_with("msteams_")) return std::string("ms-teams.exe");
    return std::nullopt;
}

bool same_executable(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from
    // `b` as `a` has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<TituloAchado> window_title(std::string_view title) {
    std::string_view t = trimmed(title);
    if (t.find(kTeamsMarker) != std::string_view::npos) return regra_do_teams(t);
    return regra_do_meet(t);
}

}  // namespace zub::call

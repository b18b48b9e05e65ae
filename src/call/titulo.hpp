#pragma once
// Meeting applications and the meeting title their windows show: the table of name fragments and
// the title rules of the two meeting applications whose windows name the meeting (Teams and
// Meet in a browser). Pure and cheap; any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zub::call {

/// What a window title says: which application ("Teams" or "Meet") and, when it shows one, the
/// meeting's title.
struct TituloAchado {
    std::optional<std::string> titulo;
    std::string_view origem;  ///< "Teams" or "Meet"
    bool operator==(const TituloAchado&) const = default;
};

inline constexpr std::string_view kOrigemTeams = "Teams";
inline constexpr std::string_view kOrigemMeet = "Meet";

/// The meeting-application table: a lower-case fragment of the application key and the name
/// shown for it; the first row that matches wins.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kAppsDeReuniao{{
    {"teams", "Teams"},
    {"zoom", "Zoom"},
    {"webex", "Webex"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"whatsapp", "WhatsApp"},
    {"facetime", "FaceTime"},
    {"skype", "Skype"},
    {"chrome", "Chrome"},
    {"msedge", "Edge"},
    {"microsoft.edge", "Edge"},
    {"edgemac", "Edge"},
    {"firefox", "Firefox"},
    {"brave", "Brave"},
    {"safari", "Safari"},
    {"webkit", "Safari"},
}};

/// Linux names of the applications above that none of its fragments finds (Debian's Chromium,
/// Edge's package); looked at after it. Flatpak apps are found by their application id, which the
/// Linux microphone listing puts into the key ("com.google.Chrome", "us.zoom.Zoom").
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kAppsDeReuniaoNoLinux{{
    {"chromium", "Chrome"},
    {"microsoft-edge", "Edge"},
}};

/// Teams views that are never a meeting's title (compared lower-cased).
inline constexpr std::array<std::string_view, 18> TELAS_DO_TEAMS{
    "chat",     "apps",    "meet",      "teams",      "calls",       "files",
    "equipes",  "meeting", "calendar",  "activity",   "chamadas",    "onedrive",
    "arquivos", "reunião", "atividade", "calendário", "aplicativos", "microsoft teams"};

/// The display name of the meeting application that `key` names (fragment search in the
/// lower-cased key, the table first, then its Linux names), or none.
std::optional<std::string_view> nome_do_app_de_reuniao(std::string_view key);

/// The executable's file name an application key names: the text after the last "#"; for a key
/// without "#", "ms-teams.exe" when it begins with "msteams_" (any case); else none.
std::optional<std::string> executable_of_key(std::string_view key);

/// Whether two executable file names are the same, ASCII letters compared without case.
bool same_executable(std::string_view a, std::string_view b);

/// What one window title says by the Teams rule, then the Meet rule; none when neither applies.
std::optional<TituloAchado> window_title(std::string_view title);

}  // namespace zub::call

#pragma once
// Person: a person of the workspace mirror or a guest of one meeting.
#include <optional>
#include <string>
#include <string_view>

namespace zub {

enum class PersonSide { internal, client };

/// "internal" or "client".
inline std::string_view person_side_text(PersonSide side) {
    return side == PersonSide::internal ? "internal" : "client";
}
/// "internal" exactly gives internal; every other text gives client.
inline PersonSide person_side_from_text(std::string_view text) {
    return text == "internal" ? PersonSide::internal : PersonSide::client;
}

struct Person {
    std::string id;
    PersonSide side = PersonSide::client;
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> jobTitle;
    std::optional<std::string> role;
    std::optional<std::string> image;
    bool active = true;
    bool operator==(const Person&) const = default;
};

}  // namespace zub

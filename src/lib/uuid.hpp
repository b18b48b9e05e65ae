#pragma once
// Random identifiers.
#include <string>

namespace zub {

/// A new random UUID (version 4, variant 1) in its lower-case hyphenated form
/// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), from the system's secure random source. Any thread.
std::string new_uuid_v4();

}  // namespace zub

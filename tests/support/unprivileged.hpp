#pragma once
// Runs a piece of a test where file permissions apply. Root ignores them, and CI runs as root:
// a failure path that rests on an unwritable folder or file would otherwise never run there.
#include <filesystem>
#include <functional>
#include <string>

namespace zub::test {

/// Runs `body` in a forked child. When this process is root, the child first becomes the
/// account "nobody" (uid and gid 65534 when the password database has no such entry), after
/// `handed_over` and everything below it were given to that account. `body` answers "" when its
/// checks held, else what went wrong; the answer comes back here (a crash or a signal is
/// reported too). Blocks until the child ends. Use from a single-threaded test only.
std::string run_unprivileged(const std::filesystem::path& handed_over, const std::function<std::string()>& body);

}  // namespace zub::test

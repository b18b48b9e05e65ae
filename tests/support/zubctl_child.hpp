#pragma once
// What the zubctl tests that run in a private keyring share: the parent test that starts the
// child run, the registration of the child's own test (only inside the private session), the
// environment handed on to zubctl, and reading the JSON lines zubctl prints.
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zub::test {

/// The parent's side: runs `<child_suite>.*` of this binary in a private keyring, with
/// ZUB_BUILD_DIR pointing at zubctl's folder, and expects exactly one test to run there and pass.
/// Skips (with the reason) when the private session cannot start here, and inside the child.
void expect_child_passes_in_private_keyring(const char* child_variable, const std::string& child_suite);

/// Registers `body` as the test `<suite>.<name>`, but only when `child_variable` is set (inside
/// the private session), so the child's test is never listed in an ordinary run. Returns whether
/// it registered; meant for a namespace-scope initialiser.
bool register_child_test(const char* child_variable, const char* suite, const char* name, std::function<void()> body,
                         const char* file, int line);

/// This process's environment ("NAME=value" each, PULSE_SERVER and the session's bus among them)
/// with `extra` appended.
std::vector<std::string> inherited_environment(std::initializer_list<std::string> extra = {});

/// The lines of `output` that are JSON values; with `answers_only`, only the objects that carry
/// a "command" key (the answers of a script, not its events).
std::vector<nlohmann::json> json_lines(const std::string& output, bool answers_only = false);

}  // namespace zub::test

/*
 * Lets one test binary play two roles, told apart by an environment variable: the parent test
 * starts the binary again in a private keyring, and the child registers and runs the real test
 * there. The other helpers prepare the child's environment and pick the JSON out of printed
 * output.
 */
#include "support/zubctl_child.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "support/private_keyring.hpp"

extern char** environ;

namespace zub::test {

void expect_child_passes_in_private_keyring(const char* child_variable, const std::string& child_suite) {
    if (std::getenv(child_variable)) GTEST_SKIP() << "the child runs its own test";
    ASSERT_TRUE(std::filesystem::exists(zubctl_path())) << zubctl_path();
    auto child = run_in_private_keyring(child_variable, child_suite + ".*",
                                        {"ZUB_BUILD_DIR=" + zubctl_path().parent_path().string()});
    if (child.skip) GTEST_SKIP() << *child.skip;
    EXPECT_TRUE(child.passed_one()) << "exit " << child.code << "\n" << child.log;
}

namespace {

// RegisterTest wants a factory of test objects, so a plain callable needs this class to become a
// test body.
class FunctionTest : public ::testing::Test {
public:
    explicit FunctionTest(std::function<void()> body) : body_(std::move(body)) {}
    void TestBody() override { body_(); }

private:
    std::function<void()> body_;
};

}  // namespace

bool register_child_test(const char* child_variable, const char* suite, const char* name, std::function<void()> body,
                         const char* file, int line) {
    if (!std::getenv(child_variable)) return false;
    ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                            [body = std::move(body)]() -> ::testing::Test* { return new FunctionTest(body); });
    return true;
}

std::vector<std::string> inherited_environment(std::initializer_list<std::string> extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // Nothing is replaced: a name that is already set appears twice, the inherited value first.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<nlohmann::json> json_lines(const std::string& output, bool answers_only) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // Checked first because parse throws on text that is not JSON, such as an empty line or a
        // log message.
        if (!nlohmann::json::accept(line)) continue;
        auto value = nlohmann::json::parse(line);
        // For example {"event":"x"} and a bare number are dropped here, while {"command":"x"}
        // stays.
        if (answers_only && !(value.is_object() && value.contains("command"))) continue;
        lines.push_back(std::move(value));
    }
    return lines;
}

}  // namespace zub::test

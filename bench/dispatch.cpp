// Cost of selecting a command by name and of running a small synchronous call end to end
// (lookup, argument decode, body, answer).
#include <benchmark/benchmark.h>

#include <string>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "support/test_app.hpp"

namespace {

using nlohmann::json;

void BM_lookup_known(benchmark::State& state) {
    const std::string names[] = {"app_version", "open_link", "open_manual_download"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zub::find_command(names[i++ % 3]));
    }
}
BENCHMARK(BM_lookup_known);

void BM_lookup_unknown(benchmark::State& state) {
    const std::string names[] = {"App_version", "open_link ", "meeting_classification_hidde", "logout"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zub::find_command(names[i++ % 4]));
    }
}
BENCHMARK(BM_lookup_unknown);

// A typical small call: arguments decoded from the bridge's text, one text argument read, the
// body run and the answer delivered.
void BM_small_call_from_text(benchmark::State& state) {
    zub::test::TestApp t({.register_states = false});
    const std::string args = R"({"meetingId":"2f1c9a7e-1b2d-4c3e-9f00-123456789abc","limit":50,"flag":true})";
    std::size_t answered = 0;
    for (auto _ : state) {
        zub::dispatch_command_text(t.app(), "app_version", args, "main",
                                   [&](zub::Result<json> r) { answered += r.has_value(); });
    }
    benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_small_call_from_text);

zub::Result<json> read_two_arguments(const zub::Args& args) {
    auto meeting = ZUB_TRY(args.required<std::string>("meetingId"));
    auto limit = ZUB_TRY(args.optional<std::int64_t>("limit"));
    return json(meeting.size() + static_cast<std::size_t>(limit.value_or(0)));
}

// The same call through a synchronous entry whose body reads two arguments.
void BM_small_call_reading_arguments(benchmark::State& state) {
    zub::test::TestApp t({.register_states = false});
    const auto entry = zub::sync_command("list_meetings", &read_two_arguments);
    const std::string text = R"({"meetingId":"2f1c9a7e-1b2d-4c3e-9f00-123456789abc","limit":50,"flag":true})";
    std::size_t answered = 0;
    for (auto _ : state) {
        auto args = zub::read_call_args("list_meetings", text);
        zub::run_command(t.app(), entry, zub::Call{"list_meetings", std::move(*args), "main", [&](zub::Result<json> r) {
                                                       answered += r.has_value();
                                                   }});
    }
    benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_small_call_reading_arguments);

void BM_argument_decode(benchmark::State& state) {
    const std::string args = R"({"meetingId":"2f1c9a7e-1b2d-4c3e-9f00-123456789abc","limit":50,"flag":true})";
    for (auto _ : state) {
        auto parsed = zub::read_call_args("list_meetings", args);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_argument_decode);

}  // namespace

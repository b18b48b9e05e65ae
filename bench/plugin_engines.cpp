// Plugin engines: a 200 MiB package hashed and written from loopback (goal: at least 300 MB/s on
// one core, under 4 MiB more memory), engine output to "motor.linha" (goal: at least 200,000
// lines of 100 bytes a second) and one 16 MiB line each way.
//
// The package benchmark serves a signed 200 MiB file that is not gzip: the install downloads,
// hashes and writes all of it, then the unpacking refuses it at its first bytes, so the figure is
// the download path alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "auth/session.hpp"
#include "plugins/execucao/motores.hpp"
#include "plugins/motor/instalar_motor.hpp"
#include "support/child_process.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zub;
using nlohmann::json;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return 0;
}

// Starts a new peak-memory window (writing 5 to clear_refs resets VmHWM to the current RSS).
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The helper program is built beside this one: found from wherever the benchmark is run.
fs::path fake_engine() {
    const char* dir = std::getenv("ZUB_BUILD_DIR");
    return (dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path()) / "zub_helper_fake_engine";
}

void BM_PackageHashedAndWritten200MiB(benchmark::State& state) {
    std::string package(std::size_t{200} << 20, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
        auto v = random();
        std::memcpy(package.data() + i, &v, 8);
    }
    test::MinisignSigner signer;
    std::string plat(plugins::motor::kPlataforma);
    // The files come from a server in a process of its own (Python's http.server), so the memory
    // and CPU figures are the install's alone.
    test::TempDir served;
    fs::create_directories(served.path() / "pkg" / "1.0");
    {
        std::ofstream(served.path() / "pkg" / "1.0" / (plat + ".tar.gz"), std::ios::binary) << package;
        std::ofstream(served.path() / "pkg" / "1.0" / (plat + ".tar.gz.minisig"))
            << signer.sign(package, "zub-plugin=crm versao=1.0 plataforma=" + plat);
    }
    package = std::string();
    package.shrink_to_fit();
    auto python = test::find_program("python3");
    if (!python) {
        state.SkipWithError("python3 is not installed");
        return;
    }
    test::Child server(
        {*python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served.path().string()},
        {"PATH=/usr/bin:/bin"});
    std::smatch port;
    if (!server.wait_for_output(" port ", 10s) || !server.wait_for_output(") ...", 10s)) {
        state.SkipWithError("the file server did not start");
        return;
    }
    std::string said = server.output();
    if (!std::regex_search(said, port, std::regex("port ([0-9]+)"))) {
        state.SkipWithError("the file server gave no port");
        return;
    }
    test::TestAppOptions options;
    options.register_states = false;
    options.settings.allow_loopback_http = true;
    options.settings.plugins_pubkey = signer.public_key_base64();
    test::TestApp app(std::move(options));
    plugins::MotorDoManifesto motor{"1.0", "http://127.0.0.1:" + port[1].str() + "/pkg", "engine"};
    long rss_before = 0;
    long peak_growth = 0;
    long first_growth = -1;
    for (auto _ : state) {
        reset_peak();
        rss_before = status_kib("VmRSS");
        auto got = test::co_run(app.app().runtime().get_executor(),
                                plugins::motor::instalar_motor(app.app(), "crm", motor, nullptr), 120s);
        long growth = status_kib("VmHWM") - rss_before;
        if (first_growth < 0) first_growth = growth;
        peak_growth = growth;
        if (got || got.error() != "motor_indisponivel") state.SkipWithError("the download did not run to its end");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (std::size_t{200} << 20)));
    // The first install also pays for what is made once (pool threads, TLS and curl state).
    state.counters["first_rss_growth_KiB"] = static_cast<double>(first_growth);
    state.counters["rss_growth_KiB"] = static_cast<double>(peak_growth);
}
BENCHMARK(BM_PackageHashedAndWritten200MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Engines {
    Engines() {
        test::TestAppOptions options;
        options.register_states = false;
        app = std::make_unique<test::TestApp>(std::move(options));
    }
    ~Engines() {
        plugins::execucao::matar_todos_os_motores(app->app());
        test::eventually([&] { return plugins::execucao::motores_vivos(app->app()) == 0; });
    }
    std::string start(std::vector<std::string> args) {
        plugins::execucao::PedidoDoMotor pedido;
        pedido.sessao = "b" + std::to_string(next++);
        pedido.args = std::move(args);
        auto canal = plugins::execucao::iniciar_motor(app->app(), "crm", "bench", pedido, fake_engine(), dados.path(),
                                                      plugins::execucao::emissor_do_dono(app->app(), "bench"));
        return canal ? *canal : std::string();
    }
    bool wait_for(std::string_view evento, std::size_t count, std::chrono::seconds limit) {
        return test::eventually(
            [&] {
                std::size_t n = 0;
                for (const auto& e : app->events().named("plugin-motor"))
                    if (e.payload.find(evento) != std::string::npos) ++n;
                return n >= count;
            },
            limit);
    }
    std::unique_ptr<test::TestApp> app;
    test::TempDir dados;
    int next = 0;
};

void BM_EngineOutputLines100Bytes(benchmark::State& state) {
    constexpr std::size_t kLines = 200'000;
    Engines engines;
    for (auto _ : state) {
        engines.app->events().clear();
        auto canal = engines.start({"lines:" + std::to_string(kLines) + ":100"});
        // The table empties right before "motor.fechou"; polling it costs nothing, while reading
        // the recorded events back would copy them all on every poll.
        bool ended = !canal.empty() &&
                     test::eventually([&] { return plugins::execucao::motores_vivos(engines.app->app()) == 0; }, 60s);
        if (!ended) state.SkipWithError("the engine did not end");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_EngineOutputLines100Bytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OneLineOf16MiBEachWay(benchmark::State& state) {
    Engines engines;
    std::string line(plugins::execucao::kMaxLinhaEnviada, 'q');
    for (auto _ : state) {
        engines.app->events().clear();
        auto canal = engines.start({"echo"});
        auto sent = test::co_run(engines.app->app().runtime().get_executor(),
                                 plugins::execucao::enviar_linha(engines.app->app(), "bench", canal, line), 60s);
        if (!sent || !engines.wait_for("motor.linha", 1, 60s)) state.SkipWithError("the line did not come back");
        (void)plugins::execucao::fechar_motor(engines.app->app(), "bench", canal);
        engines.wait_for("motor.fechou", 1, 60s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size() * 2));
}
BENCHMARK(BM_OneLineOf16MiBEachWay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

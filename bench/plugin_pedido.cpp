// A plugin AI request at every limit (400 messages, 1.5 M characters of history, 6 MB of images,
// 64 tools): read from the page's JSON, checked and written as the route body (goal: under 30 ms).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "plugins/ia/ia.hpp"
#include "plugins/ia/pedido.hpp"

namespace {

using nlohmann::json;

json pedido_at_every_limit() {
    json historico = json::array();
    // The prefix is 22 characters long, so each image string comes to exactly 2,000,000; the three
    // messages below that carry one make the 6 MB.
    const std::string image = "data:image/png;base64," + std::string(2'000'000 - 22, 'A');
    for (int i = 0; i < 3; ++i) historico.push_back({{"papel", "pessoa"}, {"texto", "x"}, {"imagens", {image}}});
    // Starts at 3 because the image messages count towards the 400: 397 texts of 3,700 characters
    // give 1,468,900, just under the 1.5 M limit. Odd turns are "agente", so each "resultado"
    // follows one.
    for (int i = 3; i < 400; ++i)
        historico.push_back(
            {{"papel", i % 2 ? "agente" : "resultado"}, {"texto", std::string(3'700, 'h')}, {"chamada", "1"}});
    json ferramentas = json::array();
    for (int i = 0; i < 64; ++i)
        ferramentas.push_back({{"nome", "f" + std::to_string(i)},
                               {"descricao", std::string(1'000, 'd')},
                               {"parametros", {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}}});
    return {{"agente", "vendas"},
            {"mensagem", std::string(1'000, 'm')},
            {"historico", historico},
            {"ferramentas", ferramentas}};
}

void BM_ReadCheckAndWriteAPedidoAtEveryLimit(benchmark::State& state) {
    // Built once outside the loop, so that generating the megabytes of input isn't timed.
    const json input = pedido_at_every_limit();
    for (auto _ : state) {
        auto pedido = zub::plugins::ia::ler_pedido(input);
        if (!pedido || !zub::plugins::ia::pedido_dentro_dos_limites(*pedido)) state.SkipWithError("refused");
        // The move consumes the request, which is why every iteration reads it again from the
        // unchanged input.
        auto body = zub::plugins::ia::corpo_do_pedido(std::move(*pedido));
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_ReadCheckAndWriteAPedidoAtEveryLimit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

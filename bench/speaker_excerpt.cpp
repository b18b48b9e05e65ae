// The transcript excerpt of a speaker suggestion over a long meeting: 20,000 segments of six
// voices and the local side, with the meeting's people named now and then. Goal: under 5 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "falantes/transcricao_para_vozes.hpp"

namespace {

using namespace zub;

// Builds the same segments for a given count, using only the index, so runs with and without names
// see identical input.
std::vector<TranscriptSegment> meeting(std::size_t count) {
    const std::vector<std::string> sentences = {
        "então a gente fecha o orçamento até sexta e revisa na próxima reunião",
        "concordo, mas preciso ver com o time de infraestrutura antes de confirmar",
        "a Beatriz comentou que o cliente pediu uma versão em inglês do relatório",
        "ok",
        "vamos deixar isso para depois, o mais urgente agora é a migração do banco de dados",
        "o João já mandou a proposta? Não recebi nada ainda por e-mail",
        "perfeito, anotado",
    };
    std::vector<TranscriptSegment> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        TranscriptSegment s;
        s.id = static_cast<std::int64_t>(i + 1);
        // Segments start three seconds apart; the cast comes before the multiplication so the
        // product is computed in 64 bits.
        s.atMs = static_cast<std::int64_t>(i) * 3000;
        // The seven sentences repeat, but the index suffix keeps each text distinct.
        s.text = sentences[i % sentences.size()] + " (" + std::to_string(i) + ")";
        // Every fifth segment is the local side and gets no label here; the others take a letter
        // from i % 6. So i = 7 gives "B", while i = 5 is local although 5 % 6 would give "F". All
        // six letters still occur, "F" first at i = 11.
        if (i % 5 == 0) {
            s.source = SpeakerSource::me;
        } else {
            s.speakerLabel = std::string(1, static_cast<char>('A' + i % 6));
        }
        out.push_back(std::move(s));
    }
    return out;
}

void BM_transcricao_para_vozes_20000_segments(benchmark::State& state) {
    const auto segments = meeting(20'000);
    // Only "Beatriz" and "João" appear in the sentences, and without surnames; the other four
    // names never occur in the text.
    const std::vector<std::string> names = {"Beatriz Souza", "João Lima", "Ana Paula", "Carlos", "Muñoz Díaz", "Eva"};
    // These must match the labels "A" to "F" that meeting() assigns.
    const std::vector<std::string> candidates = {"A", "B", "C", "D", "E", "F"};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto excerpt = falantes::transcricao_para_vozes(segments, names, candidates);
        // Kept outside the loop so that the size from the last pass can be reported as a counter.
        bytes = excerpt.size();
        benchmark::DoNotOptimize(excerpt);
    }
    state.counters["excerpt_bytes"] = static_cast<double>(bytes);
    // Items are input segments, so the rate reads as segments per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(segments.size()));
}
BENCHMARK(BM_transcricao_para_vozes_20000_segments)->Unit(benchmark::kMillisecond);

// The same without names: the share of the mention search is the difference.
void BM_transcricao_para_vozes_20000_segments_no_names(benchmark::State& state) {
    const auto segments = meeting(20'000);
    const std::vector<std::string> candidates = {"A", "B", "C", "D", "E", "F"};
    // Only the names list differs from the benchmark above; change the meeting or candidates in
    // both, or the difference no longer isolates the mention search.
    for (auto _ : state) benchmark::DoNotOptimize(falantes::transcricao_para_vozes(segments, {}, candidates));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(segments.size()));
}
BENCHMARK(BM_transcricao_para_vozes_20000_segments_no_names)->Unit(benchmark::kMillisecond);

}  // namespace

// Verifying an update of 200 MiB against its minisign signature, streamed in 64 KiB pieces
// (goal: under 1 CPU-second).
#include <benchmark/benchmark.h>

#include <string>

#include "lib/error.hpp"
#include "lib/minisign/minisign.hpp"
#include "support/minisign_signer.hpp"

namespace {

// Signs a 200 MiB buffer once with a test key, then times a fresh Verifier per iteration taking
// the whole buffer and checking the signature. Key reading and signing stay outside the loop.
void BM_VerifyUpdate200MiB(benchmark::State& state) {
    const std::string file(std::size_t{200} << 20, 'u');
    zub::test::MinisignSigner signer;
    auto key = *zub::minisign::read_public_key(signer.public_key_file());
    auto signature = *zub::minisign::read_signature(signer.sign(file, "versao=1.0.28 plataforma=linux-x86_64"));
    constexpr std::size_t kPiece = 64 * 1024;
    for (auto _ : state) {
        auto verifier = *zub::minisign::Verifier::start(key, signature);
        // 209,715,200 bytes make exactly 3,200 pieces; substr would shorten the last one if the
        // size were not a multiple of 64 KiB.
        for (std::size_t at = 0; at < file.size(); at += kPiece)
            verifier.update(std::string_view(file).substr(at, kPiece));
        if (!verifier.finish()) state.SkipWithError("the signature did not verify");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_VerifyUpdate200MiB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

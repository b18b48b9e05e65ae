#pragma once
// Minutes generation: the backend writes the minutes of a meeting from a template and streams
// its progress; each "data:" line of the stream reaches the interface as "ata:geracao".
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ata/erro_da_ata.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::ata {

inline constexpr std::string_view kAtaGeracao = "ata:geracao";
/// The most a block may grow without its closing "\n\n".
inline constexpr std::size_t kPendingBlockCap = 4u << 20;

/// Cuts the generation stream into blocks at "\n\n" (bytes, so a character split between two
/// pieces is decoded whole) and reads each "data:" line of a block as one JSON value.
class GenerationSplitter {
public:
    /// Takes one piece of the body and answers the values of the blocks it completed, in order.
    /// False when the unfinished block passed `kPendingBlockCap`.
    bool feed(std::string_view piece, std::vector<nlohmann::json>& values);
    /// The unfinished tail (dropped at the end of the body).
    std::size_t pending() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;  ///< where the unfinished block begins
    std::size_t scan_ = 0;   ///< where the search for "\n\n" goes on
};

/// The values of one block's "data:" lines: the rest of each line after "data:", trimmed, when
/// it is one JSON value; other lines and values that do not parse give nothing. The block is
/// decoded as UTF-8 with invalid sequences replaced.
void values_of_block(std::string_view block, std::vector<nlohmann::json>& values);

/// POST "/meetings/{meetingId}/ata" {"templateId"} and relays each value of the streamed answer
/// as "ata:geracao" as its block completes; answers when the body ends (its unfinished tail
/// dropped). Failures: the refusals of `erro_da_ata`, SessaoExpirada, Rede (no answer, a body
/// that broke off, a block beyond the cap: the events already emitted stay), Recusado
/// ("caminho_invalido") for a meeting id that cannot be one path segment.
boost::asio::awaitable<std::expected<void, ErroDaAta>> gerar_ata(App& app, std::string meeting_id,
                                                                 std::string template_id);

}  // namespace zub::ata

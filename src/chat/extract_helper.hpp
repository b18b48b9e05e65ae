#pragma once
// Runs one reader of an attached file in the extraction helper process (zub-extract, see
// chat/arquivos/protocol.hpp) and awaits it on the runtime: the file goes to the helper's input,
// its reply comes back from its output, and a helper still running after the setting
// `extract_limits.kill_after` (as the App's clock runs it) is killed. No thread waits on the
// helper. The child is always reaped before this returns.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/arquivos/protocol.hpp"

namespace zub {
class App;
}

namespace zub::chat {

/// How the helper ended.
struct HelperOutcome {
    enum class Kind {
        reply,  ///< it wrote a reply and exited 0
        died,   ///< it could not start, crashed, or ended without a reply
        limit,  ///< it hit a limit: memory, CPU time, wall-clock time or the size of its reply
    };
    Kind kind = Kind::died;
    std::string reply;  ///< the whole reply (reply)
    std::string limit;  ///< "memória", "cpu", "tempo" or "saída" (limit)
};

/// Runs `reader` over `bytes` (which must stay alive until this returns). Runtime thread.
boost::asio::awaitable<HelperOutcome> run_in_helper(App& app, arquivos::Reader reader, std::string_view bytes);

/// The helper's program: the setting `extract_helper`, else "zub-extract" beside the running
/// program.
std::string extract_helper_path(App& app);

}  // namespace zub::chat

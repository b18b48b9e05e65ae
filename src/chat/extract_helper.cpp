#include "chat/extract_helper.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "context/app.hpp"
#include "lib/log.hpp"
#include "platform/subprocess.hpp"

namespace zub::chat {
namespace {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;

constexpr std::string_view kTarget = "zub_desktop_lib::chat::arquivos";
// A reply is raw text that the app cleans and cuts to 40,000 characters; anything near this size
// is a hostile file.
constexpr std::size_t kMaxReplyBytes = 128u * 1024 * 1024;

std::string own_program_folder() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return self.parent_path().string();
}

// The child and whether the deadline killed it, shared with the deadline's handler (which may
// run after the coroutine has gone).
struct Running {
    platform::Subprocess child;
    bool killed = false;
};

asio::awaitable<HelperOutcome> converse(App& app, std::shared_ptr<Running> run, std::string_view bytes,
                                        asio::strand<asio::io_context::executor_type> strand) {
    HelperOutcome outcome;
    Stream::socket input(strand);
    Stream::socket output(strand);
    boost::system::error_code ec;
    input.assign(Stream(), run->child.release_input(), ec);
    output.assign(Stream(), run->child.release_output(), ec);
    int ended_fd = ::dup(run->child.exit_signal());
    if (ended_fd < 0) co_return outcome;  // the Subprocess kills and reaps the child
    asio::posix::stream_descriptor ended(strand, ended_fd);

    asio::steady_timer deadline(strand);
    deadline.expires_after(app.clock().scaled(app.settings().extract_limits.kill_after));
    auto on_deadline = [run](boost::system::error_code e) {
        if (e) return;
        run->killed = true;
        run->child.kill();
    };
    deadline.async_wait(asio::bind_executor(strand, std::move(on_deadline)));

    // A helper that dies early refuses the rest of its input (EPIPE, no signal); its status says
    // what happened.
    co_await asio::async_write(input, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    input.close(ec);

    std::string reply;
    bool too_long = false;
    char buffer[64 * 1024];
    for (;;) {
        auto n = co_await output.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        reply.append(buffer, n);
        if (reply.size() > kMaxReplyBytes) {
            too_long = true;
            run->child.kill();
            break;
        }
        if (ec) break;
    }
    output.close(ec);
    co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    auto status = run->child.wait();  // the pidfd said it ended: no wait here

    if (too_long) {
        outcome.kind = HelperOutcome::Kind::limit;
        outcome.limit = "saída";
    } else if (run->killed) {
        outcome.kind = HelperOutcome::Kind::limit;
        outcome.limit = "tempo";
    } else if (status.signal == SIGXCPU) {
        outcome.kind = HelperOutcome::Kind::limit;
        outcome.limit = "cpu";
    } else if (status.code == 0 && reply == arquivos::kReplyMemory) {
        outcome.kind = HelperOutcome::Kind::limit;
        outcome.limit = "memória";
    } else if (status.code == 0 && !reply.empty()) {
        outcome.kind = HelperOutcome::Kind::reply;
        outcome.reply = std::move(reply);
    }
    co_return outcome;
}

}  // namespace

std::string extract_helper_path(App& app) {
    if (const auto& configured = app.settings().extract_helper) return configured->string();
    return own_program_folder() + "/zub-extract";
}

asio::awaitable<HelperOutcome> run_in_helper(App& app, arquivos::Reader reader, std::string_view bytes) {
    const auto& limits = app.settings().extract_limits;
    std::vector<std::string> args{std::string(arquivos::reader_name(reader)), std::to_string(limits.memory_bytes),
                                  std::to_string(limits.cpu_seconds), std::to_string(::getpid())};
    auto program = extract_helper_path(app);
    auto child = platform::Subprocess::spawn(program, args);
    if (!child) {
        log::warn(kTarget, "o leitor de anexos não iniciou", {{"error", child.error().code}});
        co_return HelperOutcome{};
    }
    auto run = std::make_shared<Running>(Running{std::move(*child)});
    // Every handler of this conversation runs on one strand, so the deadline's kill never races
    // the reaping of the child.
    auto strand = asio::make_strand(app.runtime());
    auto conversation = converse(app, run, bytes, strand);
    co_return co_await asio::co_spawn(strand, std::move(conversation), asio::use_awaitable);
}

}  // namespace zub::chat

// Microphone users from the sound server: every recording stream (source output) that runs
// (not corked), belongs to a process and records from a real input (not the monitor of an
// output). The stream's process id leads to its executable through /proc, so the key reads as
// the executable's path with "#" for "/" and the text after the last "#" is its file name.
//
// Each call makes its own connection on its own loop and closes it again: the caller's blocking
// pool thread is the only one that touches it.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/mic_users.hpp"
#include "platform/window_lister.hpp"

namespace zub::platform {
namespace {

// Every answer the server owes is awaited this long at most.
constexpr std::chrono::milliseconds kServerWait{3000};

std::string key_from_path(std::string path) {
    for (char& c : path)
        if (c == '/') c = '#';
    return path;
}

struct Query {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kServerWait;

    Query() { loop = pa_mainloop_new(); }
    ~Query() {
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_mainloop_free(loop);
    }

    // Runs the loop until `done` or the deadline.
    template <class Pred>
    bool run_until(Pred done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // One pass of the loop, waiting at most 20 ms for the socket so the deadline is kept.
            if (pa_mainloop_prepare(loop, 20'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                return false;
        }
        return true;
    }

    std::string error_text(std::string_view what) const {
        std::string text(what);
        if (context != nullptr) text += ": " + std::string(pa_strerror(pa_context_errno(context)));
        return text;
    }

    bool connect() {
        if (loop == nullptr) return false;
        context = pa_context_new(pa_mainloop_get_api(loop), "zub-desktop-mic-users");
        if (context == nullptr) return false;
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        bool settled = run_until([this] {
            auto s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        return settled && pa_context_get_state(context) == PA_CONTEXT_READY;
    }

    bool finish(pa_operation* op) {
        if (op == nullptr) return false;
        bool done = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }
};

struct Listing {
    std::set<std::uint32_t> monitors;
    struct Stream {
        std::uint32_t source = 0;
        bool corked = false;
        std::optional<std::uint32_t> pid;
        std::string binary;
    };
    std::vector<Stream> streams;
};

std::optional<std::uint32_t> read_pid(const pa_proplist* props) {
    const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

class PulseMicUsers final : public MicUsers {
public:
    std::expected<std::set<std::string>, std::string> users() override {
        Query query;
        if (!query.connect()) return std::unexpected(query.error_text("sem conexão com o servidor de som"));
        Listing listing;
        auto* sources = pa_context_get_source_info_list(
            query.context,
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                if (eol != 0 || info == nullptr) return;
                if (info->monitor_of_sink != PA_INVALID_INDEX)
                    static_cast<Listing*>(user)->monitors.insert(info->index);
            },
            &listing);
        if (!query.finish(sources))
            return std::unexpected(query.error_text("o servidor de som não listou as entradas"));
        auto* outputs = pa_context_get_source_output_info_list(
            query.context,
            [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
                if (eol != 0 || info == nullptr) return;
                Listing::Stream stream;
                stream.source = info->source;
                stream.corked = info->corked != 0;
                stream.pid = read_pid(info->proplist);
                const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
                if (binary != nullptr) stream.binary = binary;
                static_cast<Listing*>(user)->streams.push_back(std::move(stream));
            },
            &listing);
        if (!query.finish(outputs))
            return std::unexpected(query.error_text("o servidor de som não listou as gravações"));

        std::set<std::string> keys;
        for (const auto& stream : listing.streams) {
            if (stream.corked || !stream.pid || listing.monitors.contains(stream.source)) continue;
            if (auto path = process_executable_path(*stream.pid)) {
                // Inside a Flatpak sandbox the path is the sandbox's (/app/...), which names no
                // application: the application id goes in front of the file name instead.
                if (auto app = flatpak_app_id(*stream.pid)) {
                    auto slash = path->rfind('/');
                    *path = "/flatpak/" + *app + "/" + path->substr(slash == std::string::npos ? 0 : slash + 1);
                }
                keys.insert(key_from_path(*path));
            } else if (!stream.binary.empty() && stream.binary.find('/') == std::string::npos) {
                // A process of another user (or one that just ended): the name the stream gave
                // stands in for the path, after a "#" so it still reads as the file name.
                keys.insert("#" + stream.binary);
            }
        }
        return keys;
    }
};

}  // namespace

std::shared_ptr<MicUsers> make_system_mic_users() {
    return std::make_shared<PulseMicUsers>();
}

}  // namespace zub::platform

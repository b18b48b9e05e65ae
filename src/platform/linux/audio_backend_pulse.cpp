// PulseAudio (or PipeWire's pulse server) behind AudioBackend. One threaded main loop per
// backend runs every callback; the calls here take the loop's lock, start an operation and wait
// for its answer with a deadline, so a server that stops answering never hangs a caller.
// Streams record 32-bit float (the server converts), ask for 10 ms fragments with adjusted
// latency and may not be moved: a device that goes away fails the stream instead of moving it
// silently to another device.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <mutex>

#include "lib/log.hpp"
#include "platform/audio_backend.hpp"

namespace zub::platform {
namespace {

constexpr std::string_view kHost = "pulse";
constexpr std::string_view kLogTarget = "zub_desktop_lib::platform::audio";
// Every answer the server owes is awaited this long at most.
constexpr std::chrono::milliseconds kServerWait{3000};
// The capture asks the server for 40 ms fragments (kCaptureFragment): each fragment is one
// wake-up of the client thread per channel, and 10 ms ones cost a recording about 3 % of a core
// in that thread alone. The mixer waits up to one fragment for a channel that is late, so a
// fragment adds its length to the delay before audio reaches the room, never a gap.
constexpr pa_usec_t kFragmentUsec =
    static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(kCaptureFragment).count());

std::string device_id(const char* name) {
    return std::string(kHost) + ":" + name;
}

// The loop and the current connection; shared by the backend and its streams so a stream may
// outlive the backend object.
struct Core {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    Core() {
        loop = pa_threaded_mainloop_new();
        if (loop != nullptr && pa_threaded_mainloop_start(loop) < 0) {
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
    }
    ~Core() {
        if (loop == nullptr) return;
        pa_threaded_mainloop_lock(loop);
        drop_context();
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // Under the loop lock: waits until `done` or the deadline (a time event wakes the waiter).
    template <class Pred>
    bool wait(Pred done, std::chrono::milliseconds limit = kServerWait) {
        if (done()) return true;
        auto deadline = std::chrono::steady_clock::now() + limit;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval tv;
        pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(limit.count()) * 1000);
        pa_time_event* timer = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
            },
            loop);
        while (!done() && std::chrono::steady_clock::now() < deadline) pa_threaded_mainloop_wait(loop);
        api->time_free(timer);
        return done();
    }

    void drop_context() {
        if (context == nullptr) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    // Under the loop lock: a ready connection, made anew when there is none or it failed.
    bool ensure_context() {
        if (loop == nullptr) return false;
        if (context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
        drop_context();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "zub-desktop");
        if (context == nullptr) return false;
        pa_context_set_state_callback(
            context,
            [](pa_context*, void* user) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0); },
            loop);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            log::warn(kLogTarget, "sem conexão com o servidor de som",
                      {{"error", pa_strerror(pa_context_errno(context))}});
            drop_context();
            return false;
        }
        bool settled = wait([this] {
            auto s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (settled && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
        log::warn(kLogTarget, "sem conexão com o servidor de som", {{"error", pa_strerror(pa_context_errno(context))}});
        drop_context();
        return false;
    }

    std::string last_error() const {
        return context != nullptr ? pa_strerror(pa_context_errno(context)) : "sem conexão com o servidor de som";
    }

    // Under the loop lock: runs an introspection operation to its end (or the deadline).
    bool finish(pa_operation* op) {
        if (op == nullptr) return false;
        bool done = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }
};

class Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

struct Found {
    std::string name;         // the server's device name
    std::string description;  // what the server shows
    std::string record_from;  // the source a capture records (a sink's monitor for outputs)
    pa_sample_spec sample_format{};
    bool is_monitor = false;
};

struct ListQuery {
    pa_threaded_mainloop* loop;
    std::vector<Found> found;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* q = static_cast<ListQuery*>(user);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(q->loop, 0);
        return;
    }
    q->found.push_back(Found{info->name, info->description ? info->description : info->name, info->name,
                             info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* q = static_cast<ListQuery*>(user);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(q->loop, 0);
        return;
    }
    q->found.push_back(Found{info->name, info->description ? info->description : info->name,
                             info->monitor_source_name ? info->monitor_source_name : "", info->sample_spec, false});
}

struct ServerDefaults {
    pa_threaded_mainloop* loop;
    std::string sink;
    std::string source;
};

class PulseStream final : public AudioStream {
public:
    PulseStream(std::shared_ptr<Core> core, AudioCallbacks callbacks)
        : core_(std::move(core)), callbacks_(std::move(callbacks)) {}
    ~PulseStream() override {
        Locked lock(core_->loop);
        if (stream_ == nullptr) return;
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    // Under the loop lock.
    Result<void> connect(const std::string& source, const pa_sample_spec& sample_format) {
        stream_ = pa_stream_new(core_->context, "zub-desktop captura", &sample_format, nullptr);
        if (stream_ == nullptr) return fail(core_->last_error());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_format));
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        // From here the stream exists: what fails is its start.
        auto did_not_start = [](std::string why) { return fail(std::string(kStreamDidNotStart) + why); };
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
            return did_not_start(core_->last_error());
        bool settled = core_->wait([this] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!settled) return did_not_start("o servidor de som não respondeu");
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return did_not_start(core_->last_error());
        ready_ = true;
        return {};
    }

private:
    static void on_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        pa_threaded_mainloop_signal(self->core_->loop, 0);
        auto state = pa_stream_get_state(s);
        if (!self->ready_ || PA_STREAM_IS_GOOD(state)) return;
        std::string error = state == PA_STREAM_TERMINATED ? "o stream terminou"
                                                          : pa_strerror(pa_context_errno(pa_stream_get_context(s)));
        if (self->callbacks_.on_error) self->callbacks_.on_error(std::move(error));
    }

    static void on_read(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data for a stretch) is skipped, not delivered as samples.
            if (data != nullptr && self->callbacks_.on_data) self->callbacks_.on_data(data, bytes / sizeof(float));
            pa_stream_drop(s);
        }
    }

    std::shared_ptr<Core> core_;
    AudioCallbacks callbacks_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
};

class PulseAudio final : public AudioBackend {
public:
    std::string_view host() const override { return kHost; }

    std::optional<std::string> default_device(AudioDirection direction) override {
        auto defaults = server_defaults();
        if (!defaults) return std::nullopt;
        const std::string& name = direction == AudioDirection::input ? defaults->source : defaults->sink;
        if (name.empty()) return std::nullopt;
        // The server may name a default that does not exist (yet); only a present one counts.
        for (const auto& d : list(direction, true))
            if (d.name == name) return device_id(name.c_str());
        return std::nullopt;
    }

    std::vector<AudioDeviceInfo> devices(AudioDirection direction) override {
        std::vector<AudioDeviceInfo> out;
        // A sink's monitor is that output's loopback, not a microphone: it is not listed as input.
        for (const auto& d : list(direction, false))
            out.push_back({device_id(d.name.c_str()), d.description, direction});
        return out;
    }

    std::optional<AudioDeviceInfo> find_device(std::string_view id) override {
        auto found = lookup(id);
        if (!found) return std::nullopt;
        return AudioDeviceInfo{std::string(id), found->first.description, found->second};
    }

    Result<StreamFormat> default_format(const AudioDeviceInfo& device) override {
        auto found = lookup(device.id);
        if (!found) return fail("dispositivo não encontrado");
        const auto& sample_format = found->first.sample_format;
        if (!pa_sample_spec_valid(&sample_format)) return fail("formato do dispositivo ilegível");
        // The server converts whatever the device uses to the float samples the capture asks for.
        return StreamFormat{sample_format.rate, sample_format.channels, SampleFormat::f32, "float32le"};
    }

    Result<std::unique_ptr<AudioStream>> open_stream(const AudioDeviceInfo& device, const StreamFormat& format,
                                                     AudioCallbacks callbacks) override {
        if (format.format != SampleFormat::f32) return fail("formato de amostra sem suporte");
        auto found = lookup(device.id);
        if (!found) return fail("dispositivo não encontrado");
        if (found->first.record_from.empty()) return fail("a saída não tem monitor");
        auto core = ensure_core();
        if (!core) return fail("sem conexão com o servidor de som");
        pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, format.rate, static_cast<std::uint8_t>(format.channels)};
        if (!pa_sample_spec_valid(&sample_format)) return fail("formato inválido");
        auto stream = std::make_unique<PulseStream>(core, std::move(callbacks));
        {
            Locked lock(core->loop);
            if (!core->ensure_context()) return fail(core->last_error());
            auto connected = stream->connect(found->first.record_from, sample_format);
            if (!connected) return std::unexpected(std::move(connected).error());
        }
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    bool loopback_supported() const override { return true; }

private:
    std::shared_ptr<Core> ensure_core() {
        std::lock_guard lock(mutex_);
        if (!core_) {
            auto core = std::make_shared<Core>();
            if (core->loop == nullptr) return nullptr;
            core_ = std::move(core);
        }
        return core_;
    }

    std::optional<ServerDefaults> server_defaults() {
        auto core = ensure_core();
        if (!core) return std::nullopt;
        Locked lock(core->loop);
        if (!core->ensure_context()) return std::nullopt;
        ServerDefaults defaults{core->loop, {}, {}};
        auto* op = pa_context_get_server_info(
            core->context,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* d = static_cast<ServerDefaults*>(user);
                if (info != nullptr) {
                    d->sink = info->default_sink_name ? info->default_sink_name : "";
                    d->source = info->default_source_name ? info->default_source_name : "";
                }
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &defaults);
        if (!core->finish(op)) return std::nullopt;
        return defaults;
    }

    std::vector<Found> list(AudioDirection direction, bool with_monitors) {
        auto core = ensure_core();
        if (!core) return {};
        Locked lock(core->loop);
        if (!core->ensure_context()) return {};
        ListQuery query{core->loop, {}};
        pa_operation* op = direction == AudioDirection::input
                               ? pa_context_get_source_info_list(core->context, on_source, &query)
                               : pa_context_get_sink_info_list(core->context, on_sink, &query);
        if (!core->finish(op)) return {};
        if (!with_monitors) std::erase_if(query.found, [](const Found& f) { return f.is_monitor; });
        return std::move(query.found);
    }

    std::optional<std::pair<Found, AudioDirection>> lookup(std::string_view id) {
        std::string prefix = std::string(kHost) + ":";
        if (!id.starts_with(prefix)) return std::nullopt;
        std::string_view name = id.substr(prefix.size());
        for (auto direction : {AudioDirection::input, AudioDirection::output})
            for (auto& d : list(direction, true))
                if (d.name == name) return std::pair{std::move(d), direction};
        return std::nullopt;
    }

    std::mutex mutex_;
    std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<AudioBackend> make_system_audio() {
    return std::make_shared<PulseAudio>();
}

}  // namespace zub::platform

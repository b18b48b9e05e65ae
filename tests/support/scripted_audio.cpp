/*
 * Keeps a scripted device list under one mutex. open_stream gives the caller a Stream that owns a
 * shared Cell holding the callbacks, while the device keeps a weak pointer to that cell. deliver
 * and fail_streams collect the live cells under the backend's mutex, release it, then run each
 * callback under the cell's own mutex. Destroying the Stream takes that same cell mutex and clears
 * alive, so no callback runs once the destructor is done.
 */
#include "support/scripted_audio.hpp"

#include <algorithm>
#include <thread>

namespace zub::platform {

class ScriptedAudio::Stream final : public AudioStream {
public:
    explicit Stream(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
    ~Stream() override {
        // Waits for a callback that deliver or fail_streams is running on another thread. A cell
        // that live_cells has already handed out is skipped afterwards by its alive check. A
        // callback must not destroy its own stream, since its thread already holds this mutex.
        std::lock_guard lock(cell_->mutex);
        cell_->alive = false;
    }

private:
    std::shared_ptr<Cell> cell_;
};

ScriptedAudio::ScriptedAudio() {
    StreamFormat stereo{48'000, 2, SampleFormat::f32, "f32"};
    add_device({"scripted:mic", "Microfone de teste", AudioDirection::input}, stereo);
    add_device({"scripted:speaker", "Alto-falante de teste", AudioDirection::output}, stereo);
    default_input_ = "scripted:mic";
    default_output_ = "scripted:speaker";
}

std::optional<std::string> ScriptedAudio::default_device(AudioDirection direction) {
    std::lock_guard lock(mutex_);
    const auto& id = direction == AudioDirection::input ? default_input_ : default_output_;
    if (!id) return std::nullopt;
    // A default whose device is away answers none but stays set, so set_present(id, true) makes it
    // the default again.
    for (const auto& d : devices_)
        if (d.info.id == *id && d.present) return id;
    return std::nullopt;
}

std::vector<AudioDeviceInfo> ScriptedAudio::devices(AudioDirection direction) {
    std::lock_guard lock(mutex_);
    std::vector<AudioDeviceInfo> out;
    for (const auto& d : devices_)
        if (d.present && d.info.direction == direction) out.push_back(d.info);
    return out;
}

std::optional<AudioDeviceInfo> ScriptedAudio::find_device(std::string_view id) {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
        if (d.present && d.info.id == id) return d.info;
    return std::nullopt;
}

Result<StreamFormat> ScriptedAudio::default_format(const AudioDeviceInfo& device) {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        // An absent device is reported as not found even when fail_format gave it an error of its
        // own.
        if (d.info.id != device.id || !d.present) continue;
        if (!d.format_error.empty()) return fail(d.format_error);
        return d.format;
    }
    return fail("dispositivo não encontrado");
}

Result<std::unique_ptr<AudioStream>> ScriptedAudio::open_stream(const AudioDeviceInfo& device, const StreamFormat&,
                                                                AudioCallbacks callbacks) {
    std::chrono::milliseconds delay;
    {
        // The attempt is counted before any failure is decided, and the delay is copied so that
        // the sleep runs without the lock. A test can then call set_present or set_default while
        // an open is waiting.
        std::lock_guard lock(mutex_);
        delay = open_delay_;
        for (auto& d : devices_)
            if (d.info.id == device.id) ++d.opens;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex_);
    // Looked up only after the sleep, so a device taken away during the delay fails this open.
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.info.id == device.id; });
    if (it == devices_.end()) return fail("dispositivo não encontrado");
    // Scripted failures come before the presence check, so opening an absent but known device uses
    // one up; an unknown id does not. With fail_next_opens(1) and fail_next_starts(1), the first
    // open fails here, the second fails as a start, and the third succeeds if the device is
    // present.
    if (failing_opens_ > 0) {
        --failing_opens_;
        return fail("falha programada");
    }
    if (failing_starts_ > 0) {
        --failing_starts_;
        // No cell is made for a failed start, so open_streams does not count it; the prefix tells
        // it apart from a plain open failure.
        return fail(std::string(kStreamDidNotStart) + "início programado para falhar");
    }
    if (!it->present) return fail("dispositivo não encontrado");
    auto cell = std::make_shared<Cell>();
    cell->callbacks = std::move(callbacks);
    // Stored as a weak pointer, so the Stream alone decides how long the cell lives. Expired
    // entries stay in the list and live_cells skips them.
    it->streams.push_back(cell);
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>(cell));
}

void ScriptedAudio::set_open_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    open_delay_ = delay;
}

void ScriptedAudio::add_device(AudioDeviceInfo device, StreamFormat format) {
    std::lock_guard lock(mutex_);
    Device d;
    d.info = std::move(device);
    d.format = std::move(format);
    devices_.push_back(std::move(d));
}

void ScriptedAudio::set_present(const std::string& id, bool present) {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_)
        if (d.info.id == id) d.present = present;
}

void ScriptedAudio::set_default(AudioDirection direction, std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    (direction == AudioDirection::input ? default_input_ : default_output_) = std::move(id);
}

void ScriptedAudio::fail_format(const std::string& id, std::string error) {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_)
        if (d.info.id == id) d.format_error = error;
}

void ScriptedAudio::fail_next_opens(int n) {
    std::lock_guard lock(mutex_);
    failing_opens_ = n;
}

void ScriptedAudio::fail_next_starts(int n) {
    std::lock_guard lock(mutex_);
    failing_starts_ = n;
}

std::vector<std::shared_ptr<ScriptedAudio::Cell>> ScriptedAudio::live_cells(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Cell>> out;
    for (const auto& d : devices_) {
        if (d.info.id != id) continue;
        for (const auto& w : d.streams)
            if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
}

void ScriptedAudio::deliver(const std::string& id, const std::vector<float>& samples) {
    // The backend's mutex is free again here, so a callback may look up devices. It must not call
    // open_streams for its own device, which would lock this cell a second time.
    for (auto& cell : live_cells(id)) {
        std::lock_guard lock(cell->mutex);
        // The size passed on counts single floats, not frames: four values are two stereo frames.
        // Nothing is checked against the device's format.
        if (cell->alive && cell->callbacks.on_data) cell->callbacks.on_data(samples.data(), samples.size());
    }
}

void ScriptedAudio::fail_streams(const std::string& id, const std::string& error) {
    for (auto& cell : live_cells(id)) {
        std::lock_guard lock(cell->mutex);
        if (cell->alive && cell->callbacks.on_error) cell->callbacks.on_error(error);
    }
}

int ScriptedAudio::open_streams(const std::string& id) const {
    int n = 0;
    for (auto& cell : live_cells(id)) {
        std::lock_guard lock(cell->mutex);
        if (cell->alive) ++n;
    }
    return n;
}

int ScriptedAudio::opens(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
        if (d.info.id == id) return d.opens;
    return 0;
}

}  // namespace zub::platform

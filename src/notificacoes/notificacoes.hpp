#pragma once
// Desktop notifications: the notice, button and category records as the interface sends them,
// the process-wide toast data of an App, the answer queue (`Fila`) and the bodies of the
// notification commands. The toast document and the calls to the toast platform live in
// notificacoes/toasts.
#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/states.hpp"
#include "lib/guarded.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::notificacoes {

inline constexpr std::string_view kTarget = "zub_desktop_lib::notificacoes";
inline constexpr std::string_view kResponseEvent = "notification:response";
/// The group of a toast whose notice names none.
inline constexpr std::string_view kDefaultGroup = "zub";

/// One button. Read from an object or from an array of exactly 4 values in key order.
struct Acao {
    std::string id;
    std::string rotulo;
    bool primeiro_plano = false;
    bool destrutiva = false;

    static std::expected<Acao, std::string> from_json(const nlohmann::json& value);
};

/// A named set of buttons. Read from an object or from an array of exactly 2 values.
struct Categoria {
    std::string id;
    std::vector<Acao> acoes;

    static std::expected<Categoria, std::string> from_json(const nlohmann::json& value);
};

/// The notice. Read from an object or from an array of exactly 7 values in key order; a null
/// optional text counts as absent; `som` accepts only true or false.
struct Aviso {
    std::string id;
    std::string titulo;
    std::optional<std::string> subtitulo;
    std::optional<std::string> corpo;
    std::optional<std::string> grupo;
    std::optional<std::string> categoria;
    bool som = true;

    static std::expected<Aviso, std::string> from_json(const nlohmann::json& value);
};

/// The JSON form of one answer: {"id", "acao"}, in that order.
nlohmann::ordered_json to_json(const RespostaDeNotificacao& resposta);

/// A value set once and then read without a lock; a second set keeps the first value.
template <class T>
class SetOnce {
public:
    /// False when the slot was already set (the value is kept).
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (ready_.load(std::memory_order_relaxed)) return false;
        value_ = std::move(value);
        ready_.store(true, std::memory_order_release);
        return true;
    }
    /// The value, or null while unset. Never blocks.
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    T value_{};
};

/// The process-wide toast data of one App (reached with `native_toasts`). The two slots are
/// set by start-up; the two maps only gain or replace entries. No path holds two locks at once.
struct NativeToastRegistry {
    SetOnce<std::string> toast_app_id;
    SetOnce<App*> toast_app_handle;
    /// Category id → category.
    Guarded<std::map<std::string, Categoria>> toast_categories;
    /// Notice id (as received) → the group set on its toast.
    Guarded<std::map<std::string, std::string>> toast_groups;
};

/// The toast data of `app` (created on first use).
NativeToastRegistry& native_toasts(App& app);

/// Fills the two slots from the configured identifier and the App itself; a set slot stays.
void remember_app_config(App& app);

/// True exactly when the application-handle slot is set.
bool notifications_native(App& app);

/// Logs the request and shows the toast (nothing when the slots are unset). Never fails.
void show_notice(App& app, const Aviso& aviso);

/// Stores each category under its id, the later of equal ids winning; a poisoned lock
/// discards the list.
void register_categories(App& app, const std::vector<Categoria>& categorias);

/// Hands out, oldest first, the queued answers whose id begins with `so` (when given) and does
/// not begin with `exceto` (when given); the others stay queued in order. A poisoned or
/// missing queue answers an empty list.
std::vector<RespostaDeNotificacao> take_notification_responses(App& app, const std::optional<std::string>& so,
                                                               const std::optional<std::string>& exceto);

/// Queues one answer (lost when the queue's lock is poisoned) and emits "notification:response"
/// with payload null. Any thread; never under another lock of this module.
void on_toast_response(App& app, RespostaDeNotificacao resposta);

}  // namespace zub::notificacoes

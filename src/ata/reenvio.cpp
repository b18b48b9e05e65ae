// The re-upload of a document open for editing, after each save of its local copy.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "ata/edicao.hpp"
#include "ata/evento_do_modelo.hpp"
#include "ata/pedido_da_ata.hpp"
#include "ata/records.hpp"
#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "lib/async/sleep.hpp"
#include "lib/http/multipart.hpp"
#include "lib/log.hpp"
#include "lib/sha256.hpp"

namespace zub::ata {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zub_desktop_lib::ata";

// ---- log lines (outside the coroutines: their field lists are braced lists) ----
void log_reuploaded(const std::string& id) {
    log::info(kTarget, "documento reenviado", {{"id", id}});
}
void log_reupload_failed(const std::string& id, const ErroDaAta& error) {
    log::info(kTarget, "o reenvio do modelo falhou", {{"modelo", id}, {"codigo", std::string(error.code())}});
}
void log_incomplete_copy(const std::string& id, std::size_t bytes) {
    log::warn(kTarget, "cópia local incompleta não enviada", {{"modelo", id}, {"bytes", std::to_string(bytes)}});
}

// The last re-upload refused as a conflict: the document, the base it was sent on and the hash of
// what was sent. A later notification of the same save would be refused the same way (the base
// has not moved), so it is not sent again; a new save, or a new base, is.
struct RefusedUpload {
    std::mutex mutex;
    std::string key;

    static std::string key_of(const std::string& id, const std::string& base, const std::string& hash) {
        return id + '\n' + base + '\n' + hash;
    }
    bool matches(const std::string& k) {
        std::lock_guard lock(mutex);
        return key == k;
    }
    void set(std::string k) {
        std::lock_guard lock(mutex);
        key = std::move(k);
    }
};

// What a re-upload needs of the edit it belongs to.
struct Base {
    std::string hash;
    bool de_ata = false;
};

// ---- AtaAoVivo, each access one short section ----

// The edit's base when `id` is open and its base differs from `hash`.
std::optional<Base> base_to_send(App& app, const std::string& id, const std::string& hash) {
    auto ata = app.state<AtaAoVivo>();
    if (!ata) return std::nullopt;
    auto lock = ata->edicao.lock();
    if (lock.poisoned() || !*lock) return std::nullopt;
    const Edicao& edicao = **lock;
    if (edicao.id != id || edicao.hash_base == hash) return std::nullopt;
    return Base{edicao.hash_base, edicao.de_ata};
}

void set_base(App& app, const std::string& id, const std::string& hash) {
    auto ata = app.state<AtaAoVivo>();
    if (!ata) return;
    auto lock = ata->edicao.lock();
    if (lock.poisoned() || !*lock || (*lock)->id != id) return;
    (*lock)->hash_base = hash;
}

// ---- blocking jobs, made outside the co_await (see `async::on_pool`) ----
std::function<std::optional<std::string>()> read_job(fs::path path) {
    return [path = std::move(path)]() -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return bytes;
    };
}

// Whether the copy read is a whole package (`is_whole_document`); `bytes` outlive the wait.
std::function<bool()> whole_document_job(const std::string& bytes) {
    return [&bytes] { return is_whole_document(bytes); };
}

// When the copy last changed, in milliseconds since the epoch (rounded up, so an age computed
// from it is never too long); none when it cannot be read.
std::function<std::optional<std::int64_t>()> last_change_job(fs::path path) {
    return [path = std::move(path)]() -> std::optional<std::int64_t> {
        std::error_code error;
        const auto changed = fs::last_write_time(path, error);
        if (error) return std::nullopt;
        const auto since_epoch = std::chrono::file_clock::to_sys(changed).time_since_epoch();
        return std::chrono::ceil<std::chrono::milliseconds>(since_epoch).count();
    };
}

// ---- request bodies, built outside the coroutines ----
backend::Body reupload_form(const std::string& base_hash, std::string bytes) {
    auto form = http::multipart(
        {http::FormPart::text("baseHash", base_hash),
         http::FormPart::file("file", std::move(bytes), std::string(kDocxPartName), std::string(kDocxType))});
    return backend::Body::raw(std::move(form.body), std::move(form.content_type));
}

EventoDoModelo sent_event(const std::string& id, const Volta& volta) {
    auto evento = evento_do_modelo(id, kEnviado);
    if (volta.template_) evento.version = volta.template_->version;
    return evento;
}

asio::awaitable<std::expected<Volta, ErroDaAta>> send_reupload(App& app, std::string id, Base base, std::string bytes) {
    auto path = format_one_of_two(base.de_ata ? DocumentKind::generated_minutes : DocumentKind::ata_template, id);
    if (!path) co_return std::unexpected(ErroDaAta::recusado(std::string(kCaminhoInvalido)));
    auto form = reupload_form(base.hash, std::move(bytes));
    co_return co_await pedido_da_ata_como<Volta>(app, http::Method::put, std::move(*path), std::move(form),
                                                 backend::RouteKind::upload);
}

// An editor that saves by rewriting the copy in place leaves it empty, then half written, for a
// moment. A notification's re-upload reads the copy a re-upload wait after the change; the close
// reads it once its last change is that old too, and waits no longer than that wait in all (a
// copy that keeps changing is read then). File times are real time while the clock may run
// scaled (tests), so the age is counted in the clock's units.
asio::awaitable<void> wait_until_settled(App& app, fs::path path) {
    const Clock& clock = app.clock();
    const double scale = clock.time_scale() > 0 ? clock.time_scale() : 1.0;
    std::chrono::milliseconds waited{0};
    while (waited < kReuploadWait) {
        auto changed_at = co_await async::on_pool(app.blocking(), last_change_job(path));
        if (!changed_at) co_return;
        const double real_age = static_cast<double>(clock.system_now_ms() - *changed_at);
        const auto age = std::chrono::milliseconds(
            static_cast<std::int64_t>(std::clamp(real_age / scale, 0.0, static_cast<double>(kReuploadWait.count()))));
        if (age >= kReuploadWait) co_return;
        const auto step = std::min(kReuploadWait - age, kReuploadWait - waited);
        co_await async::sleep_for(clock, step);
        waited += step;
    }
}

// Reads the copy and sends it when its content differs from the base: the base of the edit
// registered under `id`, or `given` for an edit the close has already taken out. The caller holds
// `AtaAoVivo::reenvio`.
asio::awaitable<void> send_if_changed(App& app, std::string id, LocalDocument document, std::optional<Base> given) {
    const bool closing = given.has_value();
    auto read = read_job(document.path);
    auto bytes = co_await async::on_pool(app.blocking(), std::move(read));
    if (!bytes) co_return;
    const std::string hash = sha256_hex(*bytes);
    std::optional<Base> base;
    if (!given) {
        base = base_to_send(app, id, hash);
    } else if (given->hash != hash) {
        base = std::move(given);
    }
    if (!base) co_return;
    // What an editor left half written is no document: on the backend it would replace a good
    // one. A re-upload leaves it to the notifications of the rest of the save; the close leaves it
    // on disk, where the next open moves it aside.
    if (!co_await async::on_pool(app.blocking(), whole_document_job(*bytes))) {
        if (closing) log_incomplete_copy(id, bytes->size());
        co_return;
    }
    auto& refused = app.ensure<RefusedUpload>();
    const auto attempt = RefusedUpload::key_of(id, base->hash, hash);
    if (refused.matches(attempt)) co_return;
    avisar_ata_template(app, evento_do_modelo(id, kEnviando));
    // Without a sign-in nothing leaves and nothing is logged: the interface hears "erro".
    auto token = co_await token_da_ata(app);
    if (!token) {
        avisar_ata_template(app, evento_do_modelo_com_erro(id, token.error()));
        co_return;
    }
    auto volta = co_await send_reupload(app, id, *base, std::move(*bytes));
    if (!volta) {
        const auto kind = volta.error().kind;
        if (kind == ErroDaAta::Kind::VersaoMudou || kind == ErroDaAta::Kind::OutroEditando) refused.set(attempt);
        log_reupload_failed(id, volta.error());
        avisar_ata_template(app, evento_do_modelo_com_erro(id, volta.error()));
        co_return;
    }
    std::string new_base = hash;
    if (volta->contentHash) {
        new_base = *volta->contentHash;
    } else if (volta->template_) {
        new_base = volta->template_->contentHash;
    }
    set_base(app, id, new_base);
    // What the copy now holds is on the backend: a later open may replace it.
    lembrar_copia_em_dia(app, document.path, hash);
    log_reuploaded(id);
    avisar_ata_template(app, sent_event(id, *volta));
}

}  // namespace

asio::awaitable<void> reenvio_do_modelo(App& app, std::string id, LocalDocument document) {
    co_await async::sleep_for(app.clock(), kReuploadWait);
    auto ata = app.state<AtaAoVivo>();
    if (!ata) co_return;
    // One re-upload at a time: a save's several notifications must not send the same base
    // twice (the second would be refused as a conflict). The file is read and the base checked
    // only once the lock is held, so a task that waited sees what the one before it sent.
    auto one_at_a_time = co_await ata->reenvio.lock();
    co_await send_if_changed(app, std::move(id), std::move(document), std::nullopt);
}

asio::awaitable<void> reenviar_ao_fechar(App& app, std::string id, LocalDocument document, std::string hash_base) {
    co_await wait_until_settled(app, document.path);
    Base base{std::move(hash_base), document.kind == DocumentKind::generated_minutes};
    co_await send_if_changed(app, std::move(id), std::move(document), std::move(base));
}

}  // namespace zub::ata

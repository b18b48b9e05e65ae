#include "ata/edicao.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "ata/evento_do_modelo.hpp"
#include "ata/iniciar_renovacao.hpp"
#include "ata/pedido_da_ata.hpp"
#include "ata/records.hpp"
#include "ata/vigiar_modelo.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "lib/async/mutex.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "lib/sha256.hpp"
#include "lib/uuid.hpp"
#include "platform/launcher.hpp"

namespace zub::ata {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zub_desktop_lib::ata";

// ---- log lines (outside the coroutines: their field lists are braced lists) ----
void log_closed(const std::string& id) {
    log::info(kTarget, "edição do modelo encerrada", {{"modelo", id}});
}
void log_template_opened(const std::string& id) {
    log::info(kTarget, "modelo de ata aberto para edição", {{"modelo", id}});
}
void log_minutes_opened(const std::string& id) {
    log::info(kTarget, "ata aberta para edição", {{"ata", id}});
}
void log_copy_kept(const std::string& id, const fs::path& kept) {
    log::info(kTarget, "cópia local com alterações não enviadas guardada à parte",
              {{"modelo", id}, {"arquivo", kept.filename().string()}});
}

// ---- AtaAoVivo, each access one short section ----

std::optional<Edicao> take_edit(App& app) {
    auto ata = app.state<AtaAoVivo>();
    if (!ata) return std::nullopt;
    auto lock = ata->edicao.lock();
    if (lock.poisoned()) return std::nullopt;
    return std::exchange(*lock, std::nullopt);
}

// Stores the edit. Opens and closes run one at a time and every open closes first, so nothing
// is found here; were something there, it would be dropped after the lock is let go.
void register_edit(App& app, Edicao edicao) {
    auto ata = app.state<AtaAoVivo>();
    if (!ata) return;
    std::optional<Edicao> replaced;
    {
        auto lock = ata->edicao.lock();
        lock.clear_poison();
        replaced = std::exchange(*lock, std::optional<Edicao>(std::move(edicao)));
    }
}

// ---- blocking jobs, made outside the co_await (see `async::on_pool`) ----

// Where an open wrote its copy, and where it moved a copy holding unsent changes.
struct Written {
    fs::path path;
    std::optional<fs::path> kept;
};

std::function<std::expected<Written, ErroDaAta>()> write_job(App& app, std::string id, DocumentKind kind,
                                                             std::string name, std::string bytes) {
    return [&app, id = std::move(id), kind, name = std::move(name),
            bytes = std::move(bytes)]() -> std::expected<Written, ErroDaAta> {
        auto folder = caminho_do_modelo(app, id, kind);
        if (!folder) return std::unexpected(folder.error());
        Written out{*folder / nome_do_arquivo_do_modelo(name), std::nullopt};
        auto hash = sha256_hex(bytes);
        auto kept = guardar_copia_local(out.path, hash, copia_em_dia(app, out.path));
        if (!kept) return std::unexpected(kept.error());
        out.kept = std::move(*kept);
        auto written = gravar_copia(out.path, bytes);
        if (!written) return std::unexpected(written.error());
        lembrar_copia_em_dia(app, out.path, std::move(hash));
        return out;
    };
}

std::function<Result<void>()> launch_job(App& app, fs::path path) {
    return [&app, path = std::move(path)] { return app.launcher().open(file_uri(path)); };
}

// The turn of one open or close: the whole sequence runs before the next one starts. Two opens
// that overlapped would each close what they found (nothing, while the other waited for its
// lease) and the later registration would replace the earlier edit without its last save, its
// lease release or its "fechado". Turns follow the tickets' order: a command's ticket was taken
// when it was dispatched, so the last one sent decides what stays open; a call without one
// takes its place now. None without `AtaAoVivo` (nothing can be registered then).
asio::awaitable<std::optional<async::Turns::Turn>> take_turn(App& app, std::optional<async::Turns::Ticket> ticket) {
    auto ata = app.state<AtaAoVivo>();
    if (!ata) co_return std::nullopt;
    if (!ticket) ticket.emplace(ata->open_close.take());
    co_return co_await ata->open_close.wait(std::move(*ticket));
}

asio::awaitable<std::expected<void, ErroDaAta>> release_lease(App& app, std::string id) {
    auto path = rota_com_id("/ata-templates/", id, "/lock");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto answer = co_await pedido_da_ata_como<nlohmann::json>(app, http::Method::del, std::move(*path));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, ErroDaAta>();
}

// How the steps an open shares ended: `registered` once the edit is in `AtaAoVivo` (a failure
// after that, the default application's, leaves it there).
struct Opened {
    std::expected<void, ErroDaAta> result;
    bool registered = false;
};

// The steps an open shares from the download on: the copy, the watch, the renewal (templates),
// the registration and the default application. Disco when the folder, the file or the watch
// fails; a failed launch still leaves the edit registered.
asio::awaitable<Opened> keep_and_open(App& app, std::string id, DocumentKind kind, std::string name, std::string bytes,
                                      std::string base_hash) {
    auto write = write_job(app, id, kind, std::move(name), std::move(bytes));
    auto written = co_await async::on_pool(app.blocking(), std::move(write));
    if (!written) co_return Opened{std::unexpected(std::move(written.error()))};
    if (written->kept) log_copy_kept(id, *written->kept);
    LocalDocument document{written->path, kind};
    auto watch = vigiar_modelo(app, id, document, reenvio_do_modelo);
    if (!watch) co_return Opened{std::unexpected(std::move(watch.error()))};
    Edicao edicao;
    if (kind == DocumentKind::ata_template) edicao.renovacao.emplace(iniciar_renovacao(app, id, renovar_emprestimo));
    edicao.vigia = std::move(*watch);
    edicao.id = id;
    edicao.hash_base = std::move(base_hash);
    edicao.de_ata = kind == DocumentKind::generated_minutes;
    edicao.caminho = document.path;
    register_edit(app, std::move(edicao));
    auto launch = launch_job(app, document.path);
    auto launched = co_await async::on_pool(app.blocking(), std::move(launch));
    if (!launched) co_return Opened{std::unexpected(ErroDaAta::disco()), true};
    avisar_ata_template(app, evento_do_modelo(id, kAberto));
    co_return Opened{std::expected<void, ErroDaAta>(), true};
}

// An open template's steps from the read on, under the lease taken just before.
struct OpenedTemplate {
    std::expected<nlohmann::ordered_json, ErroDaAta> result;
    bool registered = false;
};

asio::awaitable<OpenedTemplate> open_under_lease(App& app, std::string template_id) {
    auto path = rota_com_id("/ata-templates/", template_id);
    if (!path) co_return OpenedTemplate{std::unexpected(std::move(path.error()))};
    auto resposta = co_await pedido_da_ata_como<RespostaModelo>(app, http::Method::get, std::move(*path));
    if (!resposta) co_return OpenedTemplate{std::unexpected(std::move(resposta.error()))};
    if (!resposta->url) co_return OpenedTemplate{std::unexpected(ErroDaAta::rede())};
    auto bytes = co_await baixar_documento(app, *resposta->url);
    if (!bytes) co_return OpenedTemplate{std::unexpected(std::move(bytes.error()))};
    auto opened = co_await keep_and_open(app, template_id, DocumentKind::ata_template, resposta->template_.name,
                                         std::move(*bytes), resposta->template_.contentHash);
    if (!opened.result) co_return OpenedTemplate{std::unexpected(std::move(opened.result.error())), opened.registered};
    co_return OpenedTemplate{ata_template_to_json(resposta->template_), true};
}

// The close, in the caller's turn.
asio::awaitable<void> close_edit(App& app) {
    auto ata = app.state<AtaAoVivo>();
    if (!ata) co_return;
    std::optional<Edicao> edicao;
    {
        // After the re-uploads already on their way, and while the lease is still held: a save
        // whose re-upload had not started yet goes up now, or it would reach neither place.
        auto one_at_a_time = co_await ata->reenvio.lock();
        edicao = take_edit(app);
        if (!edicao) co_return;
        if (!edicao->caminho.empty()) {
            LocalDocument document{edicao->caminho,
                                   edicao->de_ata ? DocumentKind::generated_minutes : DocumentKind::ata_template};
            co_await reenviar_ao_fechar(app, edicao->id, std::move(document), edicao->hash_base);
        }
    }
    if (edicao->de_ata) {
        avisar_ata_template(app, evento_do_modelo(edicao->id, kFechado));
        co_return;
    }
    // The outcome does not matter: the edit ends either way (a refusal is logged by the
    // answer step).
    (void)co_await release_lease(app, edicao->id);
    avisar_ata_template(app, evento_do_modelo(edicao->id, kFechado));
    log_closed(edicao->id);
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::expected<std::optional<fs::path>, ErroDaAta> guardar_copia_local(const fs::path& path,
                                                                      const std::string& hash_novo,
                                                                      const std::optional<std::string>& em_dia) {
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(ErroDaAta::disco());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(ErroDaAta::disco());
    const auto hash = sha256_hex(bytes);
    if (hash == hash_novo || hash == em_dia) return std::nullopt;
    // The first free name beside it; the copy is moved, never copied over something.
    constexpr int kNames = 1000;
    for (int n = 1; n <= kNames; ++n) {
        auto aside = path.parent_path() / nome_da_copia_guardada(path.filename().string(), n);
        std::error_code unknown;  // set for a free name too
        if (fs::symlink_status(aside, unknown).type() != fs::file_type::not_found) continue;
        fs::rename(path, aside, error);
        if (error) return std::unexpected(ErroDaAta::disco());
        return aside;
    }
    return std::unexpected(ErroDaAta::disco());
}

std::expected<void, ErroDaAta> gravar_copia(const fs::path& path, std::string_view bytes) {
    // A name of its own length, so that a copy whose name fills the file system's limit can still
    // be written.
    const fs::path temporary = path.parent_path() / (".zub-" + new_uuid_v4() + ".part");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected(ErroDaAta::disco());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return std::unexpected(ErroDaAta::disco());
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(ErroDaAta::disco());
    }
    return {};
}

asio::awaitable<std::expected<std::string, ErroDaAta>> baixar_documento(App& app, std::string url) {
    http::ClientOptions options;
    options.url_rule = http::UrlRule::https_or_loopback;
    options.follow_redirects = false;
    options.max_body = kDocumentCap;
    http::Client client(app, options);
    auto request = http::Request::get(std::move(url));
    auto answer = co_await client.send(std::move(request));
    if (!answer || !answer->head.success()) co_return std::unexpected(ErroDaAta::rede());
    co_return std::move(answer->body);
}

asio::awaitable<std::expected<void, ErroDaAta>> renovar_emprestimo(App& app, std::string template_id) {
    auto path = rota_com_id("/ata-templates/", template_id, "/lock");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto answer = co_await pedido_da_ata_como<nlohmann::json>(app, http::Method::post, std::move(*path));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, ErroDaAta>();
}

std::optional<async::Turns::Ticket> tomar_vez(App& app) {
    auto ata = app.state<AtaAoVivo>();
    if (!ata) return std::nullopt;
    return ata->open_close.take();
}

asio::awaitable<void> fechar_edicao_do_modelo(App& app, std::optional<async::Turns::Ticket> ticket) {
    auto turn = co_await take_turn(app, std::move(ticket));
    co_await close_edit(app);
}

asio::awaitable<std::expected<nlohmann::ordered_json, ErroDaAta>> abrir_modelo(
    App& app, std::string template_id, std::optional<async::Turns::Ticket> ticket) {
    if (!valid_document_id(template_id)) co_return std::unexpected(ErroDaAta::disco());
    auto turn = co_await take_turn(app, std::move(ticket));
    co_await close_edit(app);
    auto lease = co_await renovar_emprestimo(app, template_id);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto opened = co_await open_under_lease(app, template_id);
    if (!opened.result) {
        // A lease nobody will renew or release would lock the others out until it runs out.
        if (!opened.registered) (void)co_await release_lease(app, template_id);
        co_return std::unexpected(std::move(opened.result.error()));
    }
    log_template_opened(template_id);
    co_return std::move(*opened.result);
}

asio::awaitable<std::expected<void, ErroDaAta>> abrir_ata(App& app, std::string ata_id, std::string url,
                                                          std::string name, std::string base_hash,
                                                          std::optional<async::Turns::Ticket> ticket) {
    if (!valid_document_id(ata_id)) co_return std::unexpected(ErroDaAta::disco());
    auto turn = co_await take_turn(app, std::move(ticket));
    co_await close_edit(app);
    auto bytes = co_await baixar_documento(app, std::move(url));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto opened = co_await keep_and_open(app, ata_id, DocumentKind::generated_minutes, std::move(name),
                                         std::move(*bytes), std::move(base_hash));
    if (!opened.result) co_return std::unexpected(std::move(opened.result.error()));
    log_minutes_opened(ata_id);
    co_return std::expected<void, ErroDaAta>();
}

}  // namespace zub::ata

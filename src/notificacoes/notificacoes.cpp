#include "notificacoes/notificacoes.hpp"

#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/json/read.hpp"
#include "lib/log.hpp"
#include "notificacoes/win.hpp"

namespace zub::notificacoes {
namespace {

using Json = nlohmann::json;

// A record that arrives either as an object (values by key) or as an array (values by position,
// in the key order of the record). Absent trailing positions read like absent keys.
class RecordReader {
public:
    static std::expected<RecordReader, std::string> open(const Json& value, std::string_view name,
                                                         std::size_t fields) {
        if (value.is_object() || value.is_array()) return RecordReader(value, name, fields);
        return std::unexpected(zub::json::invalid_type(value, "struct " + std::string(name)));
    }

    std::expected<std::string, std::string> text(std::size_t index, std::string_view key) const {
        const Json* v = at(index, key);
        if (v == nullptr) return std::unexpected(missing(key));
        return zub::json::read<std::string>(*v);
    }

    /// Absent or null: none.
    std::expected<std::optional<std::string>, std::string> optional_text(std::size_t index,
                                                                         std::string_view key) const {
        const Json* v = at(index, key);
        if (v == nullptr || v->is_null()) return std::optional<std::string>{};
        auto t = zub::json::read<std::string>(*v);
        if (!t) return std::unexpected(t.error());
        return std::optional<std::string>(std::move(*t));
    }

    /// Absent: the default; null or anything but true/false fails.
    std::expected<bool, std::string> flag(std::size_t index, std::string_view key, bool absent) const {
        const Json* v = at(index, key);
        if (v == nullptr) return absent;
        return zub::json::read<bool>(*v);
    }

    template <class T>
    std::expected<std::vector<T>, std::string> list(std::size_t index, std::string_view key) const {
        const Json* v = at(index, key);
        if (v == nullptr) return std::unexpected(missing(key));
        return zub::json::read<std::vector<T>>(*v);
    }

    /// After the last field: an array with more values than the record has fields fails.
    std::expected<void, std::string> finish() const {
        if (value_->is_array() && value_->size() > fields_)
            return std::unexpected("invalid length " + std::to_string(value_->size()) +
                                   ", expected fewer elements in array");
        return {};
    }

private:
    RecordReader(const Json& value, std::string_view name, std::size_t fields)
        : value_(&value), name_(name), fields_(fields) {}

    const Json* at(std::size_t index, std::string_view key) const {
        if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
        auto it = value_->find(key);
        return it == value_->end() ? nullptr : &*it;
    }

    std::string missing(std::string_view key) const {
        if (value_->is_array()) {
            return "invalid length " + std::to_string(value_->size()) + ", expected struct " + std::string(name_) +
                   " with " + std::to_string(fields_) + " elements";
        }
        return "missing field `" + std::string(key) + "`";
    }

    const Json* value_;
    std::string_view name_;
    std::size_t fields_;
};

#define ZUB_READ(var, expr)                                  \
    do {                                                     \
        auto zub_read_ = (expr);                             \
        if (!zub_read_) return std::unexpected(zub_read_.error()); \
        var = std::move(*zub_read_);                         \
    } while (0)

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

std::expected<Acao, std::string> Acao::from_json(const Json& value) {
    auto r = RecordReader::open(value, "Acao", 4);
    if (!r) return std::unexpected(r.error());
    Acao a;
    ZUB_READ(a.id, r->text(0, "id"));
    ZUB_READ(a.rotulo, r->text(1, "rotulo"));
    ZUB_READ(a.primeiro_plano, r->flag(2, "primeiroPlano", false));
    ZUB_READ(a.destrutiva, r->flag(3, "destrutiva", false));
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return a;
}

std::expected<Categoria, std::string> Categoria::from_json(const Json& value) {
    auto r = RecordReader::open(value, "Categoria", 2);
    if (!r) return std::unexpected(r.error());
    Categoria c;
    ZUB_READ(c.id, r->text(0, "id"));
    ZUB_READ(c.acoes, r->list<Acao>(1, "acoes"));
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return c;
}

std::expected<Aviso, std::string> Aviso::from_json(const Json& value) {
    auto r = RecordReader::open(value, "Aviso", 7);
    if (!r) return std::unexpected(r.error());
    Aviso a;
    ZUB_READ(a.id, r->text(0, "id"));
    ZUB_READ(a.titulo, r->text(1, "titulo"));
    ZUB_READ(a.subtitulo, r->optional_text(2, "subtitulo"));
    ZUB_READ(a.corpo, r->optional_text(3, "corpo"));
    ZUB_READ(a.grupo, r->optional_text(4, "grupo"));
    ZUB_READ(a.categoria, r->optional_text(5, "categoria"));
    ZUB_READ(a.som, r->flag(6, "som", true));
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return a;
}

#undef ZUB_READ

nlohmann::ordered_json to_json(const RespostaDeNotificacao& resposta) {
    auto out = nlohmann::ordered_json::object();
    out["id"] = resposta.id;
    out["acao"] = resposta.acao;
    return out;
}

AvisosNativos& avisos_nativos(App& app) { return app.ensure<AvisosNativos>(); }

void remember_app_config(App& app) {
    auto& avisos = avisos_nativos(app);
    avisos.toast_app_id.set(app.settings().identifier);
    avisos.toast_app_handle.set(&app);
}

bool notifications_native(App& app) { return avisos_nativos(app).toast_app_handle.get() != nullptr; }

void show_notice(App& app, const Aviso& aviso) {
    log::debug(kTarget, "aviso nativo pedido", {{"categoria", aviso.categoria.value_or("nenhuma")}});
    show_windows_toast(app, aviso);
}

void register_categories(App& app, const std::vector<Categoria>& categorias) {
    auto categories = avisos_nativos(app).toast_categories.lock();
    if (categories.poisoned()) return;
    for (const auto& categoria : categorias) (*categories)[categoria.id] = categoria;
}

std::vector<RespostaDeNotificacao> take_notification_responses(App& app, const std::optional<std::string>& so,
                                                               const std::optional<std::string>& exceto) {
    auto fila = app.state<Fila>();
    if (!fila) return {};
    auto respostas = fila->respostas.lock();
    if (respostas.poisoned()) return {};
    std::vector<RespostaDeNotificacao> handed_out;
    std::vector<RespostaDeNotificacao> staying;
    for (auto& resposta : *respostas) {
        bool stays = (so && !starts_with(resposta.id, *so)) || (exceto && starts_with(resposta.id, *exceto));
        (stays ? staying : handed_out).push_back(std::move(resposta));
    }
    *respostas = std::move(staying);
    return handed_out;
}

void on_toast_response(App& app, RespostaDeNotificacao resposta) {
    log::info(kTarget, "resposta de notificação", {{"acao", resposta.acao}});
    if (auto fila = app.state<Fila>()) {
        auto respostas = fila->respostas.lock();
        if (!respostas.poisoned()) respostas->push_back(std::move(resposta));
    }
    emit_event(app, kResponseEvent);
}

}  // namespace zub::notificacoes

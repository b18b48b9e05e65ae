#pragma once
// Editing a minutes document in this machine's word processor: the open (lease, read,
// download, local copy, watch, renewal, registration in `AtaAoVivo`, the default application),
// the lease renewal, the re-upload of every changed save, and the close. At most one document
// is open: opens and closes take turns (`AtaAoVivo::open_close`, held for the whole sequence)
// in the order of their tickets, and every open closes first. `AtaAoVivo`'s edit lock is held only to look up, store or
// take out the `Edicao`. Log lines go to zub_desktop_lib::ata, at INFO, but for the WARN of a close that finds its copy
// half written.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ata/erro_da_ata.hpp"
#include "ata/local_copy.hpp"
#include "lib/async/turns.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::ata {

/// The wait before a re-upload reads the file (a save's notifications come in bursts).
inline constexpr std::chrono::milliseconds kReuploadWait{1200};
/// The content type of the document parts.
inline constexpr std::string_view kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
/// The file name of the document parts.
inline constexpr std::string_view kDocxPartName = "modelo.docx";
/// The largest document a download takes.
inline constexpr std::size_t kDocumentCap = 512u << 20;

/// Renews the lease of a template: POST "/ata-templates/{id}/lock" (any JSON answer).
boost::asio::awaitable<std::expected<void, ErroDaAta>> renovar_emprestimo(App& app, std::string template_id);

/// The re-upload a counting notification starts: waits 1.2 s, then, one re-upload at a time,
/// reads the file on the blocking pool (a read failure ends it silently), hashes it and goes on
/// only while `AtaAoVivo` holds this id with another base hash and the copy is a whole document
/// (`is_whole_document`; else it ends silently too); emits "enviando", PUTs
/// "baseHash" and "file" to the document's route and reads `Volta`: the base hash becomes its
/// "contentHash", else its template's, else the local hash; INFO "documento reenviado" {id} and
/// "enviado" with the template's version. A failure logs INFO "o reenvio do modelo falhou"
/// {modelo, codigo} and emits "conflito" or "erro"; the base hash stays.
boost::asio::awaitable<void> reenvio_do_modelo(App& app, std::string id, LocalDocument document);

/// Sends the copy of an edit that the close has taken out of `AtaAoVivo` when its content
/// differs from `hash_base`, as a re-upload does ("enviando", then "enviado", "conflito" or
/// "erro"); a copy whose last upload was refused as a conflict with the same content and base is
/// not sent again. The copy is read once its last change is `kReuploadWait` old (waiting that
/// long at most); a copy that is not a whole document (`is_whole_document`) is not sent: WARN
/// "cópia local incompleta não enviada" {modelo, bytes}, and it stays on disk for the next
/// open to move aside. The caller holds `AtaAoVivo::reenvio`.
boost::asio::awaitable<void> reenviar_ao_fechar(App& app, std::string id, LocalDocument document,
                                                std::string hash_base);

/// A place in the line of opens and closes, taken where their order is known (the command's
/// dispatch); none without `AtaAoVivo`. Any thread; never waits.
std::optional<async::Turns::Ticket> tomar_vez(App& app);

/// Ends the open edit, in its turn after the opens and closes whose tickets came first (`ticket`;
/// none: a place taken on the call): once the re-uploads on
/// their way are done, takes it out of `AtaAoVivo` and sends a save that has not gone up yet
/// (`reenviar_ao_fechar`); generated minutes then get
/// "fechado"; a template has its lease released (the answer is waited for and ignored), then
/// "fechado" and INFO "edição do modelo encerrada" {modelo}. The watch and the renewal stop when
/// the edit is dropped at the end. Nothing open: nothing happens.
boost::asio::awaitable<void> fechar_edicao_do_modelo(App& app,
                                                     std::optional<async::Turns::Ticket> ticket = std::nullopt);

/// Opens a template for editing and answers the template as the backend returned it. Disco for
/// a template id that cannot name a folder (before anything else). Waits for its turn (`ticket`,
/// as for the close), then closes what is open and opens, all in one turn. A failure after the lease
/// was taken, and before the edit is registered, releases the lease. A local copy that holds
/// changes the backend never got is moved aside (`guardar_copia_local`), never overwritten.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, ErroDaAta>> abrir_modelo(
    App& app, std::string template_id, std::optional<async::Turns::Ticket> ticket = std::nullopt);

/// Opens generated minutes for editing: its download address, name and base hash are given.
/// Disco for a minutes id that cannot name a folder (before anything else). Takes its turn as
/// `abrir_modelo` does.
boost::asio::awaitable<std::expected<void, ErroDaAta>> abrir_ata(
    App& app, std::string ata_id, std::string url, std::string name, std::string base_hash,
    std::optional<async::Turns::Ticket> ticket = std::nullopt);

/// Downloads a document from an outside address (https; plain http only to loopback when the
/// settings allow it): no bearer, no redirect. Rede for a refused address, no answer, an answer
/// outside 2xx or a body that breaks off or passes `kDocumentCap`.
boost::asio::awaitable<std::expected<std::string, ErroDaAta>> baixar_documento(App& app, std::string url);

/// Before an open writes `path`: when the copy there holds neither `hash_novo` (the download)
/// nor `em_dia` (what it last held in step with the backend), it is renamed beside it
/// (`nome_da_copia_guardada`) and that path is answered. Nothing there, or nothing unsent: none.
/// Disco when the copy cannot be read or moved (it is then left as it is). Blocking.
std::expected<std::optional<std::filesystem::path>, ErroDaAta> guardar_copia_local(
    const std::filesystem::path& path, const std::string& hash_novo, const std::optional<std::string>& em_dia);

/// Writes `bytes` as `path`: a temporary name in the same folder first, then a rename, so a
/// failed write never leaves a half file under the copy's name. Blocking.
std::expected<void, ErroDaAta> gravar_copia(const std::filesystem::path& path, std::string_view bytes);

/// The file URI of an absolute path ("file:///a/b%20c.docx"). Pure.
std::string file_uri(const std::filesystem::path& path);

}  // namespace zub::ata

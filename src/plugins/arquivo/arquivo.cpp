/*
 * Takes a file from a plugin to a place the user picks. The content is checked and decoded first,
 * then the name is cleaned for the dialog, whose callback wakes the waiting coroutine through a
 * one-shot channel. The chosen path and the bytes then go to the blocking pool to be written. The
 * plugin's name serves only as a suggestion; the path written to is the one in the dialog's
 * answer.
 */
#include "plugins/arquivo/arquivo.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "context/app.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/async/sleep.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "platform/file_dialog.hpp"
#include "platform/replace_file.hpp"
#include "platform/windows.hpp"
#include "plugins/plugin_id.hpp"

namespace zub::plugins {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::plugins::arquivo";
constexpr std::string_view kDefaultName = "arquivo";
constexpr std::size_t kExtensionMaxChars = 10;

bool replaced_in_name(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|':
            return true;
        default:
            return false;
    }
}

// `text` without white space at its end (the start stays).
std::string_view trim_end(std::string_view text) {
    // `end` is the offset just past the last character that is not white space. The scan runs
    // forward because white space may take several bytes in UTF-8; a text of white space alone
    // gives an empty view.
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = next_code_point(text, i);
        if (!is_white_space(c)) end = i;
    }
    return text.substr(0, end);
}

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void log_write_failed(const std::string& error) {
    log::warn(kTarget, "não deu para gravar o arquivo do plugin", {{"error", error}});
}

// The dialog's callback carries its answer into the waiting command.
using DialogChannel = async::OneShot<platform::SaveAnswer>;

std::function<void(platform::SaveAnswer)> answer_to(DialogChannel::Sender sender) {
    // std::function needs a callable that can be copied, so the sender sits behind a shared
    // pointer and all copies of the callback send through the same one.
    auto shared = std::make_shared<DialogChannel::Sender>(std::move(sender));
    return [shared](platform::SaveAnswer answer) { shared->send(std::move(answer)); };
}

platform::SaveRequest dialog_request(App& app, const SuggestedName& suggested) {
    platform::SaveRequest request;
    request.suggested_name = suggested.name;
    if (suggested.extension) request.filter = platform::FileFilter{*suggested.extension, *suggested.extension};
    if (app.windows().exists("main")) request.owner = "main";
    return request;
}

}  // namespace

// Replaces characters first, then trims, then splits off the extension. " ..relatório: final.pdf.
// " becomes "relatório_ final.pdf" with the extension "pdf". As the replacement comes first, a tab
// at the start is not trimmed but turns into "_".
SuggestedName clean_file_name(std::string_view nome) {
    std::string cleaned;
    cleaned.reserve(nome.size());
    for (std::size_t i = 0; i < nome.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(nome, i);
        if (replaced_in_name(c))
            cleaned += '_';
        else
            cleaned.append(nome.substr(start, i - start));
    }
    std::string_view name = trim_white_space(cleaned);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    if (name.empty()) name = kDefaultName;

    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
        const std::string_view extension = name.substr(dot + 1);
        // A last part that fails this test stays in the name: "foto.imagem-final" has no
        // extension, since "imagem-final" has 12 characters and a hyphen.
        const bool is_extension = !extension.empty() && extension.size() <= kExtensionMaxChars &&
                                  std::all_of(extension.begin(), extension.end(), ascii_alnum);
        if (is_extension) {
            std::string stem = take_chars(name.substr(0, dot), kFileStemMaxChars);
            // The text before the dot can be blank, or end in white space once cut. ". .pdf" loses
            // its leading dot, leaving a single space as the stem, and becomes "arquivo.pdf".
            stem = is_blank(stem) ? std::string(kDefaultName) : std::string(trim_end(stem));
            return SuggestedName{stem + "." + std::string(extension), std::string(extension)};
        }
    }
    return SuggestedName{take_chars(name, kFileStemMaxChars), std::nullopt};
}

Result<std::string> file_content(std::string conteudo, bool base64) {
    // The limit is the base64 length of the largest content allowed: 52,428,800 bytes make
    // 17,476,267 groups of four characters, or 69,905,068. Larger input is refused before any
    // decoding.
    if (conteudo.size() > kFileContentMaxReceived) return fail(kParametroInvalido);
    if (!base64) {
        if (conteudo.size() > kFileContentMaxBytes) return fail(kParametroInvalido);
        return conteudo;
    }
    auto decoded = base64::decode(trim_white_space(conteudo));
    // The size is still checked here, because 69,905,068 characters without padding decode to
    // 52,428,801 bytes, one too many.
    if (!decoded || decoded->size() > kFileContentMaxBytes) return fail(kParametroInvalido);
    return std::string(decoded->begin(), decoded->end());
}

asio::awaitable<Result<json>> salvar_arquivo_do_plugin(App& app, std::string nome, std::string conteudo, bool base64) {
    auto bytes = file_content(std::move(conteudo), base64);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    const SuggestedName suggested = clean_file_name(nome);

    auto [sender, receiver] = DialogChannel::make();
    app.file_dialog()->save(dialog_request(app, suggested), answer_to(std::move(sender)));
    auto answer = co_await receiver.recv();
    // Checked before `kind` is read, since the channel may yield no answer at all; both cases end
    // in the same code.
    if (!answer || answer->kind == platform::SaveAnswer::Kind::no_answer) co_return fail(kInterno);
    if (answer->kind == platform::SaveAnswer::Kind::cancelled) co_return json(false);

    const std::filesystem::path& path = answer->path;
    // The task refers to `path` and `bytes` inside the coroutine's frame, so the frame has to stay
    // alive until the write has ended.
    auto written =
        co_await async::on_pool(app.blocking(), [&path, &bytes] { return platform::replace_file(path, *bytes); });
    if (!written) {
        log_write_failed(written.error().code);
        co_return fail(kInterno);
    }
    co_return json(true);
}

}  // namespace zub::plugins

/*
 * Turns a notice into a Windows toast and carries the user's reaction back into the program.
 * Showing looks up the category's buttons, builds the XML document and a matching plain record,
 * then hands both to the platform with two callbacks that end in on_toast_response. Removal has to
 * present the same tag and group as showing did: the tag is recomputed from the notice id, while
 * the group is remembered in the shared toast_groups map. Showing and removing do nothing until
 * the slots they read in the registry are filled.
 */
#include "notificacoes/toasts.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "context/app.hpp"
#include "context/main_window.hpp"
#include "lib/log.hpp"

namespace zub::notificacoes {
namespace {

// Both attribute strings start with a space because they are pasted directly behind a closing
// quote. useButtonStyle has to be on the toast element for Windows to honour the Critical style of
// a button.
constexpr std::string_view kReminderAttributes = R"( scenario="reminder" useButtonStyle="true")";
constexpr std::string_view kCriticalAttribute = R"( hint-buttonStyle="Critical")";
constexpr std::string_view kSilentAudio = R"(<audio silent="true"/>)";

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// True when the text holds a character that is not Unicode White_Space (a byte that does not
// decode counts as such a character).
bool has_visible_char(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves i past the character it read and sets c negative on an ill-formed
        // sequence, so the loop advances even on broken input.
        U8_NEXT(s, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return true;
    }
    return false;
}

bool shows_line(const std::optional<std::string>& text) {
    return text && has_visible_char(*text);
}

std::vector<Acao> first_buttons(const std::vector<Acao>& acoes) {
    // The clamp keeps the end iterator inside the vector: seven buttons give five, three give
    // three.
    auto n = std::min(acoes.size(), kMaxButtons);
    return {acoes.begin(), acoes.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The category's buttons; none when the category is unknown or the lock is poisoned. The lock is
// released before anything else happens.
std::vector<Acao> category_buttons(NativeToastRegistry& avisos, const std::optional<std::string>& categoria) {
    if (!categoria) return {};
    auto categories = avisos.toast_categories.lock();
    if (categories.poisoned()) return {};
    auto it = categories->find(*categoria);
    if (it == categories->end()) return {};
    // The buttons are copied while the lock is still held, so the caller's list stays valid if the
    // map changes afterwards.
    return it->second.acoes;
}

}  // namespace

std::string escape_toast_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough for UTF-8, since the bytes of a multi-byte character are all
    // above the ASCII range and cannot match one of the five cases.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string toast_key(std::string_view text) {
    // The limit is inclusive and counts bytes, not characters: 64 bytes pass unchanged, 65 are
    // hashed.
    if (text.size() <= kMaxKeyBytes) return std::string(text);
    std::uint64_t hash = kFnvOffsetBasis;
    for (char c : text) {
        // Without the cast, a signed char such as 0xE9 would be sign-extended and flip the upper
        // 56 bits of the hash too. The multiplication below relies on unsigned wrap-around at 64
        // bits.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= kFnvPrime;
    }
    return fmt::format("{:016x}", hash);
}

std::string toast_action_xml(const Acao& acao) {
    return fmt::format(R"(<action content="{}" arguments="{}" activationType="foreground"{}/>)",
                       escape_toast_xml(acao.rotulo), escape_toast_xml(acao.id),
                       acao.destrutiva ? kCriticalAttribute : std::string_view{});
}

std::vector<std::string> toast_lines(const Aviso& aviso) {
    // The title goes in untested, so the list has one to three entries even when the title is
    // blank.
    std::vector<std::string> lines{aviso.titulo};
    if (shows_line(aviso.subtitulo)) lines.push_back(*aviso.subtitulo);
    if (shows_line(aviso.corpo)) lines.push_back(*aviso.corpo);
    return lines;
}

std::string toast_document(const Aviso& aviso, const std::vector<Acao>& acoes) {
    std::string text_lines;
    for (const auto& line : toast_lines(aviso)) text_lines += fmt::format("<text>{}</text>", escape_toast_xml(line));
    auto buttons = first_buttons(acoes);
    std::string actions;
    // With no buttons the actions element is left out altogether, and the same test below drops
    // the reminder attributes.
    if (!buttons.empty()) {
        std::string elements;
        for (const auto& acao : buttons) elements += toast_action_xml(acao);
        actions = fmt::format("<actions>{}</actions>", elements);
    }
    return fmt::format(
        R"(<toast launch="{}"{}><visual><binding template="ToastGeneric">{}</binding></visual>{}{}</toast>)", kOpen,
        buttons.empty() ? std::string_view{} : kReminderAttributes, text_lines, actions,
        aviso.som ? std::string_view{} : kSilentAudio);
}

std::vector<std::string> foreground_action_ids(const std::vector<Acao>& acoes) {
    std::vector<std::string> ids;
    // Goes through the whole list, not just the buttons that fit on the toast; an id past the
    // fifth is simply never sent back by a button.
    for (const auto& acao : acoes)
        if (acao.primeiro_plano) ids.push_back(acao.id);
    return ids;
}

std::string activation_argument(const std::optional<std::string>& arguments) {
    // Only missing or empty arguments count as a click on the body; a string of blanks is passed
    // on unchanged.
    if (!arguments || arguments->empty()) return std::string(kOpen);
    return *arguments;
}

void show_windows_toast(App& app, const Aviso& aviso) {
    auto& avisos = native_toasts(app);
    App* const* handle = avisos.toast_app_handle.get();
    const std::string* app_id = avisos.toast_app_id.get();
    // Both slots are needed: the handle for the callbacks, the identifier for the platform call.
    if (handle == nullptr || app_id == nullptr) return;

    auto acoes = category_buttons(avisos, aviso.categoria);

    platform::Toast toast;
    toast.document = toast_document(aviso, acoes);
    toast.tag = toast_key(aviso.id);
    toast.group = aviso.grupo ? toast_key(*aviso.grupo) : std::string(kDefaultGroup);
    toast.lines = toast_lines(aviso);
    // Uses the same cut as the document, so the record and the XML list the same buttons in the
    // same order.
    for (const auto& acao : first_buttons(acoes)) toast.buttons.push_back({acao.id, acao.rotulo, acao.destrutiva});
    toast.silent = !aviso.som;
    toast.launch = std::string(kOpen);

    {
        auto groups = avisos.toast_groups.lock();
        // Keyed by the raw notice id, not the hashed tag, because remove_toasts searches with the
        // raw id. A repeated id overwrites its earlier group. The lock is dropped before the
        // platform is called.
        if (!groups.poisoned()) (*groups)[aviso.id] = toast.group;
    }

    App* owner = *handle;
    // The callbacks run after this function has returned, so they own copies of the id and the
    // foreground ids instead of referring to aviso. The App is held by pointer and must outlive
    // them.
    toast.on_activated = [owner, id = aviso.id,
                          foreground = foreground_action_ids(acoes)](std::optional<std::string> arguments) {
        toast_activated(*owner, id, foreground, arguments);
    };
    toast.on_dismissed = [owner, id = aviso.id](std::optional<platform::ToastDismissal> reason) {
        toast_dismissed(*owner, id, reason);
    };

    auto shown = app.toasts().show(*app_id, std::move(toast));
    if (!shown) log::warn(kWinTarget, "o aviso nativo do Windows não saiu", {{"error", shown.error().code}});
}

void remove_toasts(App& app, const std::vector<std::string>& ids) {
    auto& avisos = native_toasts(app);
    const std::string* app_id = avisos.toast_app_id.get();
    if (app_id == nullptr) return;
    for (const auto& id : ids) {
        // Stays the default group when the id was never recorded or the lock is poisoned.
        std::string group(kDefaultGroup);
        {
            auto groups = avisos.toast_groups.lock();
            if (!groups.poisoned()) {
                auto it = groups->find(id);
                if (it != groups->end()) group = it->second;
            }
        }
        // A refusal leaves that toast where it is; the next id follows.
        (void)app.toasts().remove(*app_id, toast_key(id), group);
    }
}

void toast_activated(App& app, const std::string& id, const std::vector<std::string>& foreground_ids,
                     const std::optional<std::string>& arguments) {
    auto acao = activation_argument(arguments);
    bool brings_window_up =
        acao == kOpen || std::find(foreground_ids.begin(), foreground_ids.end(), acao) != foreground_ids.end();
    // The window comes up before the answer is delivered. A button whose id equals kOpen is
    // treated like a click on the body.
    if (brings_window_up) show_main_window(app);
    on_toast_response(app, {id, std::move(acao)});
}

void toast_dismissed(App& app, const std::string& id, std::optional<platform::ToastDismissal> reason) {
    // A missing reason, or any reason other than the user closing the toast, produces no answer.
    if (!reason || *reason != platform::ToastDismissal::user_canceled) return;
    on_toast_response(app, {id, std::string(kDismiss)});
}

}  // namespace zub::notificacoes

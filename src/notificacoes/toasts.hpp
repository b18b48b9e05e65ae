#pragma once
// The toast itself: its document (the product's own record of a toast, XML as the Windows toast
// platform reads it), its tag and group, showing and removing it through the toast platform,
// and the two handlers the platform calls when the user acts on it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notificacoes/notificacoes.hpp"
#include "platform/toasts.hpp"

namespace zub::notificacoes {

inline constexpr std::string_view kWinTarget = "zub_desktop_lib::notificacoes::win";
/// The launch value of every toast: what a click on the toast body hands back.
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kDismiss = "dismiss";
/// A toast carries at most this many buttons.
inline constexpr std::size_t kMaxButtons = 5;
/// Tags and groups longer than this (in bytes) are replaced by their hash.
inline constexpr std::size_t kMaxKeyBytes = 64;

/// Replaces & < > " ' by their entities, & first (an entity in the input is escaped again).
std::string escape_toast_xml(std::string_view text);

/// The text itself when its UTF-8 form is at most 64 bytes; otherwise its 64-bit FNV-1a hash as
/// 16 lower-case hexadecimal digits.
std::string toast_key(std::string_view text);

/// One action element of the toast document.
std::string toast_action_xml(const Acao& acao);

/// The text lines of a notice: titulo always, then subtitulo and corpo when they hold a
/// character that is not white space; each exactly as received.
std::vector<std::string> toast_lines(const Aviso& aviso);

/// The whole toast document of `aviso` carrying the first five of `acoes`.
std::string toast_document(const Aviso& aviso, const std::vector<Acao>& acoes);

/// The ids of the buttons whose primeiroPlano is true, in order.
std::vector<std::string> foreground_action_ids(const std::vector<Acao>& acoes);

/// The activation's arguments, or "open" when they are missing, unreadable or empty.
std::string activation_argument(const std::optional<std::string>& arguments);

/// Builds and shows the toast of `aviso` (nothing when the slots are unset). A refusal of the
/// platform logs WARN and is otherwise ignored. Main thread; never fails.
void show_windows_toast(App& app, const Aviso& aviso);

/// Takes the toasts of these notice ids away (nothing when the identifier slot is unset);
/// failures are ignored without a log line.
void remove_toasts(App& app, const std::vector<std::string>& ids);

/// The activation handler of a toast: brings "main" up for "open" and for foreground buttons,
/// then answers. Any thread.
void toast_activated(App& app, const std::string& id, const std::vector<std::string>& foreground_ids,
                     const std::optional<std::string>& arguments);

/// The dismissal handler of a toast: answers "dismiss" only when the user closed it. Any thread.
void toast_dismissed(App& app, const std::string& id, std::optional<platform::ToastDismissal> reason);

}  // namespace zub::notificacoes

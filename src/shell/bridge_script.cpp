#include "shell/bridge_script.hpp"

namespace zub::shell {
namespace {

// Calls carry the token: frames never run this script, so a call from a frame has none and the
// core refuses it. A call is a POST of its JSON text to the bridge address of the interface
// origin, sent with the fetch taken before any page script ran; the answer is the response's
// JSON text {"ok":true,"value":...} or {"ok":false,"error":...}. Events arrive through
// deliver(event, payloadText), called by the core with arguments (never as spliced source).
constexpr std::string_view kScript = R"JS((() => {
  const token = "@TOKEN@";
  if (window !== window.top) return;
  const send = window.fetch.bind(window);
  const post = async (message) => {
    const answer = await send("@ADDRESS@", { method: "POST", body: JSON.stringify(message), cache: "no-store" });
    return answer.text();
  };
  const listeners = new Map();

  async function invoke(cmd, args = {}) {
    const text = await post({ token, cmd: String(cmd), args: JSON.stringify(args ?? {}) });
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  function unlisten(event, handler) {
    const set = listeners.get(event);
    if (!set || !set.delete(handler)) return Promise.resolve();
    if (set.size > 0) return Promise.resolve();
    listeners.delete(event);
    return invoke("plugin:event|unlisten", { event });
  }
  async function listen(event, handler) {
    let set = listeners.get(event);
    const first = !set;
    if (first) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(handler);
    if (first) await invoke("plugin:event|listen", { event });
    return () => unlisten(event, handler);
  }
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (_) {
      return;
    }
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }
  const emit = (event, payload = null) => invoke("plugin:event|emit", { event, payload });
  const emitTo = (target, event, payload = null) => invoke("plugin:event|emit_to", { target, event, payload });
  Object.defineProperty(window, "__ZUB_INTERNALS__", {
    value: Object.freeze({ invoke, listen, unlisten, emit, emitTo, deliver }),
  });

  // Link opener: an unhandled primary click without Alt or Meta on a link that opens a new
  // window (or any link with Ctrl or Shift) goes to the system's handler for its scheme.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!link) return;
    if (link.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (_) {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    post({ token, open: url.href }).catch(() => {});
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token, std::string_view address) {
    std::string script(kScript);
    static constexpr std::string_view kToken = "@TOKEN@";
    script.replace(script.find(kToken), kToken.size(), token);
    static constexpr std::string_view kAddress = "@ADDRESS@";
    script.replace(script.find(kAddress), kAddress.size(), address);
    return script;
}

}  // namespace zub::shell

#pragma once
// Absolute web addresses read the way browsers read them (the WHATWG URL Standard's basic parser
// with no base address): the scheme is lower-cased, special schemes (http, https, ws, wss, ftp,
// file) get their host normalised (IDNA, IPv4/IPv6 forms, default port dropped), their path's
// dot segments resolved and "\" read as "/", and every part is percent-encoded with its own set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zub::url {

struct WebAddress {
    std::string scheme;                   ///< lower-case, without ":"
    std::optional<std::string> host;      ///< serialised host; none when the address has no host
    std::string href;                     ///< the whole address, serialised (normalised)
    std::string username;                 ///< percent-encoded; empty when none
    std::string password;                 ///< percent-encoded; empty when none
    std::optional<std::uint16_t> port;    ///< none when absent or the scheme's default
    std::string path;                     ///< serialised path ("/" for a special address without one)
    std::optional<std::string> query;     ///< after "?", encoded; none when there is no "?"
    std::optional<std::string> fragment;  ///< after "#", encoded; none when there is no "#"

    bool has_host() const { return host.has_value(); }
    /// The port in effect: the explicit one, else the scheme's default; none for other schemes.
    std::optional<std::uint16_t> effective_port() const;
    /// "scheme://host[:port]" of a special address with a host; none otherwise (an opaque origin).
    std::optional<std::string> origin() const;
};

/// Parses `input` as an absolute address; none when it does not parse (no scheme, a special
/// address without a host, a bad port or host, ...). Never throws; linear in the input.
std::optional<WebAddress> parse_absolute(std::string_view input);

/// Resolves `reference` against `base` as a browser would (an absolute reference stands as
/// written; "//host", "/path", "?query", "#fragment" and relative paths, "../" included, are
/// taken from the base). For bases of the special schemes; none when the result does not parse.
std::optional<WebAddress> resolve(const WebAddress& base, std::string_view reference);

/// True for the schemes the standard calls special.
bool is_special_scheme(std::string_view scheme);

/// Lenient percent-decoding: "%XY" becomes the byte XY; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace zub::url

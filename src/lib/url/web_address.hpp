#pragma once
// Absolute web addresses read the way browsers read them (the WHATWG URL Standard's basic parser
// with no base address): the scheme is lower-cased, special schemes (http, https, ws, wss, ftp,
// file) get their host normalised (IDNA, IPv4/IPv6 forms, default port dropped), their path's
// dot segments resolved and "\" read as "/", and every part is percent-encoded with its own set.
#include <optional>
#include <string>
#include <string_view>

namespace zub::url {

struct WebAddress {
    std::string scheme;               ///< lower-case, without ":"
    std::optional<std::string> host;  ///< serialised host; none when the address has no host
    std::string href;                 ///< the whole address, serialised (normalised)

    bool has_host() const { return host.has_value(); }
};

/// Parses `input` as an absolute address; none when it does not parse (no scheme, a special
/// address without a host, a bad port or host, ...). Never throws; linear in the input.
std::optional<WebAddress> parse_absolute(std::string_view input);

/// True for the schemes the standard calls special.
bool is_special_scheme(std::string_view scheme);

/// Lenient percent-decoding: "%XY" becomes the byte XY; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace zub::url

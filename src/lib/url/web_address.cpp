/*
 * Parses a web address into its parts and a normalised href, and resolves references against a
 * base address. parse_absolute drives the steps: it cleans the text, reads the scheme, splits off
 * query and fragment, takes the authority and treats what is left as the path. The steps fill one
 * WebAddress and later ones read earlier fields, so the scheme must be set before port and host,
 * and the host before the path. resolve builds a full address text from the base and hands it to
 * parse_absolute, so both share one set of rules. Failure is an empty optional.
 */
#include "lib/url/web_address.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/uidna.h>
#include <boost/url/ipv6_address.hpp>

namespace zub::url {
namespace {

// ---- percent-encode sets ------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Tells whether a byte must be percent-encoded in the given part of an address. The sets nest by
// recursion: userinfo contains path, which contains query, so a character added to query reaches
// those too. The fragment set stands alone and leaves "#" as it is.
bool in_set(unsigned char c, EncodeSet set) {
    // Controls, DEL and each byte of a non-ASCII character are encoded in whatever set is asked
    // for, so the cases below deal with printable ASCII only.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= ']') || c == '|';
    }
    return true;
}

// Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". "%" is in none of the sets: escapes already
// in the text pass through, and encoding an encoded text again changes nothing. resolve relies on
// this when it feeds stored parts back to the parser.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

std::string encoded(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    append_encoded(out, text, set);
    return out;
}

// Gives -1 for a character that is no hexadecimal digit; callers must test for it before using the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ---- hosts --------------------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Applied after percent-decoding, so an escape cannot bring a delimiter into a domain: "a%2Fb"
// decodes to "a/b" and is refused. A "%" still present at that point is refused as well.
bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. None on a bad digit; values beyond 2^32 saturate.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is no number, which makes "1..2" fail as an IPv4 address. A bare "0x" is
    // different: its prefix is removed, the loop has nothing to read and the value is 0.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The cap keeps a long digit string from overflowing: 2^40 times 16 plus 15 still fits in
        // 64 bits. It also stays above 2^32, the largest limit in ipv4_host, so a capped value is
        // still refused there.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last part is stored too. The result
    // therefore has at least one part, even for empty text, and callers may use back() without a
    // check. "a." gives "a" and "".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Decides whether a domain has to be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts as well.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        // A last part made of digits alone counts even when it is no valid number. "a.09" is thus
        // sent to ipv4_host, where 9 is not an octal digit, and is refused instead of passing as a
        // name.
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

// Turns one to four numeric parts into the usual dotted form, or gives none when a part is
// malformed or too large.
std::optional<std::string> ipv4_host(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// Takes the text between the brackets and rewrites it in one canonical form with brackets, so that
// different spellings of an address give the same host.
std::optional<std::string> ipv6_host(std::string_view inside) {
    auto parsed = boost::urls::parse_ipv6_address(inside);
    if (!parsed) return std::nullopt;
    auto bytes = parsed->to_bytes();
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // best_len starts at 1, so a single zero piece is never shortened, and the strict
        // comparison keeps the first of two equally long runs.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A piece before the run has already written its own ":", so only a run at the very
            // start needs both. For seven zeros and a 1, "::" is written, i jumps to 7 and "1"
            // follows: "[::1]".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        unsigned v = pieces[i];
        std::string piece;
        // A do loop, so that a zero piece outside the shortened run still gives the digit "0";
        // leading zeros are not written.
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool has_xn_label(std::string_view domain) {
    for (auto label : split_dots(domain)) {
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
            label[3] == '-')
            return true;
    }
    return false;
}

// UTS #46 ToASCII with the standard's options: no STD3 rules, no hyphen or DNS-length checks,
// non-transitional processing, Bidi and ContextJ checks on.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Plain ASCII needs only lower-casing, which spares the ICU call. A label starting with "xn--"
    // is ASCII too but holds an encoded Unicode label, so it must go through ICU to be checked.
    if (ascii && !has_xn_label(domain)) {
        std::string out = domain;
        for (char& c : out) c = ascii_lower(c);
        return out;
    }
    // Opened on the first call that needs it and kept for the life of the process. A failed open
    // is kept as null too, after which each call that gets this far gives none.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* handle = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_FAILURE(status) ? nullptr : handle;
    }();
    // The size cap also keeps the int32_t casts below in range, since the buffer is four times the
    // input plus 64 bytes. A result that does not fit makes ICU report a failing status, hence
    // none.
    if (idna == nullptr || domain.size() > 1'000'000) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (U_FAILURE(status)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults in the name through info.errors, apart from status, so both have to be
    // tested. The label-length and hyphen faults masked out here do not make the host invalid.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The host of a special address (never empty).
std::optional<std::string> special_host(std::string_view input) {
    if (input.empty()) return std::nullopt;
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return ipv6_host(input.substr(1, input.size() - 2));
    }
    // The order matters: decoding comes first so that escaped letters are mapped like plain ones,
    // and the character and number tests then see the final ASCII form. "%41.com" ends up as
    // "a.com".
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii)
        if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_a_number(*ascii)) return ipv4_host(*ascii);
    return ascii;
}

// The host of a non-special address (may be empty).
std::optional<std::string> opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return ipv6_host(input.substr(1, input.size() - 2));
    }
    for (char c : input)
        if (forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    // No decoding, lower-casing or IPv4 reading takes place for these schemes; the host keeps its
    // spelling apart from controls and non-ASCII bytes, which are encoded.
    return encoded(input, EncodeSet::c0_control);
}

// ---- paths --------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

// Escaped dots count as dots, in either letter case. The length test skips the copy for segments
// that cannot match, the longest form being "%2e%2e" with six characters.
bool is_double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    std::string lower(s);
    for (char& c : lower) c = ascii_lower(c);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Segments of a hierarchical path ("/a/b/../c"), dot segments resolved and each encoded.
std::vector<std::string> path_segments(std::string_view path, bool special) {
    std::vector<std::string> out;
    auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
    // The path begins with a separator; segments follow each one.
    std::size_t i = 1;
    while (true) {
        std::size_t j = i;
        while (j < path.size() && !is_sep(path[j])) ++j;
        std::string_view segment = path.substr(i, j - i);
        bool last = j >= path.size();
        if (is_double_dot(segment)) {
            // At the root there is nothing to drop, so surplus ".." segments vanish: "/../a" gives
            // "/a".
            if (!out.empty()) out.pop_back();
            // A dot segment at the end leaves an empty segment behind, which keeps the closing
            // slash: "/a/b/.." becomes "/a/", not "/a".
            if (last) out.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(encoded(segment, EncodeSet::path));
        }
        if (last) break;
        i = j + 1;
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace

// The comparison is exact, so the scheme must already be in lower case, as read_scheme returns it.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

namespace {

// ---- the steps of the parser --------------------------------------------------------------

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string without_ignored_characters(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    return input;
}

// The lower-cased scheme before the first ":", or none when the input does not begin with one.
// It has as many characters as the input's scheme, so the rest follows at its size + 1.
std::optional<std::string> read_scheme(std::string_view input) {
    if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
    std::size_t colon = 1;
    // Scanning stops at the first character a scheme cannot hold, and that character must be the
    // colon. "a/b:c" stops at the slash and so has no scheme.
    while (colon < input.size() && (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) ||
                                    input[colon] == '+' || input[colon] == '-' || input[colon] == '.'))
        ++colon;
    if (colon >= input.size() || input[colon] != ':') return std::nullopt;
    std::string scheme;
    scheme.reserve(colon);
    for (std::size_t i = 0; i < colon; ++i) scheme += ascii_lower(input[i]);
    return scheme;
}

// What follows the scheme, with the query and the fragment split off.
struct AfterScheme {
    std::string_view rest;  ///< authority and path
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// Query and fragment split off first: neither may hold the other's delimiter before it.
AfterScheme split_query_and_fragment(std::string_view rest) {
    AfterScheme out;
    // The fragment goes first because a "?" after "#" belongs to it: "/p#a?b" has the fragment
    // "a?b" and no query. A delimiter with nothing after it gives a present but empty value, which
    // serialise writes back as a bare "?" or "#".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        out.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        out.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    out.rest = rest;
    return out;
}

bool is_slash(char c, bool special) {
    return c == '/' || (special && c == '\\');
}

// Whether an authority comes next (special schemes but file: always, after any slashes; the
// others: after "//"). Takes the slashes off `rest`.
bool take_authority_start(std::string_view& rest, std::string_view scheme, bool special) {
    if (special && scheme != "file") {
        while (!rest.empty() && is_slash(rest.front(), special)) rest.remove_prefix(1);
        return true;
    }
    if (rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special)) {
        rest.remove_prefix(2);
        return true;
    }
    return false;
}

// The authority: everything up to the next slash, taken off `rest`.
std::string_view take_authority(std::string_view& rest, bool special) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], special)) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    return authority;
}

// Takes "user:password@" off the authority into `out`; answers its serialised form ("" when both
// are empty), or none when nothing follows the "@".
std::optional<std::string> take_userinfo(std::string_view& authority, WebAddress& out) {
    // The last "@" ends the userinfo and the first ":" inside it ends the user name. "a@b:c:d@h"
    // gives the user name "a%40b", the password "c%3Ad" and the host "h".
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string();
    std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto sep = credentials.find(':');
    std::string username = encoded(credentials.substr(0, sep), EncodeSet::userinfo);
    std::string password =
        sep == std::string_view::npos ? std::string() : encoded(credentials.substr(sep + 1), EncodeSet::userinfo);
    if (authority.empty()) return std::nullopt;
    std::string userinfo;
    if (!username.empty() || !password.empty()) userinfo = username + (password.empty() ? "" : ":" + password) + "@";
    out.username = username;
    out.password = password;
    return userinfo;
}

// Reads the port's digits into `out` (the scheme's default port is dropped) and `text`; false
// when they are not a port.
bool read_port(std::string_view digits, WebAddress& out, std::optional<std::string>& text) {
    if (digits.empty()) return true;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value cannot overflow however many digits follow.
        // Leading zeros do no harm: "0080" is 80.
        if (value > 65535) return false;
    }
    // A scheme without a default port compares unequal to each number, so its port is kept. For
    // http, 80 is dropped and both out.port and text stay empty.
    if (default_port(out.scheme) != value) {
        text = std::to_string(value);
        out.port = static_cast<std::uint16_t>(value);
    }
    return true;
}

// Reads the host by the scheme's kind into `out`; false when it is not a valid host.
bool read_host(std::string_view host_text, WebAddress& out, bool special) {
    // An empty host is refused for the special schemes other than file: and accepted for the rest.
    // An empty string here means an authority without a host name, while no value at all means
    // there was no authority; the path and the href depend on that difference.
    if (special && out.scheme != "file") {
        out.host = special_host(host_text);
    } else if (out.scheme == "file") {
        if (host_text.empty()) {
            out.host = "";
            return true;
        }
        out.host = special_host(host_text);
        if (out.host && *out.host == "localhost") out.host = "";
    } else {
        out.host = opaque_host(host_text);
    }
    return out.host.has_value();
}

// What the serialised address needs of the authority besides the host.
struct AuthorityText {
    std::string userinfo;             ///< "user:password@" or empty
    std::optional<std::string> port;  ///< none when absent or the default
};

// Reads userinfo, host and port into `out`; none when the authority is not valid.
std::optional<AuthorityText> read_authority(std::string_view authority, WebAddress& out, bool special) {
    AuthorityText text;
    // Userinfo has to come off first, or the colon between user name and password would be taken
    // for the start of the port.
    auto userinfo = take_userinfo(authority, out);
    if (!userinfo) return std::nullopt;
    text.userinfo = std::move(*userinfo);

    // host[:port], a ":" inside brackets belongs to the host.
    bool in_brackets = false;
    std::size_t port_at = std::string_view::npos;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        // The first colon outside brackets starts the port: "[::1]:8080" splits into "[::1]" and
        // "8080". A second colon, as in "h:1:2", ends up among the digits and makes read_port
        // fail.
        if (authority[i] == ':' && !in_brackets) {
            port_at = i;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, port_at);
    if (port_at != std::string_view::npos) {
        if (!read_port(authority.substr(port_at + 1), out, text.port)) return std::nullopt;
        // A port needs a host, also for the schemes that otherwise allow an empty one.
        if (host_text.empty()) return std::nullopt;
    }
    if (!read_host(host_text, out, special)) return std::nullopt;
    return text;
}

// The serialised path of what is left after the authority.
std::string serialised_path(std::string_view rest, const WebAddress& out, bool special, bool query_or_fragment) {
    std::string path;
    if (special) {
        std::string p =
            (rest.empty() || !is_slash(rest.front(), special)) ? "/" + std::string(rest) : std::string(rest);
        for (const auto& segment : path_segments(p, true)) path += "/" + segment;
    } else if (!rest.empty() && rest.front() == '/') {
        auto segments = path_segments(rest, false);
        if (!out.host && segments.size() > 1 && segments.front().empty()) path += "/.";
        for (const auto& segment : segments) path += "/" + segment;
    } else if (!out.host) {
        // With neither host nor leading slash the path is opaque, as in "mailto:a": it is not
        // split, and dots and slashes in it have no special meaning.
        path = encoded(rest, EncodeSet::c0_control);
        // A space right before the query or fragment would be lost when read back.
        if (!path.empty() && path.back() == ' ' && query_or_fragment) {
            path.pop_back();
            path += "%20";
        }
    }
    return path;
}

// Encodes the query and fragment into `out` and writes its href from the parts read.
void serialise(WebAddress& out, const AuthorityText& authority, const AfterScheme& parts, bool special) {
    out.href = out.scheme + ":";
    if (out.host) out.href += "//" + authority.userinfo + *out.host + (authority.port ? ":" + *authority.port : "");
    out.href += out.path;
    if (parts.query) {
        out.query = encoded(*parts.query, special ? EncodeSet::special_query : EncodeSet::query);
        out.href += '?' + *out.query;
    }
    if (parts.fragment) {
        out.fragment = encoded(*parts.fragment, EncodeSet::fragment);
        out.href += '#' + *out.fragment;
    }
}

}  // namespace

std::optional<WebAddress> parse_absolute(std::string_view raw) {
    // The views in parts point into this string, so it has to live, unchanged, until serialise has
    // run.
    const std::string input = without_ignored_characters(raw);
    auto scheme = read_scheme(input);
    if (!scheme) return std::nullopt;
    WebAddress out;
    out.scheme = std::move(*scheme);
    const bool special = is_special_scheme(out.scheme);
    AfterScheme parts = split_query_and_fragment(std::string_view(input).substr(out.scheme.size() + 1));

    AuthorityText authority;
    if (take_authority_start(parts.rest, out.scheme, special)) {
        // take_authority shortens parts.rest as it returns the authority; what remains there is
        // the path that serialised_path reads below.
        auto read = read_authority(take_authority(parts.rest, special), out, special);
        if (!read) return std::nullopt;
        authority = std::move(*read);
    } else if (out.scheme == "file") {
        out.host = "";
    }

    out.path = serialised_path(parts.rest, out, special, parts.query || parts.fragment);
    serialise(out, authority, parts, special);
    return out;
}

std::optional<std::uint16_t> WebAddress::effective_port() const {
    if (port) return port;
    // The parser drops a port equal to the default, so an absent port stands for the scheme's own,
    // or for none when the scheme has no default.
    return default_port(scheme);
}

std::optional<std::string> WebAddress::origin() const {
    if (!is_special_scheme(scheme) || scheme == "file" || !host) return std::nullopt;
    return scheme + "://" + *host + (port ? ":" + std::to_string(*port) : "");
}

std::optional<WebAddress> resolve(const WebAddress& base, std::string_view reference) {
    // Leading and trailing C0 controls and spaces never count, as in the parser.
    while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
    while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);
    // A reference with a scheme of its own is an absolute address.
    std::size_t i = 0;
    if (!reference.empty() && is_ascii_alpha(reference[0])) {
        i = 1;
        while (i < reference.size() && (is_ascii_alpha(reference[i]) || is_ascii_digit(reference[i]) ||
                                        reference[i] == '+' || reference[i] == '-' || reference[i] == '.'))
            ++i;
        if (i < reference.size() && reference[i] == ':') return parse_absolute(reference);
    }
    // Only a special base with a host can be extended; with another base, a reference without a
    // scheme gives none.
    if (!is_special_scheme(base.scheme) || !base.host) return std::nullopt;
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    std::string userinfo;
    if (!base.username.empty() || !base.password.empty())
        userinfo = base.username + (base.password.empty() ? "" : ":" + base.password) + "@";
    std::string authority = "//" + userinfo + *base.host + (base.port ? ":" + std::to_string(*base.port) : "");
    // The base parts are already encoded, and encoding them again changes nothing, so they can
    // safely be joined as text and parsed once more.
    std::string before_query = base.scheme + ":" + authority + base.path;
    // Must be tested before the single slash: "//h/x" names a new host and keeps only the base's
    // scheme, while "/x" keeps the base's authority too.
    if (reference.size() >= 2 && slash(reference[0]) && slash(reference[1]))
        return parse_absolute(base.scheme + ":" + std::string(reference));
    if (!reference.empty() && slash(reference[0]))
        return parse_absolute(base.scheme + ":" + authority + std::string(reference));
    // An empty reference gives the base address itself with its query but without its fragment;
    // "?q" replaces the query, and "#f" keeps it.
    if (reference.empty()) return parse_absolute(before_query + (base.query ? "?" + *base.query : ""));
    if (reference[0] == '?') return parse_absolute(before_query + std::string(reference));
    if (reference[0] == '#')
        return parse_absolute(before_query + (base.query ? "?" + *base.query : "") + std::string(reference));
    // A relative path replaces the base path's last segment; the parser resolves "." and "..".
    std::string folder = base.path.substr(0, base.path.rfind('/') + 1);
    // With the base path "/a/b", folder is "/a/", so "../c" is parsed as "/a/../c" and ends as
    // "/c".
    return parse_absolute(base.scheme + ":" + authority + folder + std::string(reference));
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a cut-off or malformed escape such as "%4" or
        // "%zz" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits, so decoded output is not looked at again: "%2541" gives
                // "%41", not "A". The result can hold arbitrary bytes, including zero and invalid
                // UTF-8.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace zub::url

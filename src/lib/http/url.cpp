/*
 * Encodes and decodes pieces of an address and decides which addresses may be used. The encoders
 * go byte by byte, copy what is in an ASCII set and escape the rest; form bodies and added query
 * parameters both go through query_value. The address checks return a refusal text or nothing:
 * refuse_ws_url swaps the scheme and hands over to refuse_url, which asks is_loopback_host only
 * about plain http under the looser rule.
 */
#include "lib/http/url.hpp"

#include <cctype>

#include <boost/url/parse.hpp>

namespace zub::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Unlike form_safe, this keeps "~" and leaves out "*": "a~b*" becomes "a~b%2A" as a path segment
// but "a%7Eb*" as a form value.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The WHATWG application/x-www-form-urlencoded byte set.
bool form_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> path_segment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string query_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (form_safe(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair writes at least its "=", so out is empty only before the first pair, even when
        // that one has an empty name and value.
        if (!out.empty()) out.push_back('&');
        out += query_value(name);
        out.push_back('=');
        out += query_value(value);
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // The condition has ruled out -1 for both digits. "%2B" gives 2 * 16 + 11 = 43, a plus
            // sign that is not turned into a space again.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            // Only the "%" of an invalid escape is copied and the scan goes on at the next byte,
            // so "%%41" gives "%A".
            out.push_back(c);
        }
    }
    return out;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    // 127.a.b.c: three more decimal parts after "127."
    int parts = 2;
    int digits = 0;
    for (char c : host.substr(4)) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

std::optional<std::string> refuse_url(std::string_view url, UrlRule rule) {
    // The host is read here by hand, the way curl reads it: Boost.URL 1.81 takes the host of
    // "http://127.0.0.1.example.com/" to be 127.0.0.1, which would pass a public name as loopback.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::string("endereço inválido");
    if (!boost::urls::parse_absolute_uri(url)) return std::string("endereço inválido");
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string("endereço inválido");
    std::string scheme(url.substr(0, sep));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto rest = url.substr(sep + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return std::string("endereço com credenciais");
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::string("endereço inválido");
        // The brackets stay on, so "[::1]:8080" gives "[::1]", a form is_loopback_host knows.
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::string("endereço inválido");
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::string("endereço sem host");
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && rule == UrlRule::https_or_loopback && is_loopback_host(host)) return std::nullopt;
    return std::string("endereço precisa ser https");
}

std::optional<std::string> refuse_ws_url(std::string_view url, UrlRule rule) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string("endereço inválido");
    std::string scheme(url.substr(0, sep));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The same host and loopback reading as the http rule, on the matching http scheme.
    std::string as_http;
    if (scheme == "wss") {
        as_http = "https";
    } else if (scheme == "ws") {
        as_http = "http";
    } else {
        return std::string("endereço precisa ser wss");
    }
    as_http += url.substr(sep);
    if (auto refused = refuse_url(as_http, rule)) {
        // This matches refuse_url's text word for word; if that text changes there alone, a ws
        // refusal would speak of https.
        if (*refused == "endereço precisa ser https") return std::string("endereço precisa ser wss");
        return refused;
    }
    return std::nullopt;
}

std::string with_query_param(std::string_view url, std::string_view name, std::string_view value) {
    auto hash = url.find('#');
    // A "?" after the "#" belongs to the fragment, so only the part before it decides the
    // separator: "/a?x=1#f" with y and 2 gives "/a?x=1&y=2#f".
    auto before = url.substr(0, hash);
    std::string out(before);
    out.push_back(before.find('?') == std::string_view::npos ? '?' : '&');
    out += query_value(name);
    out.push_back('=');
    out += query_value(value);
    if (hash != std::string_view::npos) out += url.substr(hash);
    return out;
}

}  // namespace zub::http

/*
 * Assembles a multipart form body in a single string. A boundary is made from 16 bytes written in
 * hex and drawn again while some part's data contains it; each part then goes out as delimiter,
 * headers, blank line and data, and a closing delimiter ends the body. The initializer-list
 * overloads wrap their list in a span and forward to the span versions. The fallback counter is
 * the one piece of state that outlives a call.
 */
#include "lib/http/multipart.hpp"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <utility>

namespace zub::http {
namespace {

// A name or file name inside a quoted header parameter: the quote and line breaks are
// percent-encoded, as browsers write them, so no value can end the header early.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '"':
                out += "%22";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string random_boundary() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The secure source failing is not expected; a counter still gives a boundary the
        // content check below keeps apart from the parts.
        static std::atomic<unsigned> counter{0};
        unsigned n = counter++;
        // Bytes 0 to 3 carry the four bytes of n, each shifted by its index, so different n give
        // different boundaries; n = 1 starts 01 01 02 03 05.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((n >> (i % 4 * 8)) + i);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "zub-form-";
    for (unsigned char b : bytes) {
        // High digit first: 0x3f becomes "3f". The result is 9 + 32 = 41 characters, within the 70
        // that multipart allows.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

bool occurs_in(std::span<const FormPart> parts, std::string_view boundary) {
    for (const auto& part : parts) {
        // A match anywhere in the data counts, even where it could not be read as a delimiter
        // line.
        if (part.data.find(boundary) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

FormPart FormPart::text(std::string name, std::string value) {
    return FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

FormPart FormPart::file(std::string name, std::string bytes, std::string filename, std::string content_type) {
    return FormPart{std::move(name), std::move(bytes), std::move(filename), std::move(content_type)};
}

FormBody multipart_with_boundary(std::span<const FormPart> parts, std::string boundary) {
    // An estimate to avoid regrowth while appending: the closing delimiter needs 6 bytes besides
    // the boundary, and 160 per part allows for header text, file name and type. Longer headers
    // merely make the string grow.
    std::size_t size = boundary.size() + 8;
    for (const auto& part : parts) size += part.data.size() + part.name.size() + boundary.size() + 160;
    FormBody form;
    form.body.reserve(size);
    for (const auto& part : parts) {
        form.body += "--";
        form.body += boundary;
        form.body += "\r\nContent-Disposition: form-data; name=";
        form.body += quoted(part.name);
        // Tests presence, not content: an empty file name is still written, as filename="".
        if (part.filename) {
            form.body += "; filename=";
            form.body += quoted(*part.filename);
        }
        form.body += "\r\n";
        if (part.content_type) {
            form.body += "Content-Type: ";
            form.body += *part.content_type;
            form.body += "\r\n";
        }
        form.body += "\r\n";
        form.body += part.data;
        // This line break belongs to the next delimiter, not to the data, so data ending in its
        // own line break keeps it.
        form.body += "\r\n";
    }
    form.body += "--";
    form.body += boundary;
    form.body += "--\r\n";
    form.content_type = "multipart/form-data; boundary=" + boundary;
    // Moved last, because the lines above still read the boundary.
    form.boundary = std::move(boundary);
    return form;
}

FormBody multipart_with_boundary(std::initializer_list<FormPart> parts, std::string boundary) {
    return multipart_with_boundary(std::span<const FormPart>(parts.begin(), parts.size()), std::move(boundary));
}

FormBody multipart(std::span<const FormPart> parts) {
    std::string boundary = random_boundary();
    while (occurs_in(parts, boundary)) boundary = random_boundary();
    return multipart_with_boundary(parts, std::move(boundary));
}

FormBody multipart(std::initializer_list<FormPart> parts) {
    return multipart(std::span<const FormPart>(parts.begin(), parts.size()));
}

}  // namespace zub::http

#pragma once
// multipart/form-data bodies (RFC 7578): text parts and file parts, each under a boundary that
// occurs in none of them.
//
//   auto form = http::multipart({http::FormPart::text("name", "Ata"),
//                                http::FormPart::file("file", bytes, "modelo.docx", kDocxType)});
//   request.header("Content-Type", form.content_type);  // "multipart/form-data; boundary=..."
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zub::http {

/// One part of a form: a field name, its bytes and, for a file, its file name and type. Text
/// parts carry no type of their own.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;

    static FormPart text(std::string name, std::string value);
    static FormPart file(std::string name, std::string bytes, std::string filename, std::string content_type);
};

/// A whole form body and the content type that names its boundary.
struct FormBody {
    std::string boundary;
    std::string content_type;
    std::string body;
};

/// The form with a fresh random boundary (from the secure random source) that occurs in no
/// part. Any thread. The parts are read where they stand (a document is copied once, into the
/// body); the list form exists so a braced list of parts is not copied into a vector first.
FormBody multipart(std::span<const FormPart> parts);
FormBody multipart(std::initializer_list<FormPart> parts);
/// The form under `boundary` (the caller makes sure no part holds it). Pure.
FormBody multipart_with_boundary(std::span<const FormPart> parts, std::string boundary);
FormBody multipart_with_boundary(std::initializer_list<FormPart> parts, std::string boundary);

}  // namespace zub::http

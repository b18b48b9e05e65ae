/*
 * Gives failures a class and a position: a parse error keeps the position the parser reported,
 * while a shape error, found after parsing, takes the end of the text.
 */
#include "lib/json/read_error.hpp"

namespace zub::json {

std::string_view error_class_name(ErrorClass kind) {
    switch (kind) {
        case ErrorClass::Io:
            return "Io";
        case ErrorClass::Syntax:
            return "Syntax";
        case ErrorClass::Data:
            return "Data";
        case ErrorClass::Eof:
            return "Eof";
    }
    return "Syntax";
}

ReadError read_error_from(const ParseError& error) {
    ReadError out;
    out.line = error.line;
    out.column = error.column;
    out.message = error.message;
    // Tested first: the message quotes the key, and a key could itself contain the end-of-input
    // words sought below.
    if (!error.duplicate_key.empty()) {
        out.kind = ErrorClass::Data;  // a key given twice is a shape fault, not a syntax one
    } else if (error.message.find("unexpected end of input") != std::string::npos) {
        out.kind = ErrorClass::Eof;
    } else {
        out.kind = ErrorClass::Syntax;
    }
    return out;
}

ReadError data_error_at_end(std::string_view text, std::string message) {
    ReadError out;
    out.kind = ErrorClass::Data;
    out.message = std::move(message);
    out.line = 1;
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\n') {
            ++out.line;
            column = 0;
        } else {
            ++column;
        }
    }
    out.column = column;
    return out;
}

}  // namespace zub::json

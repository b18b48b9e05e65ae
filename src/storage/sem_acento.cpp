#include "storage/sem_acento.hpp"

#include <sqlite3.h>

#include <array>
#include <optional>
#include <string>

#include "lib/text.hpp"
#include "storage/meeting_search_index.hpp"

namespace zub {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Text";
    }
}

void sem_acento(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    if (type != SQLITE_TEXT) {
        std::string message = std::string("Invalid function parameter type ") + type_name(type) + " at index 0";
        sqlite3_result_error(ctx, message.c_str(), -1);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int n = sqlite3_value_bytes(argv[0]);
    auto lower = to_lower_unicode(std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(n)));
    if (!lower) {
        sqlite3_result_error(ctx, "invalid utf-8 sequence", -1);
        return;
    }
    std::string folded = fold_accents(*lower);
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The folding of the meeting search index: like sem_acento, but total, because it runs inside the
// triggers that keep the index and must never make a write fail. NULL and non-text values index as
// "" (the index holds only text columns), invalid UTF-8 is read lossily.
void search_fold_sql(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int n = sqlite3_value_bytes(argv[0]);
    std::string folded = search_fold(std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(n)));
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The words of a text in the meeting search index as a JSON array (search_terms), and the grams of
// one of its words (search_word_grams); total like search_fold.
template <std::string (*Make)(std::string_view), const char* Empty>
void text_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_text(ctx, Empty, -1, SQLITE_STATIC);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int n = sqlite3_value_bytes(argv[0]);
    std::string out = Make(std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(n)));
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
// The title document of a list of word ids (search_title_document): NULL for NULL, so that a
// title without words has no document.
void title_document(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int n = sqlite3_value_bytes(argv[0]);
    std::string out = search_title_document(std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(n)));
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
// A vocabulary word when it is long (search_word_is_long), else NULL.
void long_word(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    auto word = std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (search_word_is_long(word)) {
        sqlite3_result_text64(ctx, word.data(), word.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        sqlite3_result_null(ctx);
    }
}
// An integer function of integer arguments: NULL when any argument is NULL.
template <auto Fn>
void integer_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    std::array<std::int64_t, 2> args{};
    for (int i = 0; i < argc && i < 2; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
            sqlite3_result_null(ctx);
            return;
        }
        args[static_cast<std::size_t>(i)] = sqlite3_value_int64(argv[i]);
    }
    if constexpr (requires { Fn(args[0], args[1]); }) {
        sqlite3_result_int64(ctx, Fn(args[0], args[1]));
    } else {
        sqlite3_result_int64(ctx, Fn(args[0]));
    }
}
constexpr char kNoWords[] = "[]";
constexpr char kNoGrams[] = "";

// The folding of each character U+0000..U+00FF, made by the folding itself.
std::array<std::string, 256> latin_folds() {
    std::array<std::string, 256> out;
    for (unsigned cp = 0; cp < 256; ++cp) {
        std::string one = cp < 0x80
                              ? std::string(1, static_cast<char>(cp))
                              : std::string{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out[cp] = fold_accents(to_lower_unicode(one).value_or(one));
    }
    return out;
}

// The folding of a text whose characters all lie in U+0000..U+00FF (most stored text), a character
// at a time: for these the full lower case maps each to one character without looking at its
// neighbours, none of them combines with another under NFC, and so the text's folding is its
// characters' foldings in a row. None for any other text (ICU folds it).
std::optional<std::string> fold_latin(std::string_view text) {
    static const auto folds = latin_folds();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
            continue;
        }
        if ((b != 0xC2 && b != 0xC3) || i + 1 >= text.size()) return std::nullopt;
        auto next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        out += folds[((b & 0x1Fu) << 6) | (next & 0x3Fu)];
        ++i;
    }
    return out;
}

}  // namespace

std::string search_fold(std::string_view text) {
    if (auto latin = fold_latin(text)) return std::move(*latin);
    auto lower = to_lower_unicode(text);
    if (!lower) lower = to_lower_unicode(utf8_lossy(text));
    return fold_accents(lower ? *lower : std::string(text));
}

int register_text_functions(sqlite3* db) {
    int rc = sqlite3_create_function_v2(db, "sem_acento", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &sem_acento,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_create_function_v2(db, "search_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &search_fold_sql,
                                    nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    // search_runs: the name the triggers of the index's previous layout call. They stay in a file
    // until its opening replaces them (and drops that index), and a write before it fires them.
    for (const char* name : {"search_terms", "search_runs"}) {
        rc = sqlite3_create_function_v2(db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                        &text_function<&search_terms_json, kNoWords>, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
    }
    rc = sqlite3_create_function_v2(db, "search_word_grams", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    &text_function<&search_word_grams, kNoGrams>, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_create_function_v2(db, "search_segment_rowid", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    &integer_function<&search_segment_rowid>, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_create_function_v2(db, "search_meeting_rowid_base", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    &integer_function<&search_meeting_rowid_base>, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_create_function_v2(db, "search_long_word", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &long_word,
                                    nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_create_function_v2(db, "search_title_document", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      &title_document, nullptr, nullptr, nullptr);
}

StorageResult<void> register_sem_acento(db::Connection& db) {
    if (register_text_functions(db.handle()) != SQLITE_OK) return std::unexpected(StorageError::open);
    return {};
}

}  // namespace zub

#pragma once
// The text rules of the classification suggestions: titles, names and addresses brought to one
// form so that they can be compared. This normalisation is the suggestions' own (letters and
// digits kept, everything else a separator); other areas fold text by their own rules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::sugestao {

/// A set of words, sorted by bytes, each once.
using Palavras = std::vector<std::string>;

/// Full Unicode lower-casing, then the accents of à-ä, ç, è-ë, ì-ï, ñ, ò-ö, ù-ü folded to
/// their letter; letters and digits of every script stay, every other character separates
/// words. Words come out separated by single spaces, none at either end. Never fails.
std::string normalizar_texto(std::string_view text);

/// The words of `normalizar_texto` that have at least 2 characters, are not stop words
/// ("de", "reuniao", "meeting", ...) and are not made only of the digits 0-9.
Palavras palavras_do_texto(std::string_view text);

/// Words in both / words in either (Jaccard); 0 when either set is empty.
double semelhanca_de_palavras(const Palavras& a, const Palavras& b);

/// How many words of `a` are in `b`.
std::size_t words_in_common(const Palavras& a, const Palavras& b);

/// The text after the last "@", trimmed of white space and lower-cased; none without an "@" or
/// when it holds no ".".
std::optional<std::string> dominio_do_email(std::string_view address);

/// The address trimmed of white space and lower-cased.
std::string normalized_email(std::string_view address);

/// `text` without its U+0020 spaces.
std::string without_spaces(std::string_view text);

}  // namespace zub::sugestao

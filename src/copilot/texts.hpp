#pragma once
// The texts a copilot round is built from and the trigger tests of a heard turn. Pure; any thread.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/states.hpp"

namespace zub::copilot {

/// Label → person name of the meeting's voices.
using SpeakerNames = std::map<std::string, std::string>;

/// The leading run of the characters A to Z of `text`.
std::string_view leading_capitals(std::string_view text);
/// A voice mark: 1 to 3 characters, each A to Z.
bool is_voice_mark(std::string_view text);

/// Maximal runs of non-white-space characters over the texts of all `turns`.
std::size_t count_words(const std::vector<Fala>& turns);
/// The trimmed text ends with "?", or its lower-cased form holds one of the phrases of a
/// deferred commitment ("vou ver", "te retorno", ...) anywhere.
bool compromisso_adiado(std::string_view text);

/// "[mm:ss] who: text". who: "@L (name)" for a voice label with a name (the meeting's speaker
/// rows first, else the turn's own name), "@L" for a voice label without one, the turn's name
/// for a named speaker without a voice label, else "Participante".
std::string linha_da_fala(const Fala& fala, const SpeakerNames& names);

/// The speakers block over the voice marks of `recent` and of the map's keys; none without marks.
std::optional<std::string> quem_fala(const std::vector<Fala>& recent, const SpeakerNames& names);

/// At most 280 characters; a longer text becomes its first 280 characters and "…".
std::string cortar_dica(std::string_view text);

/// Every "@" followed by a voice mark (not followed by a letter, digit or "_") becomes the mark's
/// name, or "Participante " and the mark when it has none.
std::string trocar_marcas_por_nomes(std::string_view text, const SpeakerNames& names);

inline constexpr std::size_t kTipCharsForRound = 280;

}  // namespace zub::copilot

/*
 * Builds the texts an AI request needs about a meeting: a context in Portuguese, cleaned notes and
 * a transcript with a speaker on each line. The function that gathers all three fails on a missing
 * or unreadable meeting or an unreadable transcript, while the context builder only leaves out
 * what it cannot read. Removing and expanding board blocks share the same line splitter and fence
 * tests, so both agree on where a block starts and ends. Building the context can also change the
 * store, because listing a project's people merges matching guests first.
 */
#include "enhance/contexto.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "falantes/promover_convidados.hpp"
#include "lib/unicode.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/store.hpp"

namespace zub::enhance {
namespace {

// Ends with its own line feed, so it is appended directly and not through the line helper.
constexpr std::string_view kNomes =
    "Nomes: a transcrição é automática e erra a grafia de nomes, e as pessoas se chamam por apelido. Quem for "
    "desta lista aparece pelo nome como está aqui; quem for citado e não estiver nela fica como foi dito.\n";
constexpr std::string_view kTypeSeparator = " \u203A ";

std::string trimmed(std::string_view text) {
    return std::string(trim_white_space(text));
}

std::string trimmed_or_empty(const std::optional<std::string>& text) {
    return text ? trimmed(*text) : std::string();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// A present person as the context names them: "Name (job title)", the job title when one is
// recorded (a blank one leaves the bare name), else the role.
std::string person_with_qualifier(const Person& person) {
    std::string qualifier = person.jobTitle ? trimmed(*person.jobTitle) : trimmed_or_empty(person.role);
    if (qualifier.empty()) return person.name;
    return person.name + " (" + qualifier + ")";
}

// Keeps the order of the entries and takes only people who are both present and active on the
// given side. An empty result tells the caller to leave the whole line out.
std::string present_names(const std::vector<AttendanceEntry>& people, PersonSide side) {
    std::vector<std::string> names;
    for (const auto& entry : people) {
        if (entry.present && entry.person.active && entry.person.side == side)
            names.push_back(person_with_qualifier(entry.person));
    }
    return join(names, ", ");
}

// One line of text: its end is where the next line feed is, inclusive.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // The line feed stays in the piece, so appending every piece gives the text back
        // unchanged: "a\nb" yields "a\n" and then "b". Empty text makes no call.
        end = end == std::string_view::npos ? text.size() : end + 1;
        fn(text.substr(start, end - start));
        start = end;
    }
}

bool opens_board(std::string_view line) {
    // White space around the fence is ignored, but the word must match in case and nothing else
    // may stand on the line.
    return trim_white_space(line) == "```lousa";
}
bool closes_block(std::string_view line) {
    return trim_white_space(line) == "```";
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded; other bytes must be identical, so the result does not depend on
        // a locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The tag between "<" and ">" (both excluded) is one of the styling tags a note editor leaves.
bool is_styling_tag(std::string_view inner) {
    // Dropping one leading slash lets closing tags pass through the same name test as opening
    // ones.
    if (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    std::size_t i = 0;
    std::size_t name_end = inner.size();
    while (i < inner.size()) {
        // next_code_point moves i past the character it reads, so the start is saved first;
        // otherwise the name would include the white space that ends it.
        std::size_t at = i;
        if (is_white_space(next_code_point(inner, i))) {
            name_end = at;
            break;
        }
    }
    auto name = inner.substr(0, name_end);
    if (!equals_ascii_nocase(name, "u") && !equals_ascii_nocase(name, "span") && !equals_ascii_nocase(name, "mark"))
        return false;
    auto rest = trim_white_space(inner.substr(name_end));
    // A bare name or one whose attributes begin with "style" qualifies: span style="color:red" is
    // removed, span class="x" stays. Only the first five bytes are compared, so whatever follows
    // them goes with the tag.
    return rest.empty() || (rest.size() >= 5 && equals_ascii_nocase(rest.substr(0, 5), "style"));
}

std::string without_board_blocks(std::string_view text) {
    std::string out;
    bool in_block = false;
    for_each_line(text, [&](std::string_view line) {
        // Inside a block only a closing fence matters; another opening fence there is dropped like
        // any other content.
        if (in_block) {
            if (closes_block(line)) in_block = false;
            return;
        }
        if (opens_board(line)) {
            in_block = true;
            return;
        }
        out += line;
    });
    return out;
}

std::string without_styling_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto lt = text.find('<', i);
        if (lt == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, lt - i);
        // A tag ends at the first ">" with no "<" before it; the search stops at either, so each
        // byte is looked at a bounded number of times (a note full of "<" stays linear).
        auto end = text.find_first_of("<>", lt + 1);
        // In "a < b <u>c</u>" the first "<" meets another "<" before any ">", so it stays as text;
        // both u tags are then cut, giving "a < b c".
        bool removable =
            end != std::string_view::npos && text[end] == '>' && is_styling_tag(text.substr(lt + 1, end - lt - 1));
        const auto gt = end;
        if (removable) {
            i = gt + 1;
        } else {
            out += '<';
            // Resumes just after this "<" and not at the end found, so a tag starting right behind
            // it is still recognised: "<<u>" leaves "<".
            i = lt + 1;
        }
    }
    return out;
}

}  // namespace

std::string contexto_da_reuniao(Store& store, std::string_view meeting_id) {
    auto read = meeting_by_id(store, meeting_id);
    if (!read || !*read) return {};
    // Refers into read, which therefore has to stay alive and unmoved until the attendees have
    // been used.
    const Meeting& meeting = **read;

    std::string out;
    auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };

    if (auto title = trimmed(meeting.title); !title.empty()) line("Reunião: " + title);

    bool people_written = false;
    // A failed read and a meeting without a project are treated alike: the block is skipped and
    // the attendees may fill in below.
    if (auto project = project_of_meeting(store, meeting_id); project && *project) {
        const Project& p = **project;
        if (p.client) {
            line("Cliente: " + p.client->name);
            if (auto about = trimmed_or_empty(p.client->context); !about.empty()) line("Sobre o cliente: " + about);
        }
        line("Projeto: " + p.title);
        if (auto about = trimmed_or_empty(p.context); !about.empty()) line("Sobre o projeto: " + about);

        // May merge guests into project people in the store before it answers. A failure becomes
        // an empty list, which leaves people_written false.
        auto people = falantes::promover_convidados(store, meeting_id);
        std::vector<AttendanceEntry> list = people ? std::move(*people) : std::vector<AttendanceEntry>{};
        if (auto names = present_names(list, PersonSide::internal); !names.empty()) {
            line("Da Orvane, nesta reunião: " + names);
            people_written = true;
        }
        if (auto names = present_names(list, PersonSide::client); !names.empty()) {
            line("Do cliente, nesta reunião: " + names);
            people_written = true;
        }
    }

    if (auto group = group_of_meeting(store, meeting_id); group && *group) {
        // The area's name is written only together with its description; a group with a blank
        // context leaves no trace.
        if (auto about = trimmed_or_empty((*group)->context); !about.empty()) {
            line("Área: " + (*group)->name);
            line("Sobre esta área: " + about);
        }
    }

    bool attendees_written = false;
    // Attendees are a fallback for when neither side produced a name, so the same people are not
    // listed twice. A project whose people were all absent also ends up here.
    if (!people_written && !meeting.attendees.empty()) {
        std::vector<std::string> names;
        for (const auto& attendee : meeting.attendees) names.push_back(attendee.name);
        line("Participantes: " + join(names, ", "));
        attendees_written = true;
    }
    // The instruction speaks of "this list", so it is added only when one of the name lists was
    // written.
    if (people_written || attendees_written) out += kNomes;

    auto path = meeting_type_of_meeting(store, meeting_id);
    if (!path || path->empty()) return out;

    out += '\n';
    std::vector<std::string> names;
    std::vector<std::string> contexts;
    // Each level of the path adds its name, but only a non-blank context, so the two vectors can
    // differ in length and must not be paired by index.
    for (const auto& type : *path) {
        names.push_back(type.name);
        if (auto about = trimmed(type.context); !about.empty()) contexts.push_back(std::move(about));
    }
    line("Tipo de reunião: " + join(names, kTypeSeparator));
    if (auto about = join(contexts, "\n\n"); !about.empty()) {
        line("Sobre este tipo de reunião:");
        line(about);
    }
    // Best practices and sections come from the last type of the path alone; the levels above it
    // contribute just name and context. The early return for an empty path makes back() valid
    // here.
    const MeetingType& own = path->back();
    if (auto practices = trimmed(own.bestPractices); !practices.empty()) {
        line("Como é uma boa reunião deste tipo:");
        line(practices);
    }
    if (!own.sections.empty()) {
        line("Escreva a nota nestes tópicos, nesta ordem:");
        std::size_t n = 0;
        for (const auto& section : own.sections) {
            // Numbers start at 1 and the dash appears only with instructions: a first section
            // "Decisões" without any becomes "1. Decisões".
            auto entry = std::to_string(++n) + ". " + trimmed(section.title);
            if (auto instructions = trimmed(section.instructions); !instructions.empty())
                entry += " \u2014 " + instructions;
            line(entry);
        }
        line("Se a reunião não tratou de um destes tópicos, omita-o em vez de inventar.");
    }
    return out;
}

std::string nota_para_ia(std::string_view text) {
    // Boards go first, so the tag scan does not run over content that is dropped anyway.
    return without_styling_tags(without_board_blocks(text));
}

std::string expandir_lousas(std::string_view text, const std::map<std::string, std::string>& boards) {
    if (boards.empty()) return std::string(text);
    std::string out;
    bool in_block = false;
    std::optional<std::string> key;
    // Separates "no key line met yet" from "key already taken", so that later lines of the block
    // cannot replace the key.
    bool key_seen = false;
    for_each_line(text, [&](std::string_view line) {
        if (!in_block) {
            if (opens_board(line)) {
                in_block = true;
                key.reset();
                key_seen = false;
                return;
            }
            out += line;
            return;
        }
        // Tested before the key is looked for, so a closing fence is never taken as a key and a
        // block of blank lines leaves nothing. With "b1" mapped to "X", a block whose first filled
        // line is "b1 plano" becomes "X" and a line feed.
        if (closes_block(line)) {
            in_block = false;
            if (key) {
                if (auto it = boards.find(*key); it != boards.end()) {
                    out += it->second;
                    out += '\n';
                }
            }
            return;
        }
        if (!key_seen && !is_blank(line)) {
            key_seen = true;
            key = std::string(first_word(line));
        }
    });
    return out;
}

std::string linha_da_transcricao(const TranscriptSegment& segment) {
    std::string who;
    // An empty name or label counts as absent, so it falls through to the next choice instead of
    // giving a line that starts with a colon.
    if (segment.speaker && !segment.speaker->empty()) {
        who = *segment.speaker;
    } else if (segment.speakerLabel && !segment.speakerLabel->empty()) {
        who = *segment.speakerLabel;
    } else {
        who = segment.source == SpeakerSource::me ? "Eu" : "Participante";
    }
    return who + ": " + segment.text;
}

StorageResult<std::string> transcricao_em_texto(Store& store, std::string_view meeting_id) {
    auto segments = transcript(store, meeting_id);
    if (!segments) return std::unexpected(segments.error());
    std::string out;
    for (std::size_t i = 0; i < segments->size(); ++i) {
        // Feeds go between lines only: the text has no trailing one, and a meeting without
        // segments gives an empty string, not an error.
        if (i > 0) out += '\n';
        out += linha_da_transcricao((*segments)[i]);
    }
    return out;
}

std::expected<EnhanceInput, AiError> entrada_da_melhoria(Store& store, std::string_view meeting_id) {
    auto meeting = meeting_by_id(store, meeting_id);
    if (!meeting) return std::unexpected(AiError::storage(meeting.error()));
    // The read succeeded but found no meeting, which is a refusal and not a storage error; testing
    // the outer result first keeps the two apart.
    if (!*meeting) return std::unexpected(AiError::refused("not_found"));
    auto transcript_text = transcricao_em_texto(store, meeting_id);
    if (!transcript_text) return std::unexpected(AiError::storage(transcript_text.error()));
    // The context reads the meeting again by itself and answers with text even when that read
    // fails, so there is no error to check here.
    return EnhanceInput{nota_para_ia((*meeting)->sharedNotes), std::move(*transcript_text),
                        contexto_da_reuniao(store, meeting_id)};
}

nlohmann::ordered_json enhance_done_payload(std::string_view meeting_id, std::string_view text) {
    nlohmann::ordered_json out;
    out["meetingId"] = meeting_id;
    out["text"] = text;
    return out;
}

}  // namespace zub::enhance

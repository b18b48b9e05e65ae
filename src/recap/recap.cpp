/*
 * Holds the rules for a recap's content: which earlier meeting it draws on, when a stored one
 * still fits, how the AI's text becomes a record, and how records turn into JSON and back. A new
 * recap passes through `json_do_recap`, which cuts the object out of the answer and scans it, and
 * then `recap_from_text`, which keeps the usable items and stamps the meeting's basis. That basis
 * is compared later, so a recap stops fitting once its meeting is filed elsewhere. Storage errors
 * are passed up, while "nothing there" is an empty optional.
 */
#include "recap/recap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

#include "enhance/contexto.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"

namespace zub::recap {
namespace {

// All three ids must still match: moving the meeting to another project, type or group is enough
// to make its stored recap unfit.
bool same_basis(const RecapBasis& basis, const Meeting& meeting) {
    return basis.projectId == meeting.projectId && basis.meetingTypeId == meeting.meetingTypeId &&
           basis.groupId == meeting.groupId;
}

// The three keys are written even when there is no value, as null.
nlohmann::ordered_json write_basis(const RecapBasis& basis) {
    nlohmann::ordered_json out;
    out["projectId"] = records::value_or_null(basis.projectId);
    out["meetingTypeId"] = records::value_or_null(basis.meetingTypeId);
    out["groupId"] = records::value_or_null(basis.groupId);
    return out;
}

// One item of a stored recap: "text" required, "owner" and "done" with defaults.
std::expected<RecapItem, std::string> read_recap_item(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "RecapItem");
    RecapItem item;
    item.text = r.required<std::string>("text");
    item.owner = r.field_or<std::string>("owner", "");
    item.done = r.flag("done", false);
    return r.finish(std::move(item));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01, so that each counted year starts in March and a leap day falls at
    // its end. Day 0 (1970-01-01) becomes 719468: era 4, day 135080 of the era, year 369 of it,
    // day 306 of that year, month index 10, which gives January 1 of 1969 + 1.
    z += 719468;
    // An era is 400 years, 146097 days. C++ division rounds toward zero, so negative values are
    // shifted first: -1 gives era -1 and day 146096, not era 0 and day -1.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing by 365. The last term matters on day
    // 146096 alone: (146096 - 100 + 4 - 1) / 365 is 399, where without it the result would be 400,
    // outside the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index from March = 0 to February = 11; from March on, each run of five months has 153
    // days, which the formula uses in place of a table.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year that began the March before.
    if (m <= 2) ++y;
}

// The route's answer read straight into an `Escrito` by one pass over its bytes, without
// building a tree: answers of a megabyte are common, and a tree of every pending entry, or the
// general parser's byte-by-byte bookkeeping, cost several times the goal. The rules are those of
// the strict reader and the record reader: one object (valid UTF-8, JSON grammar, numbers that
// fit a double, a key given twice anywhere refused, nesting at most 512 deep), "summary" a text,
// "pending" a list of objects whose "text" is a text and "owner" a text or null; other keys are
// checked and skipped whatever they hold.
class EscritoScanner {
public:
    // Keeps a view, not a copy, so the text must outlive the scanner. A scanner serves one read:
    // the position moves on and the result is moved out.
    explicit EscritoScanner(std::string_view text) : t_(text) {}

    std::optional<Escrito> read() {
        // Checked once for the whole text, which lets `string` copy raw bytes in runs without
        // looking at multi-byte sequences.
        if (!is_utf8(t_)) return std::nullopt;
        space();
        if (!value(Slot::root, 0)) return std::nullopt;
        space();
        // Anything but white space after the object fails the whole read, and what was gathered is
        // discarded.
        if (i_ != t_.size()) return std::nullopt;
        return std::move(out_);
    }

private:
    // Bounds the recursion of `value`, `object` and `array`, so deeply nested input cannot exhaust
    // the stack. The root object is depth 1; the 513th open bracket is refused.
    static constexpr std::size_t kMaxDepth = 512;
    // Where a value goes.
    enum class Slot { root, summary, pending, pending_entry, item_text, item_owner, skipped };

    // An object's keys so far: a short list for the usual small objects, a hash set once an
    // object grows, so that a hostile object of many keys stays linear.
    class Keys {
    public:
        bool add(const std::string& key) {
            // Once the set is in use the short list is no longer consulted or extended.
            if (!many_.empty()) return many_.insert(key).second;
            if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
            few_.push_back(key);
            // The 17th key copies all the keys so far into the set; up to then a scan of at most
            // 16 strings is enough.
            if (few_.size() > 16) many_.insert(few_.begin(), few_.end());
            return true;
        }

    private:
        std::vector<std::string> few_;
        std::unordered_set<std::string> many_;
    };

    bool at_end() const { return i_ >= t_.size(); }
    // Reads without a bounds check: callers test `at_end` first.
    char peek() const { return t_[i_]; }
    void space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }
    // Moves on only when the character matches, so a failed try leaves the position for the next
    // alternative.
    bool take(char c) {
        if (at_end() || peek() != c) return false;
        ++i_;
        return true;
    }

    // Reads one value and checks that its type suits the slot it is for. `depth` counts the
    // brackets already open around it. White space before the value must have been skipped by the
    // caller.
    bool value(Slot slot, std::size_t depth) {
        if (at_end()) return false;
        switch (peek()) {
            case '{':
                return object(slot, depth + 1);
            case '[':
                return array(slot, depth + 1);
            case '"': {
                std::string* into = nullptr;
                if (slot == Slot::summary) into = &out_.summary;
                if (slot == Slot::item_text) into = &out_.pending.back().text;
                if (slot == Slot::item_owner) {
                    // A text makes the owner present, even when empty, while null leaves it
                    // absent; `recap_from_text` later turns both into "".
                    out_.pending.back().owner.emplace();
                    into = &*out_.pending.back().owner;
                }
                if (into == nullptr && slot != Slot::skipped) return false;
                if (into != nullptr) into->clear();
                return string(into);
            }
            case 'n':
                if (!literal("null")) return false;
                return slot == Slot::skipped || slot == Slot::item_owner;
            case 't':
                return literal("true") && slot == Slot::skipped;
            case 'f':
                return literal("false") && slot == Slot::skipped;
            default:
                // Any character that starts no other value ends up here too, and fails because
                // `number` finds no digits.
                return number() && slot == Slot::skipped;
        }
    }

    bool object(Slot slot, std::size_t depth) {
        if (depth > kMaxDepth) return false;
        // Remembered for the whole object because key names count only at their own level: a
        // "summary" inside a skipped object is just another skipped key.
        enum class Role { root, item, skipped } role = Role::skipped;
        if (slot == Slot::root) {
            role = Role::root;
        } else if (slot == Slot::pending_entry) {
            // Added before its keys are read, so `pending.back()` is this entry throughout;
            // objects nested in it are skipped ones and add none. An absent key fails nothing: an
            // entry without "text" stays blank and is dropped by `recap_from_text`.
            out_.pending.emplace_back();
            role = Role::item;
        } else if (slot != Slot::skipped) {
            return false;
        }
        ++i_;  // '{'
        Keys keys;
        space();
        if (take('}')) return true;
        for (;;) {
            space();
            if (at_end() || peek() != '"') return false;
            std::string key;
            // Compared after decoding, so a key spelled with escapes matches its plain form, both
            // for the slots and for the duplicate check.
            if (!string(&key)) return false;
            if (!keys.add(key)) return false;
            space();
            if (!take(':')) return false;
            space();
            Slot inner = Slot::skipped;
            if (role == Role::root && key == "summary") inner = Slot::summary;
            if (role == Role::root && key == "pending") inner = Slot::pending;
            if (role == Role::item && key == "text") inner = Slot::item_text;
            if (role == Role::item && key == "owner") inner = Slot::item_owner;
            if (!value(inner, depth)) return false;
            space();
            if (take('}')) return true;
            // After a comma the loop demands another key, which refuses a trailing comma as in
            // {"a":1,}.
            if (!take(',')) return false;
        }
    }

    bool array(Slot slot, std::size_t depth) {
        if (depth > kMaxDepth) return false;
        // A list is accepted as "pending" or inside skipped content; in place of a pending entry
        // or a text it fails the read.
        if (slot != Slot::pending && slot != Slot::skipped) return false;
        const Slot inner = slot == Slot::pending ? Slot::pending_entry : Slot::skipped;
        ++i_;  // '['
        space();
        if (take(']')) return true;
        for (;;) {
            space();
            if (!value(inner, depth)) return false;
            space();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    // A string at '"'; its decoded text appended to `into` when given.
    bool string(std::string* into) {
        // Steps over the opening quote without testing it: both callers have just seen it.
        ++i_;  // '"'
        for (;;) {
            const std::size_t run = i_;
            while (!at_end()) {
                // Unsigned, because a byte of a multi-byte character could be negative as a plain
                // char and would pass for a control character.
                const auto c = static_cast<unsigned char>(peek());
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (into != nullptr) into->append(t_.substr(run, i_ - run));
            // The text ended before the closing quote.
            if (at_end()) return false;
            const char c = peek();
            ++i_;
            if (c == '"') return true;
            if (c != '\\') return false;  // a control character
            if (!escape(into)) return false;
        }
    }

    bool escape(std::string* into) {
        if (at_end()) return false;
        const char c = peek();
        ++i_;
        char plain = 0;
        switch (c) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                auto first = hex4();
                if (!first) return false;
                std::uint32_t cp = *first;
                // A low surrogate may only come second in a pair; alone it stands for no
                // character.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (!take('\\') || !take('u')) return false;
                    auto second = hex4();
                    if (!second || *second < 0xDC00 || *second > 0xDFFF) return false;
                    // Joins the pair's two 10-bit halves: D83D and DE00 give 0x10000 + (0x3D <<
                    // 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                if (into != nullptr) append_utf8(*into, cp);
                return true;
            }
            default:
                return false;
        }
        if (into != nullptr) into->push_back(plain);
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        // The position never passes the end, so the subtraction cannot wrap around.
        if (t_.size() - i_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            // Each digit pushes the earlier ones up by four bits: "00e9" ends as 0xE9.
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return v;
    }

    // Writes one code point in one to four bytes: 0xE9 becomes C3 A9. Surrogates do not reach it,
    // since `escape` has joined or refused them.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool literal(std::string_view word) {
        // A remainder shorter than the word compares unequal. Letters that follow the word, as in
        // "nullx", are refused by the caller, which expects a comma or a closing bracket.
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // JSON's number grammar; a number beyond a double's range is refused, as the strict reader does.
    bool number() {
        const std::size_t start = i_;
        auto digits = [&] {
            const std::size_t from = i_;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
            return i_ > from;
        };
        take('-');
        // A leading 0 ends the integer part, so "01" leaves the 1 unread and the caller refuses
        // it.
        if (take('0')) {
            // no leading zeros
        } else if (!digits()) {
            return false;
        }
        // A dot needs at least one digit after it; a number without a dot passes straight on.
        if (take('.') && !digits()) return false;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        // `strtod` needs a terminating zero, which a view into the answer does not have. 1e400
        // becomes infinity and is refused, while 1e-400 is finite and passes.
        const std::string token(t_.substr(start, i_ - start));
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }

    std::string_view t_;
    std::size_t i_ = 0;
    Escrito out_;
};

std::optional<Escrito> read_escrito(std::string_view text) {
    return EscritoScanner(text).read();
}

}  // namespace

// Empty both when there is no earlier comparable meeting and when that meeting has neither notes
// nor transcript.
StorageResult<std::optional<FonteDoRecap>> fonte_do_recap(Store& store, const Meeting& meeting) {
    auto previous = previous_similar_meeting(store, meeting.id);
    if (!previous) return std::unexpected(previous.error());
    if (!*previous) return std::optional<FonteDoRecap>{};
    FonteDoRecap source{std::move(**previous), {}, {}};
    // The shared notes win when they hold more than white space; the enhanced notes are the
    // fallback.
    source.notes = is_blank(source.meeting.sharedNotes) ? source.meeting.enhancedNotes
                                                        : enhance::nota_para_ia(source.meeting.sharedNotes);
    auto transcript = enhance::transcricao_em_texto(store, source.meeting.id);
    if (!transcript) return std::unexpected(transcript.error());
    source.transcript = std::move(*transcript);
    if (is_blank(source.notes) && is_blank(source.transcript)) return std::optional<FonteDoRecap>{};
    return std::optional<FonteDoRecap>(std::move(source));
}

StorageResult<std::optional<Recap>> recap_guardado(Store& store, const Meeting& meeting) {
    auto stored = recap_of(store, meeting.id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::optional<Recap>{};
    // A recap stored without a basis has nothing to compare and is accepted as it is. One that no
    // longer fits is reported as absent, not deleted here.
    if ((*stored)->basis && !same_basis(*(*stored)->basis, meeting)) return std::optional<Recap>{};
    return stored;
}

StorageResult<std::optional<PreviaDoRecap>> previa_do_recap(Store& store, std::string_view meeting_id,
                                                            std::int64_t now_ms) {
    auto meeting = meeting_by_id(store, meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    if (!*meeting) return std::optional<PreviaDoRecap>{};
    // The source is required even when a recap is already stored, because the preview shows the
    // earlier meeting's title and start.
    auto source = fonte_do_recap(store, **meeting);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::optional<PreviaDoRecap>{};
    auto ready = recap_guardado(store, **meeting);
    if (!ready) return std::unexpected(ready.error());
    // The age limit applies only while no fitting recap is stored; a ready one is shown at any
    // age.
    if (!*ready && now_ms - (*meeting)->startedAtMs > kPreviewWindowMs) return std::optional<PreviaDoRecap>{};
    const Meeting& from = (*source)->meeting;
    return std::optional<PreviaDoRecap>(PreviaDoRecap{from.id, from.title, from.startedAtMs, std::move(*ready)});
}

std::optional<Escrito> json_do_recap(std::string_view answer_text) {
    // Taking the first "{" through the last "}" drops any prose or code fence around the object.
    // If the text after it holds braces of its own, the span reaches too far and the scanner
    // refuses it.
    auto open = answer_text.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    auto close = answer_text.rfind('}');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    return read_escrito(answer_text.substr(open, close - open + 1));
}

RecapBasis recap_basis_of_meeting(const Meeting& meeting) {
    RecapBasis basis;
    basis.projectId = meeting.projectId;
    basis.meetingTypeId = meeting.meetingTypeId;
    basis.groupId = meeting.groupId;
    return basis;
}

// The basis is the meeting's own as it stands now, the one `recap_guardado` will compare with; the
// source gives only its id.
Recap recap_from_text(const Escrito& escrito, const Meeting& meeting, std::string_view source_id, std::int64_t now_ms) {
    Recap recap;
    recap.meetingId = meeting.id;
    recap.sourceId = std::string(source_id);
    recap.summary = escrito.summary;
    for (const auto& entry : escrito.pending) {
        // Counts the items kept, so blank entries skipped below use up none of the limit.
        if (recap.items.size() == kMaxItems) break;
        if (is_blank(entry.text)) continue;
        recap.items.push_back(RecapItem{entry.text, entry.owner.value_or(""), false});
    }
    recap.createdAtMs = now_ms;
    recap.basis = recap_basis_of_meeting(meeting);
    return recap;
}

// The day is counted in UTC, without the machine's time zone.
std::string dia_da_reuniao(std::int64_t ms) {
    constexpr std::int64_t kDayMs = 86'400'000;
    std::int64_t days = ms / kDayMs;
    // Rounds down for times before 1970: -1 ms divides to day 0 with remainder -1, and becomes day
    // -1, 1969-12-31.
    if (ms % kDayMs < 0) --days;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    char buffer[48];
    // The sign is written apart because the width of %04 would count it: year -5 gives "-0005"
    // here, not "-005".
    if (year < 0) {
        std::snprintf(buffer, sizeof buffer, "-%04lld-%02u-%02u", static_cast<long long>(-year), month, day);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    }
    return buffer;
}

// The ordered type keeps the keys as inserted, so the same recap gives the same text each time.
nlohmann::ordered_json write_recap(const Recap& recap) {
    nlohmann::ordered_json out;
    out["meetingId"] = recap.meetingId;
    out["sourceId"] = recap.sourceId;
    out["summary"] = recap.summary;
    auto items = nlohmann::ordered_json::array();
    for (const auto& item : recap.items) {
        nlohmann::ordered_json one;
        one["text"] = item.text;
        one["owner"] = item.owner;
        one["done"] = item.done;
        items.push_back(std::move(one));
    }
    out["items"] = std::move(items);
    out["createdAtMs"] = recap.createdAtMs;
    out["basis"] = recap.basis ? write_basis(*recap.basis) : nlohmann::ordered_json(nullptr);
    return out;
}

std::string serialize_recap(const Recap& recap) {
    return json::compact(write_recap(recap));
}

// Answers nothing for any text that is not a whole recap, without saying why.
std::optional<Recap> read_recap(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::nullopt;
    auto r = json::RecordReader::object(*parsed, "Recap");
    Recap recap;
    recap.meetingId = r.required<std::string>("meetingId");
    recap.sourceId = r.required<std::string>("sourceId");
    recap.summary = r.required<std::string>("summary");
    recap.createdAtMs = r.required<std::int64_t>("createdAtMs");
    recap.items = r.list("items", read_recap_item);
    auto basis = r.optional<nlohmann::json>("basis");
    // Tested before the basis is used, since the reader notes a bad field and goes on.
    if (!r.ok()) return std::nullopt;
    if (basis) {
        // Turned back into text because `read_recap_basis` takes text. A basis that is present but
        // unreadable refuses the whole recap; treating it as absent would make the recap fit any
        // basis.
        auto read = read_recap_basis(json::compact(*basis));
        if (!read) return std::nullopt;
        recap.basis = std::move(*read);
    }
    return recap;
}

nlohmann::ordered_json write_previa(const PreviaDoRecap& previa) {
    nlohmann::ordered_json out;
    out["sourceId"] = previa.sourceId;
    out["sourceTitle"] = previa.sourceTitle;
    out["sourceStartedAtMs"] = previa.sourceStartedAtMs;
    // Null tells the interface that a source exists but no fitting recap has been stored yet.
    out["ready"] = previa.ready ? write_recap(*previa.ready) : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace zub::recap

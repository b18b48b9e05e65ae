#pragma once
// The one reader of JSON records. A record arrives as an object (values by key, unknown keys
// skipped) or, where the record allows it, as an array of its values in declared order. Every
// read answers the value itself; the first fault sticks, the reads after it answer empty values,
// and `finish` answers the record or that fault:
//
//   auto r = json::RecordReader::object(value, "Problema");
//   Problema out;
//   out.error = r.optional<std::string>("error");
//   out.message = r.optional<std::string>("message");
//   return r.finish(std::move(out));
//
// The texts are the ones the interface's framework writes for the same mismatch ("missing field
// `id`", "invalid type: null, expected a boolean", "invalid length 1, expected struct Aviso with
// 7 elements", ...).
#include <cassert>
#include <concepts>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"

namespace zub::json {

/// A reader of a JSON array whose elements `element` reads (`element(const json&)` answers
/// `std::expected<T, std::string>`); anything but an array fails with "invalid type: <value>,
/// expected a sequence". For `RecordReader::present_or` and the lists of records without a
/// `from_json`.
template <class Element>
auto list_of(Element element) {
    using Read = std::invoke_result_t<Element&, const json&>;
    using T = typename Read::value_type;
    return [element = std::move(element)](const json& value) -> std::expected<std::vector<T>, std::string> {
        if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto one = element(item);
            if (!one) return std::unexpected(std::move(one.error()));
            out.push_back(std::move(*one));
        }
        return out;
    };
}

class RecordReader {
public:
    /// The index of a member of a record that is only ever read from an object.
    static constexpr std::size_t by_key = std::numeric_limits<std::size_t>::max();

    /// An object; any other value fails with "invalid type: <value>, expected struct <name>".
    static RecordReader object(const json& value, std::string_view name);

    /// An object, or an array of exactly `fields` values in declared order (every member then
    /// passes its position). Any other value fails as in `object`; a shorter array fails with
    /// "invalid length N, expected struct <name> with <fields> elements" and a longer one with
    /// "invalid length N, expected fewer elements in array", before any member is read.
    static RecordReader open(const json& value, std::string_view name, std::size_t fields);

    /// An object, or an array of `min_fields` to `max_fields` values in declared order: the
    /// members past the array's end read as absent, so a record given by position may leave out
    /// its trailing optional fields. Any other value fails as in `object`; an array outside the
    /// range fails with "invalid length N, expected struct <name> with <min> to <max> elements",
    /// before any member is read.
    static RecordReader open(const json& value, std::string_view name, std::size_t min_fields, std::size_t max_fields);

    /// One variant of a tagged record: its tag and how many values its array form holds after
    /// the tag.
    struct Variant {
        std::string_view tag;
        std::size_t min_fields;
        std::size_t max_fields;
    };

    /// A record that is one of `variants`, named by the text under `tag_key`: an object with the
    /// tag anywhere among its keys and the variant's fields beside it, or an array that begins
    /// with the tag, followed by the variant's fields in declared order (members pass their
    /// position among the fields, the tag not counted; trailing ones may be left out down to the
    /// variant's `min_fields`). `variant()` answers which one was read. Fails with "invalid type:
    /// <value>, expected enum <name>" for anything but an object or array, "missing field
    /// `<tag_key>`" without a tag, a wrong type for a tag that is not a string, "unknown variant
    /// `<tag>`, expected one of `a`, `b`, `c`" (every accepted tag) and "invalid length N,
    /// expected tuple variant <name>::<tag> with <min> to <max> elements".
    static RecordReader tagged(const json& value, std::string_view name, std::string_view tag_key,
                               std::span<const Variant> variants);

    /// The position in `variants` of the variant a tagged record names (0 after a fault).
    std::size_t variant() const { return variant_; }

    /// An object read as a plain map; any other value fails with "invalid type: <value>,
    /// expected a map".
    static RecordReader map(const json& value);

    /// A member that must be there: absent fails with "missing field `key`" (an optional T reads
    /// absent as none); present, it is read as T.
    template <class T>
    T required(std::string_view key, std::size_t index = by_key) {
        if (fault_) return T{};
        const json* item = at(key, index);
        if (item == nullptr) {
            if constexpr (is_optional_v<T>) {
                return T{};
            } else {
                fail(missing(key));
                return T{};
            }
        }
        return take(zub::json::read<T>(*item));
    }

    /// A member that may be left out: absent or null give none.
    template <class T>
    std::optional<T> optional(std::string_view key, std::size_t index = by_key) {
        if (fault_) return std::nullopt;
        const json* item = at(key, index);
        if (item == nullptr || item->is_null()) return std::nullopt;
        return std::optional<T>(take(zub::json::read<T>(*item)));
    }

    /// A true/false member: absent gives `absent`; null or anything but a boolean fails.
    bool flag(std::string_view key, bool absent, std::size_t index = by_key);

    /// A list that must be there: absent fails with "missing field `key`"; anything but an
    /// array fails with "invalid type: <value>, expected a sequence"; each element is read as T.
    template <class T>
    std::vector<T> list(std::string_view key, std::size_t index = by_key) {
        return required<std::vector<T>>(key, index);
    }

    /// The same, each element read by `element` (`element(const json&)` answers
    /// `std::expected<T, std::string>`), for records without a `from_json`.
    template <class Element>
    requires std::invocable<Element&, const json&>
    auto list(std::string_view key, Element element, std::size_t index = by_key) {
        using T = typename std::invoke_result_t<Element&, const json&>::value_type;
        if (fault_) return std::vector<T>{};
        const json* item = at(key, index);
        if (item == nullptr) {
            fail(missing(key));
            return std::vector<T>{};
        }
        return take(list_of(std::move(element))(*item));
    }

    /// A member with a value for its absence; present (null included), it is read as T.
    template <class T>
    T field_or(std::string_view key, T absent, std::size_t index = by_key) {
        return present_or<T>(
            key, std::move(absent), [](const json& item) { return zub::json::read<T>(item); }, index);
    }

    /// A member with a value for its absence; present (null included), `reader` reads it
    /// (`reader(const json&)` answers `std::expected<T, std::string>`).
    template <class T, class ReadFn>
    T present_or(std::string_view key, T absent, ReadFn&& reader, std::size_t index = by_key) {
        if (fault_) return T{};
        const json* item = at(key, index);
        if (item == nullptr) return absent;
        return take(std::expected<T, std::string>(reader(*item)));
    }

    /// Whether every read so far succeeded.
    bool ok() const { return !fault_.has_value(); }

    /// The record read, or the first fault.
    template <class T>
    std::expected<T, std::string> finish(T record) {
        if (fault_) return std::unexpected(std::move(*fault_));
        return record;
    }

private:
    RecordReader(const json& value, bool by_position) : value_(&value), by_position_(by_position) {}

    // The member's value, or null when it is absent.
    const json* at(std::string_view key, std::size_t index) const;
    std::string missing(std::string_view key) const;
    void fail(std::string fault);

    template <class T>
    T take(std::expected<T, std::string> read) {
        if (!read) {
            fail(std::move(read.error()));
            return T{};
        }
        return std::move(*read);
    }

    const json* value_;
    bool by_position_ = false;
    std::size_t skip_ = 0;  // leading values before the fields (the tag of a tagged array)
    std::size_t variant_ = 0;
    std::optional<std::string> fault_;
};

}  // namespace zub::json

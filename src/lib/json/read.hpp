/*
 * Turns a parsed JSON value into a C++ value, or into a text saying why it does not fit. Callers
 * go through read<T>, which uses the type's own from_json when it has one and a Reader
 * specialisation otherwise. The optional and vector readers call read<T> again for what they hold,
 * so containers of records can nest. In those two an inner error travels up unchanged, with no
 * index or key added.
 */
#pragma once
// Typed reading of JSON values with the descriptions the interface sees on a mismatch
// ("invalid type: string \"x\", expected a boolean"). Record types plug in with a static
// `from_json(const json&) -> std::expected<T, std::string>`, written with `RecordReader`
// (lib/json/record_reader.hpp).
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict.hpp"

namespace zub::json {

// Only declared here, so a T with neither a from_json nor a specialisation stops the build instead
// of failing at run time.
template <class T>
struct Reader;

// The return type must match exactly: with a from_json that answers anything else the concept is
// unmet, and read<T> looks for Reader<T>.
template <class T>
concept HasFromJson = requires(const json& j) {
    { T::from_json(j) } -> std::same_as<std::expected<T, std::string>>;
};

inline std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}

/// Reads `v` as T; the error is the mismatch's description.
template <class T>
std::expected<T, std::string> read(const json& v) {
    if constexpr (HasFromJson<T>) {
        return T::from_json(v);
    } else {
        return Reader<T>::read(v);
    }
}

template <>
struct Reader<std::string> {
    static std::expected<std::string, std::string> read(const json& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct Reader<bool> {
    static std::expected<bool, std::string> read(const json& v) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct Reader<std::int64_t> {
    static std::expected<std::int64_t, std::string> read(const json& v) {
        // is_number_integer is true for both storage forms, so the second test leaves just the
        // signed one, which needs no range check.
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            // 9223372036854775807 still passes; 9223372036854775808 would not fit the cast below.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
            return static_cast<std::int64_t>(u);
        }
        return std::unexpected(invalid_type(v, "i64"));
    }
};

template <>
struct Reader<std::uint64_t> {
    static std::expected<std::uint64_t, std::string> read(const json& v) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        // The strict reader stores integers written without a minus sign as unsigned, so from its
        // values this branch gets those written with one, such as -1.
        if (v.is_number_integer()) {
            return std::unexpected("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) +
                                   "`, expected u64");
        }
        return std::unexpected(invalid_type(v, "u64"));
    }
};

template <>
struct Reader<std::int32_t> {
    static std::expected<std::int32_t, std::string> read(const json& v) {
        auto wide = Reader<std::int64_t>::read(v);
        // The i64 reader's own error is dropped because it would name i64 as the expected type.
        if (!wide) return std::unexpected(invalid_type(v, "i32"));
        // 3000000000 fits i64 but exceeds 2147483647, so it is refused for its value, not its
        // type.
        if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max())
            return std::unexpected("invalid value: integer `" + std::to_string(*wide) + "`, expected i32");
        return static_cast<std::int32_t>(*wide);
    }
};

template <>
struct Reader<std::uint32_t> {
    static std::expected<std::uint32_t, std::string> read(const json& v) {
        if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "u32"));
        // 4294967295 passes; 4294967296 and -1 both fall through to the invalid-value text.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return std::unexpected("invalid value: " + describe_value(v) + ", expected u32");
    }
};

template <>
struct Reader<double> {
    static std::expected<double, std::string> read(const json& v) {
        // Integers are accepted too; beyond 2^53 the conversion can round, as 9007199254740993
        // becomes 9007199254740992.
        if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
        return v.get<double>();
    }
};

template <>
struct Reader<json> {
    static std::expected<json, std::string> read(const json& v) { return v; }
};

template <class T>
struct Reader<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> read(const json& v) {
        // Null is taken before T is asked, so even an optional json reads null as none.
        if (v.is_null()) return std::optional<T>{};
        // Qualified because plain `read` would find this struct's own static member, which is not
        // a template.
        auto inner = zub::json::read<T>(v);
        if (!inner) return std::unexpected(inner.error());
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> read(const json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto one = zub::json::read<T>(item);
            if (!one) return std::unexpected(one.error());
            out.push_back(std::move(*one));
        }
        return out;
    }
};

// Lets RecordReader::required tell at compile time that an absent member may read as none.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

/// Writes an optional as its value or null.
template <class T>
json or_null(const std::optional<T>& v) {
    // Both arms are built as json so that the conditional has one type.
    return v ? json(*v) : json(nullptr);
}

}  // namespace zub::json

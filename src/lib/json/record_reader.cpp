/*
 * Checks a record's outer shape once, then finds its members by key or by position. The opening
 * functions choose the mode and record a fault when the shape is wrong; they still return a
 * reader, whose member reads then answer empty values until finish reports the fault. Members are
 * looked up in the caller's JSON through a pointer, so that value must outlive the reader and stay
 * unchanged while it is in use.
 */
#include "lib/json/record_reader.hpp"

namespace zub::json {

RecordReader RecordReader::object(const json& value, std::string_view name) {
    RecordReader reader(value, false);
    if (!value.is_object()) reader.fail(invalid_type(value, "struct " + std::string(name)));
    return reader;
}

// The length is checked before any member is read, as the framework does: a record given by
// position has every position, and no more.
RecordReader RecordReader::open(const json& value, std::string_view name, std::size_t fields) {
    // An array is the only value read by position; object() either accepts the rest or words the
    // fault.
    if (!value.is_array()) return object(value, name);
    RecordReader reader(value, true);
    if (value.size() < fields) {
        reader.fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(name) +
                    " with " + std::to_string(fields) + " elements");
    } else if (value.size() > fields) {
        reader.fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return reader;
}

RecordReader RecordReader::open(const json& value, std::string_view name, std::size_t min_fields,
                                std::size_t max_fields) {
    assert(min_fields <= max_fields);
    // Equal bounds go to the exact-length overload, so the fault does not read "with 7 to 7
    // elements".
    if (min_fields == max_fields) return open(value, name, max_fields);
    if (!value.is_array()) return object(value, name);
    RecordReader reader(value, true);
    // With bounds 2 and 4, an array of 3 passes and at() later answers null for position 3.
    if (value.size() < min_fields || value.size() > max_fields) {
        reader.fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(name) +
                    " with " + std::to_string(min_fields) + " to " + std::to_string(max_fields) + " elements");
    }
    return reader;
}

RecordReader RecordReader::tagged(const json& value, std::string_view name, std::string_view tag_key,
                                  std::span<const Variant> variants) {
    RecordReader reader(value, value.is_array());
    if (!value.is_object() && !value.is_array()) {
        reader.fail(invalid_type(value, "enum " + std::string(name)));
        return reader;
    }
    const json* tag = nullptr;
    if (value.is_array()) {
        // Must come before the tag is taken: indexing a const array past its end is undefined in
        // nlohmann.
        if (value.empty()) {
            reader.fail("invalid length 0, expected a tagged " + std::string(name));
            return reader;
        }
        tag = &value[0];
        // Shifts member positions past the tag, so that position 0 means value[1].
        reader.skip_ = 1;
    } else if (auto it = value.find(tag_key); it != value.end()) {
        tag = &*it;
    }
    // Only an object gets here without a tag, since an array's first element has been taken as
    // one.
    if (tag == nullptr) {
        reader.fail(reader.missing(tag_key));
        return reader;
    }
    if (!tag->is_string()) {
        reader.fail(invalid_type(*tag, "a string"));
        return reader;
    }
    const auto& name_of_tag = tag->get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        if (v.tag != name_of_tag) continue;
        reader.variant_ = i;
        // The tag is not counted: an array of the tag and two values has 2 fields. An object's
        // members are not counted at all, so its missing ones show up as they are read.
        std::size_t fields = value.is_array() ? value.size() - 1 : 0;
        if (value.is_array() && (fields < v.min_fields || fields > v.max_fields)) {
            reader.fail("invalid length " + std::to_string(fields) + ", expected tuple variant " + std::string(name) +
                        "::" + name_of_tag + " with " + std::to_string(v.min_fields) + " to " +
                        std::to_string(v.max_fields) + " elements");
        }
        return reader;
    }
    std::string accepted;
    for (const Variant& v : variants) {
        if (!accepted.empty()) accepted += ", ";
        accepted += "`" + std::string(v.tag) + "`";
    }
    reader.fail("unknown variant `" + name_of_tag + "`, expected one of " + accepted);
    return reader;
}

RecordReader RecordReader::map(const json& value) {
    RecordReader reader(value, false);
    if (!value.is_object()) reader.fail(invalid_type(value, "a map"));
    return reader;
}

bool RecordReader::flag(std::string_view key, bool absent, std::size_t index) {
    // After a fault the answer is false, even when `absent` is true.
    if (fault_) return false;
    const json* item = at(key, index);
    if (item == nullptr) return absent;
    return take(zub::json::read<bool>(*item));
}

const json* RecordReader::at(std::string_view key, std::size_t index) const {
    if (by_position_) {
        // by_key is the largest size_t, so adding a skip_ of 1 would wrap it to 0, the tag's own
        // place.
        assert(index != by_key && "a record read by position needs each member's position");
        index += skip_;
        // Past the end means absent, not an error: with the tag skipped, position 1 in an array of
        // 2 becomes 2 and gives null.
        return index < value_->size() ? &(*value_)[index] : nullptr;
    }
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

std::string RecordReader::missing(std::string_view key) const {
    return "missing field `" + std::string(key) + "`";
}

void RecordReader::fail(std::string fault) {
    // Later faults are dropped, so the caller learns of the first mismatch in reading order.
    if (!fault_) fault_ = std::move(fault);
}

}  // namespace zub::json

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

RecordReader RecordReader::map(const json& value) {
    RecordReader reader(value, false);
    if (!value.is_object()) reader.fail(invalid_type(value, "a map"));
    return reader;
}

bool RecordReader::flag(std::string_view key, bool absent, std::size_t index) {
    if (fault_) return false;
    const json* item = at(key, index);
    if (item == nullptr) return absent;
    return take(zub::json::read<bool>(*item));
}

const json* RecordReader::at(std::string_view key, std::size_t index) const {
    if (by_position_) {
        assert(index != by_key && "a record read by position needs each member's position");
        return index < value_->size() ? &(*value_)[index] : nullptr;
    }
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

std::string RecordReader::missing(std::string_view key) const {
    return "missing field `" + std::string(key) + "`";
}

void RecordReader::fail(std::string fault) {
    if (!fault_) fault_ = std::move(fault);
}

}  // namespace zub::json

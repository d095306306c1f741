#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace Common {

// The program's one JSON type: a tagged value with a compact writer and a strict reader
// (no escape processing, keys in byte order, nesting limit, integers kept apart from reals).
// A value is a plain tree; it is not thread-safe, copies are independent.
class JsonValue {
  public:
    using Key = std::string;
    using Array = std::vector<JsonValue>;
    using Bool = bool;
    using Integer = int64_t;
    using Nil = std::nullptr_t;
    using Object = std::map<Key, JsonValue>;
    using Real = double;
    using String = std::string;

    // The numeric values of the tags are part of the interface.
    enum Type { ARRAY = 0, BOOL = 1, INTEGER = 2, NIL = 3, OBJECT = 4, REAL = 5, STRING = 6 };

    JsonValue() = default;  // NIL
    JsonValue(const JsonValue& other) = default;
    JsonValue(JsonValue&& other) noexcept = default;
    // Only ARRAY, NIL, OBJECT and STRING (all empty) can be made from a bare tag.
    JsonValue(Type valueType);
    JsonValue(const Array& value);
    JsonValue(Array&& value);
    JsonValue(Bool value);
    JsonValue(Integer value);
    // Any other integer type is stored as a signed 64-bit INTEGER.
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, Integer>) JsonValue(T value)
        : JsonValue(static_cast<Integer>(value)) {}
    JsonValue(Nil value);
    JsonValue(const Object& value);
    JsonValue(Object&& value);
    JsonValue(Real value);
    JsonValue(const String& value);
    JsonValue(String&& value);
    // Without this a string literal would pick the bool constructor.
    JsonValue(const char* value);

    // Assignment is safe when `other` is part of this value (value = value["member"]).
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    JsonValue& operator=(const Array& value);
    JsonValue& operator=(Array&& value);
    JsonValue& operator=(Bool value);
    JsonValue& operator=(Integer value);
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, Integer>) JsonValue& operator=(T value) {
        return *this = static_cast<Integer>(value);
    }
    JsonValue& operator=(Nil value);
    JsonValue& operator=(const Object& value);
    JsonValue& operator=(Object&& value);
    JsonValue& operator=(Real value);
    JsonValue& operator=(const String& value);
    JsonValue& operator=(String&& value);
    JsonValue& operator=(const char* value);

    Type getType() const { return static_cast<Type>(payload.index()); }
    bool isArray() const { return getType() == ARRAY; }
    bool isBool() const { return getType() == BOOL; }
    bool isInteger() const { return getType() == INTEGER; }
    bool isNil() const { return getType() == NIL; }
    bool isObject() const { return getType() == OBJECT; }
    bool isReal() const { return getType() == REAL; }
    bool isString() const { return getType() == STRING; }
    // INTEGER or REAL: JSON itself has one number type, written with or without a fraction.
    bool isNumber() const { return isInteger() || isReal(); }

    // Typed access; a wrong type throws std::runtime_error. Only getNumber converts.
    Array& getArray();
    const Array& getArray() const;
    Bool getBool() const;
    Integer getInteger() const;
    Object& getObject();
    const Object& getObject() const;
    Real getReal() const;
    // The one accessor that converts: an INTEGER or a REAL, as a double (an integer beyond 2^53
    // is rounded), for a figure that a sender may write either way ("1" or "1.0").
    Real getNumber() const;
    String& getString();
    const String& getString() const;

    // ARRAY or OBJECT: number of elements or members.
    std::size_t size() const;

    // ARRAY: element access (past the end throws std::out_of_range) and appending.
    JsonValue& operator[](std::size_t index);
    const JsonValue& operator[](std::size_t index) const;
    JsonValue& pushBack(const JsonValue& value);
    JsonValue& pushBack(JsonValue&& value);

    // OBJECT: member access (a missing key throws std::out_of_range) and editing.
    JsonValue& operator[](const Key& key);
    const JsonValue& operator[](const Key& key) const;
    bool contains(const Key& key) const;
    JsonValue& set(const Key& key, const JsonValue& value);
    JsonValue& set(const Key& key, JsonValue&& value);
    std::size_t erase(const Key& key);

    // Compact JSON text of a value, and the reverse (one value from the start of the text;
    // anything after it is ignored).
    static std::string toString(const JsonValue& value);
    std::string toString() const { return toString(*this); }
    static JsonValue fromString(const std::string& text);

  private:
    // Alternative order matches the Type tags, so the index is the tag.
    std::variant<Array, Bool, Integer, std::monostate, Object, Real, String> payload{
        std::in_place_index<NIL>};
};

std::ostream& operator<<(std::ostream& out, const JsonValue& value);
// Reads one value; every parse error throws std::runtime_error.
std::istream& operator>>(std::istream& in, JsonValue& value);

}  // namespace Common

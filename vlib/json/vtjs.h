// vtjs: the JSON values, parser and writer that every file format and protocol of the program uses.
#pragma once

#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vtjs {

// clang-format off
// Base of every exception of the library; offset is where parsing stopped (-1 elsewhere).
struct exception : std::exception {
    int offset = -1;
};
struct invalid_type_cast : exception {};
struct invalid_index : exception {};
struct brace_expected : exception {};
struct colon_expected : exception {};
struct bracket_expected : exception {};
struct quote_expected : exception {};
struct string_expected : exception {};
struct boolean_expected : exception {};
struct keyword_expected : exception {};
struct invalid_number : exception {};
struct hex_character_expected : exception {};
struct invalid_unicode_character : exception {};
struct utf16_surrogate_expected : exception {};
struct invalid_utf8_string : exception {};
// Arrays and objects nested deeper than maxDepth: refused before the stack runs out.
struct nesting_too_deep : exception {};
// Something other than white space after the document's one value.
struct trailing_text : exception {};
// clang-format on

constexpr int maxDepth = 512;

class value;
class object;
class array;

using members = std::vector<std::pair<std::string, value>>;

// The integer types a number can be built from (bool and char are not numbers).
template <typename T>
concept IntegerNumber = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// One JSON value. Numbers keep their literal text; copies of objects and arrays share one payload.
class value
{
public:
    enum Type
    {
        Undefined = 0,
        String = 1,
        Number = 2,
        Object = 3,
        Array = 4,
        Boolean = 5,
        Null = 6
    };

    value() = default;
    value(std::nullptr_t);
    value(const std::string& s);
    value(std::string&& s);
    // Throws std::logic_error for a null pointer, as the standard string does.
    value(const char* s);
    value(bool b);
    // Text of "%f" (six decimals).
    value(double d);
    // Decimal text, "-" before negatives.
    template <IntegerNumber T> value(T n) : type(Number), text(std::to_string(n)) {}
    value(const std::vector<value>& elements);
    value(const members& list);
    value(std::shared_ptr<object> o);
    value(std::shared_ptr<array> a);
    value(const value&) = default;
    value(value&&) noexcept = default;
    value& operator=(value other) noexcept;

    // A number that takes the literal text over, unchecked (the parser's form).
    static value fromNumberText(std::string&& text);

    bool isUndefined() const { return type == Undefined; }
    bool isString() const { return type == String; }
    bool isNumber() const { return type == Number; }
    bool isObject() const { return type == Object; }
    bool isArray() const { return type == Array; }
    bool isBool() const { return type == Boolean; }
    bool isNull() const { return type == Null; }

    // The text of a string, number, boolean or null; invalid_type_cast otherwise.
    std::string& asString();
    const std::string& asString() const;
    std::string asStringCopy() const;
    // Null gives false; invalid_type_cast for anything but null and booleans.
    bool asBool() const;
    // Numbers only (invalid_type_cast otherwise); conversion errors of the standard functions pass on.
    int asInt() const;
    long asLong() const;
    unsigned long asULong() const;
    int64_t asInt64() const;
    uint64_t asUInt64() const;
    float asFloat() const;
    // Numbers and strings whose whole text is a whole number within int's range ("3333", "-2", "3e3",
    // "8.0"); none for a fraction, a number out of range or any other text or type.
    std::optional<int> wholeInt() const;
    // wholeInt of a number or string: invalid_type_cast for other types, invalid_number when it has none.
    int asIntLenient() const;
    double asDouble() const;

    // invalid_type_cast when the payload is of another type.
    object& asObject() const;
    array& asArray() const;
    // First member with the key: invalid_type_cast on a non-object, invalid_index when missing.
    value& operator[](const std::string& key) const;
    value& operator[](const char* key) const;
    // Element n: invalid_type_cast on a non-array, invalid_index when out of range.
    value& operator[](int index) const;
    value get(const std::string& key) const { return (*this)[key]; }
    value get(int index) const { return (*this)[index]; }
    std::vector<value> elements() const;
    members memberList() const;
    // True for an object with a member of that key; false for every other value.
    bool has(const std::string& key) const;
    // The member's text, or def when missing, not a scalar or this is no object; never throws.
    std::string getString(const std::string& key, const std::string& def) const;
    double getDouble(const std::string& key, double def) const;
    // The member's asIntLenient, or def when it is missing or has none.
    int getInt(const std::string& key, int def) const;

    // Tags and contents equal; undefined never equals anything.
    bool operator==(const value& other) const;
    bool operator!=(const value& other) const { return !(*this == other); }

    int type = Undefined;
    std::string text;
    std::shared_ptr<void> payload;
};

// An object's member list in insertion order; lookup finds the first member with a key.
class object : public members
{
public:
    using members::members;
    object() = default;
    explicit object(const members& list) : members(list) {}

    // invalid_index when no member has the key.
    value& at(const std::string& key);
    value at(const std::string& key) const;
    bool contains(const std::string& key) const;
    value* find(const std::string& key);
    void swap(object& other) noexcept { members::swap(other); }
    bool operator==(const object& other) const;
};

class array : public std::vector<value>
{
public:
    using std::vector<value>::vector;
    array() = default;
    explicit array(const std::vector<value>& elements) : std::vector<value>(elements) {}

    // invalid_index when n is not below the size.
    value& at(size_t n);
    value at(size_t n) const;
    void swap(array& other) noexcept { std::vector<value>::swap(other); }
    bool operator==(const array& other) const;
};

enum WriteFlags
{
    EscapeUnicode = 1
};

// The value of a JSON text; the empty text is an empty object, text after the value is ignored.
// Throws the parse exceptions with offset set to where parsing stopped.
value parse(const std::string& text);
// Reads the rest of the stream and parses it.
value parseStream(std::istream& stream);
// The value of a whole JSON document: as parse, but anything other than white space after the value
// throws trailing_text with offset at its first byte.
value parseDocument(const std::string& text);
// Whether parse succeeds.
bool isValid(const std::string& text);
// Compact JSON text of the value; throws invalid_utf8_string only in EscapeUnicode mode.
std::string stringify(const value& v, int flags = 0);
// The escaped bytes of a string, without quotes.
std::string escape(const std::string& text, int flags = 0);

} // namespace vtjs

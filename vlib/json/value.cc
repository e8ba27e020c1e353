/*
 * Holds each JSON value as a type tag plus text, or, for arrays and objects, a payload, and
 * converts it only when read. Scalars keep their text: numbers as parsed or printed with six
 * decimals, booleans as "true" or "false", and null as "null". The as readers parse that text or
 * throw invalid_type_cast on the wrong type, while the get readers take a key and return the
 * default instead. object and array are ordered sequences, read by index or by a linear scan for a
 * key.
 */
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "vlib/json/vtjs.h"

namespace vtjs {

value::value(std::nullptr_t) : type(Null), text("null") {}
value::value(const std::string& s) : type(String), text(s) {}
value::value(std::string&& s) : type(String), text(std::move(s)) {}
value::value(const char* s) : type(String), text(s) {}
value::value(bool b) : type(Boolean), text(b ? "true" : "false") {}

value::value(double d) : type(Number)
{
    char buf[400]; // "%f" of the largest double needs 309 digits before the point
    // The same correctly rounded digits as "%f", without printf's parsing and locale; printf keeps
    // the spelling of the non-finite values.
    if (!std::isfinite(d)) {
        snprintf(buf, sizeof buf, "%f", d);
        text = buf;
        return;
    }
    // Six decimals, fixed: 1.5 gives "1.500000" and 1e-7 gives "0.000000".
    const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6).ptr;
    text.assign(buf, end);
}

value::value(const std::vector<value>& elements) : type(Array), payload(std::make_shared<array>(elements)) {}
value::value(const members& list) : type(Object), payload(std::make_shared<object>(list)) {}
value::value(std::shared_ptr<object> o) : type(Object), payload(std::move(o)) {}
value::value(std::shared_ptr<array> a) : type(Array), payload(std::move(a)) {}

// Copy-and-swap: other arrives as a copy or a move, takes the old contents, and frees them on
// return.
value& value::operator=(value other) noexcept
{
    std::swap(type, other.type);
    text.swap(other.text);
    payload.swap(other.payload);
    return *this;
}

value value::fromNumberText(std::string&& text)
{
    value v;
    v.type = Number;
    v.text = std::move(text);
    return v;
}

static bool isScalar(int type)
{
    return type == value::String || type == value::Number || type == value::Boolean || type == value::Null;
}

std::string& value::asString()
{
    // Any scalar passes, so a number yields its text, such as "1.500000", and null yields "null".
    if (!isScalar(type))
        throw invalid_type_cast();
    return text;
}

const std::string& value::asString() const
{
    if (!isScalar(type))
        throw invalid_type_cast();
    return text;
}

std::string value::asStringCopy() const
{
    return asString();
}

bool value::asBool() const
{
    if (type == Null)
        return false;
    if (type != Boolean)
        throw invalid_type_cast();
    return text == "true";
}

// The text of a number, for the strict conversions.
static const std::string& numberText(const value& v)
{
    if (v.type != value::Number)
        throw invalid_type_cast();
    return v.text;
}

int value::asInt() const
{
    // std::stoi reads a leading prefix: "1.5" gives 1 and "2e3" gives 2. Empty or "-" text throws
    // std::invalid_argument, and a value too large throws std::out_of_range.
    return std::stoi(numberText(*this));
}

long value::asLong() const
{
    return std::stol(numberText(*this));
}

unsigned long value::asULong() const
{
    return std::stoul(numberText(*this));
}

int64_t value::asInt64() const
{
    return std::stoll(numberText(*this));
}

uint64_t value::asUInt64() const
{
    return std::stoull(numberText(*this));
}

float value::asFloat() const
{
    return std::stof(numberText(*this));
}

std::optional<int> value::wholeInt() const
{
    if (type != Number && type != String)
        return std::nullopt;
    const char* first = text.data();
    const char* last = first + text.size();
    long long n = 0;
    // A plain integer is taken directly. "3000000000" parses but lies outside int, so it gives
    // nullopt without trying the double path.
    auto [end, error] = std::from_chars(first, last, n);
    if (error == std::errc() && end == last)
        return n >= INT_MIN && n <= INT_MAX ? std::optional<int>(int(n)) : std::nullopt;
    double d = 0; // a decimal or exponent form of a whole number
    // Other forms go through double: "2e3" gives 2000 and "2.5" gives nullopt. " 42" also gives
    // nullopt, since from_chars takes no leading white space.
    auto [dEnd, dError] = std::from_chars(first, last, d);
    if (dError != std::errc() || dEnd != last || !std::isfinite(d) || d != std::trunc(d) || d < INT_MIN ||
        d > INT_MAX)
        return std::nullopt;
    return int(d);
}

int value::asIntLenient() const
{
    if (type != Number && type != String)
        throw invalid_type_cast();
    if (std::optional<int> n = wholeInt())
        return *n;
    throw invalid_number();
}

double value::asDouble() const
{
    if (type != Number && type != String)
        throw invalid_type_cast();
    try {
        // Any text that stod cannot read, or whose value is out of range (both logic_error), reads
        // as 0.0: "abc" and "1e999" both give 0.0.
        return std::stod(text);
    } catch (const std::logic_error&) {
        return 0.0;
    }
}

object& value::asObject() const
{
    if (type != Object || !payload)
        throw invalid_type_cast();
    // The tag alone decides the cast, so type and payload must be set together, as the
    // constructors do.
    return *static_cast<object*>(payload.get());
}

array& value::asArray() const
{
    if (type != Array || !payload)
        throw invalid_type_cast();
    return *static_cast<array*>(payload.get());
}

value& value::operator[](const std::string& key) const
{
    return asObject().at(key);
}

value& value::operator[](const char* key) const
{
    return asObject().at(std::string(key));
}

value& value::operator[](int index) const
{
    // A negative index wraps through unsigned: -1 becomes 4294967295, and at throws invalid_index.
    return asArray().at(size_t(unsigned(index)));
}

std::vector<value> value::elements() const
{
    return asArray();
}

members value::memberList() const
{
    return asObject();
}

bool value::has(const std::string& key) const
{
    // A non-object answers false here instead of throwing.
    return type == Object && payload && asObject().contains(key);
}

std::string value::getString(const std::string& key, const std::string& def) const
{
    if (!has(key))
        return def;
    const value& v = asObject().at(key);
    // A container member gives def; a number gives its text, and a null gives "null".
    return isScalar(v.type) ? v.text : def;
}

double value::getDouble(const std::string& key, double def) const
{
    try {
        // Only thrown errors give def. A string "abc" is read by asDouble as 0.0, not def.
        return has(key) ? asObject().at(key).asDouble() : def;
    } catch (const std::exception&) {
        return def;
    }
}

int value::getInt(const std::string& key, int def) const
{
    try {
        // "7" and "7.0" give 7; "2.5", a boolean or a container gives def.
        return has(key) ? asObject().at(key).asIntLenient() : def;
    } catch (const std::exception&) {
        return def;
    }
}

bool value::operator==(const value& other) const
{
    // Scalars compare by tag and text, so the numbers 1 and 1.0, or the number 1 and the string
    // "1", differ.
    if (type != other.type)
        return false;
    switch (type) {
    case String:
    case Number:
    case Boolean:
        return text == other.text;
    case Null:
        return true;
    case Object:
        return asObject() == other.asObject();
    case Array:
        return asArray() == other.asArray();
    default:
        return false;
    }
}

value* object::find(const std::string& key)
{
    // When keys repeat, the first member with the key wins.
    for (auto& member : *this)
        if (member.first == key)
            return &member.second;
    return nullptr;
}

value& object::at(const std::string& key)
{
    if (value* v = find(key))
        return *v;
    throw invalid_index();
}

value object::at(const std::string& key) const
{
    return const_cast<object*>(this)->at(key);
}

bool object::contains(const std::string& key) const
{
    return const_cast<object*>(this)->find(key) != nullptr;
}

bool object::operator==(const object& other) const
{
    // Order counts: objects with the same members in another order differ.
    if (size() != other.size())
        return false;
    for (size_t i = 0; i < size(); ++i)
        if ((*this)[i].first != other[i].first || !((*this)[i].second == other[i].second))
            return false;
    return true;
}

value& array::at(size_t n)
{
    if (n >= size())
        throw invalid_index();
    return (*this)[n];
}

value array::at(size_t n) const
{
    return const_cast<array*>(this)->at(n);
}

bool array::operator==(const array& other) const
{
    if (size() != other.size())
        return false;
    for (size_t i = 0; i < size(); ++i)
        if (!((*this)[i] == other[i]))
            return false;
    return true;
}

} // namespace vtjs

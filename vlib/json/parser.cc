// The JSON parser: one recursive descent over a shared cursor, building each payload once.
#include <iterator>

#include "vlib/json/vtjs.h"

namespace vtjs {

// start stays at the first byte so that an error's offset can be taken as pos minus start. end is
// one past the last byte, and depth counts the arrays and objects open at pos.
struct Cursor
{
    const char* start;
    const char* pos;
    const char* end;
    int depth = 0;
};

// Declared ahead because arrays and objects call it for their elements, and it calls them in turn.
static value parseValue(Cursor& c);

static inline bool isSpace(char ch)
{
    // Space plus the bytes 0x09 to 0x0D, so vertical tab and form feed count as white space along
    // with tab, line feed and carriage return.
    return ch == ' ' || (ch >= 0x09 && ch <= 0x0D);
}

static inline void skipSpace(Cursor& c)
{
    while (c.pos < c.end && isSpace(*c.pos))
        ++c.pos;
}

static inline bool isDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

// Keeps a nesting level for the life of one array or object.
struct DepthGuard
{
    explicit DepthGuard(Cursor& cursor) : c(cursor)
    {
        // The count rises before the check. When the check throws, the destructor does not run,
        // but the exception ends the whole parse and the cursor with it.
        if (++c.depth > maxDepth)
            throw nesting_too_deep();
    }
    ~DepthGuard() { --c.depth; }
    Cursor& c;
};

template <typename Error> static void expectWord(Cursor& c, const char* word)
{
    // Each matching byte moves the cursor, so the error's offset points at the first byte that
    // differs: "trux" stops at the x.
    for (; *word; ++word, ++c.pos)
        if (c.pos == c.end || *c.pos != *word)
            throw Error();
}

static value parseTrue(Cursor& c)
{
    expectWord<boolean_expected>(c, "true");
    return value(true);
}

static value parseFalse(Cursor& c)
{
    expectWord<boolean_expected>(c, "false");
    return value(false);
}

static value parseNull(Cursor& c)
{
    expectWord<keyword_expected>(c, "null");
    return value(nullptr);
}

static void skipDigits(Cursor& c)
{
    while (c.pos < c.end && isDigit(*c.pos))
        ++c.pos;
}

// At least one digit, then any digits; invalid_number otherwise.
static void expectDigits(Cursor& c)
{
    if (c.pos == c.end || !isDigit(*c.pos))
        throw invalid_number();
    skipDigits(c);
}

static value parseNumber(Cursor& c)
{
    const char* begin = c.pos;
    // A minus as the text's last byte yields a Number whose text is "-", not an error. A minus
    // followed by a non-digit throws invalid_number below.
    if (*c.pos == '-' && ++c.pos == c.end)
        return value::fromNumberText("-");
    // A leading zero takes that digit alone. In "012" the number is "0", and the "12" is left for
    // the caller, which rejects it as trailing text or a missing comma.
    if (c.pos < c.end && *c.pos == '0')
        ++c.pos;
    else if (c.pos < c.end && *c.pos >= '1' && *c.pos <= '9')
        skipDigits(c);
    else
        throw invalid_number();
    if (c.pos < c.end && *c.pos == '.') {
        ++c.pos;
        // A point needs a digit after it: "1." and "1.e5" throw invalid_number.
        expectDigits(c);
    }
    if (c.pos < c.end && (*c.pos == 'e' || *c.pos == 'E')) {
        ++c.pos;
        if (c.pos < c.end && (*c.pos == '+' || *c.pos == '-'))
            ++c.pos;
        expectDigits(c);
    }
    // The number keeps its exact source text and is converted only when read, so "1.0" and "1"
    // stay different.
    return value::fromNumberText(std::string(begin, c.pos));
}

static int hexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The four hex digits of a Unicode escape, the cursor just past "\u".
static unsigned readHex4(Cursor& c)
{
    unsigned v = 0;
    for (int i = 0; i < 4; ++i, ++c.pos) {
        if (c.pos == c.end) {
            if (i < 3)
                throw hex_character_expected();
            throw invalid_unicode_character();
        }
        int d = hexDigit(*c.pos);
        if (d < 0)
            throw invalid_unicode_character();
        v = v << 4 | unsigned(d);
    }
    return v;
}

// Appends a code point (or a surrogate pair) as UTF-8.
static void appendUtf8(unsigned cp, unsigned low, std::string& out)
{
    // A pair combines into one code point: D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, which is written as four bytes below.
    if (low)
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

static void parseUnicodeEscape(Cursor& c, std::string& out)
{
    unsigned high = readHex4(c);
    // A low surrogate may only follow a high one; on its own it is rejected.
    if (high >= 0xDC00 && high <= 0xDFFF)
        throw invalid_unicode_character();
    if (high < 0xD800 || high > 0xDBFF)
        return appendUtf8(high, 0, out);
    if (c.end - c.pos < 2 || c.pos[0] != '\\' || c.pos[1] != 'u')
        throw utf16_surrogate_expected();
    c.pos += 2;
    unsigned low = readHex4(c);
    if (low < 0xDC00 || low > 0xDFFF)
        throw invalid_unicode_character();
    appendUtf8(high, low, out);
}

static void parseEscape(Cursor& c, std::string& out)
{
    char ch = *c.pos++;
    switch (ch) {
    case '"':
    case '/':
        out += ch;
        break;
    case 'b':
        out += '\b';
        break;
    case 'f':
        out += '\f';
        break;
    case 'n':
        out += '\n';
        break;
    case 'r':
        out += '\r';
        break;
    case 't':
        out += '\t';
        break;
    case 'u':
        parseUnicodeEscape(c, out);
        break;
    // A doubled backslash has no case of its own. It comes out here as one backslash, which is its
    // right value.
    default:
        out += '\\'; // an unknown escape keeps the backslash and loses the byte after it
        break;
    }
}

static std::string parseString(Cursor& c)
{
    skipSpace(c);
    if (c.pos == c.end || *c.pos != '"')
        throw string_expected();
    ++c.pos;
    std::string out;
    for (;;) {
        const char* run = c.pos;
        // A raw line feed ends the string with quote_expected; other control bytes are copied as
        // they are.
        while (c.pos < c.end && *c.pos != '"' && *c.pos != '\\' && *c.pos != '\n')
            ++c.pos;
        out.append(run, c.pos);
        if (c.pos == c.end || *c.pos == '\n')
            throw quote_expected();
        if (*c.pos++ == '"')
            return out;
        if (c.pos == c.end)
            throw quote_expected();
        parseEscape(c, out);
    }
}

// Skips white space and takes one of the two bytes that may follow an element; Error otherwise.
template <typename Error> static bool closes(Cursor& c, char close)
{
    skipSpace(c);
    if (c.pos == c.end || (*c.pos != ',' && *c.pos != close))
        throw Error();
    // Returns true at the closing byte and false at a comma, so the caller reads another element.
    // "[1,]" then fails in parseNumber with invalid_number.
    return *c.pos++ == close;
}

static value parseArray(Cursor& c)
{
    DepthGuard guard(c);
    skipSpace(c);
    if (c.pos == c.end || *c.pos != '[')
        throw bracket_expected();
    ++c.pos;
    auto elements = std::make_shared<array>();
    skipSpace(c);
    // The empty case is taken here because the loop below always parses a first element, and a "]"
    // there would reach parseNumber.
    if (c.pos < c.end && *c.pos == ']') {
        ++c.pos;
        return value(std::move(elements));
    }
    do
        elements->push_back(parseValue(c));
    while (!closes<bracket_expected>(c, ']'));
    return value(std::move(elements));
}

static void parseMember(Cursor& c, object& into)
{
    std::string key = parseString(c);
    skipSpace(c);
    if (c.pos == c.end || *c.pos != ':')
        throw colon_expected();
    ++c.pos;
    // Members are appended in order. A repeated key is kept as a second member, and lookups find
    // the first.
    into.emplace_back(std::move(key), parseValue(c));
}

static value parseObject(Cursor& c)
{
    DepthGuard guard(c);
    skipSpace(c);
    if (c.pos == c.end || *c.pos != '{')
        throw brace_expected();
    ++c.pos;
    auto fields = std::make_shared<object>();
    skipSpace(c);
    if (c.pos < c.end && *c.pos == '}') {
        ++c.pos;
        return value(std::move(fields));
    }
    do
        parseMember(c, *fields);
    while (!closes<brace_expected>(c, '}'));
    return value(std::move(fields));
}

static value parseValue(Cursor& c)
{
    skipSpace(c);
    // Text that ends where a value should start gives a Number with empty text. Inside an array or
    // object, the next closes check then throws at the end.
    if (c.pos == c.end)
        return value::fromNumberText(std::string());
    switch (*c.pos) {
    case '"':
        return value(parseString(c));
    case '[':
        return parseArray(c);
    case '{':
        return parseObject(c);
    case 't':
        return parseTrue(c);
    case 'f':
        return parseFalse(c);
    case 'n':
        return parseNull(c);
    default:
        return parseNumber(c);
    }
}

// The value at the start of text; with whole, text after it other than white space throws trailing_text.
static value parseText(const std::string& text, bool whole)
{
    // Empty text reads as an empty object, not an error.
    if (text.empty())
        return value(std::make_shared<object>());
    Cursor c{text.data(), text.data(), text.data() + text.size()};
    try {
        value v = parseValue(c);
        skipSpace(c);
        if (whole && c.pos != c.end)
            throw trailing_text();
        return v;
    } catch (exception& e) {
        // Each parse error records how many bytes were consumed before it was thrown.
        e.offset = int(c.pos - c.start);
        throw;
    }
}

value parse(const std::string& text)
{
    // Stops after the first value: "1 2" reads as 1.
    return parseText(text, false);
}

value parseDocument(const std::string& text)
{
    return parseText(text, true);
}

value parseStream(std::istream& stream)
{
    std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    return parse(text);
}

bool isValid(const std::string& text)
{
    // Uses parse, so text after the first value does not make the input invalid.
    try {
        parse(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace vtjs

/*
 * Reads JSON text from a stream into a JsonValue and writes one back as compact text; JsonValue
 * keeps a typed payload behind accessors that throw std::runtime_error on a wrong type. Reading
 * starts at readValue, which picks a reader by the first non-space character and recurses through
 * readArray and readObject. DepthGuard counts the open values in a slot kept by the stream itself.
 * Numbers without a decimal point become Integer and all others Real. Strings keep their escapes
 * as written, and the writer puts stored strings back between quotation marks unchanged, so an
 * escape that was read in is written out as it came.
 */
#include "common/json_value.h"

#include <iomanip>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Common {

namespace {

// At most this many values may be open at once while reading.
constexpr long kMaxNestingDepth = 64;

// Digits after the decimal point before trailing zeros are trimmed.
constexpr int kRealPrecision = 11;

// Every parse and type error raised here leaves as std::runtime_error with a fixed message; no
// message quotes the input.
[[noreturn]] void fail(const char* message) {
    throw std::runtime_error(message);
}

// The nesting counter lives in the stream itself, so nested reads of one stream share it.
int depthSlot() {
    // xalloc runs only once, on first use, so every stream and every read share one slot index; a
    // fresh stream's slot starts at 0.
    static const int slot = std::ios_base::xalloc();
    return slot;
}

using Traits = std::istream::traits_type;

bool isJsonSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// Peeks without touching the stream once it has reached its end: a second peek at the end
// would put the stream into the failed state although the value read was complete.
int peekChar(std::istream& in) {
    return in.eof() ? Traits::eof() : in.peek();
}

// Returns the next character that is not white space, consumed.
char nextSignificant(std::istream& in) {
    // Reaching the end while looking for a token is always an error: every caller still needs a
    // character here.
    for (;;) {
        int c = in.get();
        if (c == Traits::eof()) {
            fail("Unable to parse: unexpected end of stream");
        }
        if (!isJsonSpace(c)) {
            return static_cast<char>(c);
        }
    }
}

// Reads a string body; the opening quotation mark is already consumed. Escapes are kept as
// written: a backslash and the byte after it are both stored.
std::string readStringBody(std::istream& in) {
    std::string text;
    for (;;) {
        int c = in.get();
        if (c == Traits::eof()) {
            fail("Unable to parse: unexpected end of stream");
        }
        if (c == '"') {
            return text;
        }
        text.push_back(static_cast<char>(c));
        // The backslash and its byte are stored together, so an escaped quotation mark does not
        // end the string: the input a\"b is kept as those four characters and reading goes on.
        if (c == '\\') {
            int escaped = in.get();
            if (escaped == Traits::eof()) {
                fail("Unable to parse: unexpected end of stream");
            }
            text.push_back(static_cast<char>(escaped));
        }
    }
}

void expectLiteralRest(std::istream& in, const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
        int c = in.get();
        // The expected byte is widened through unsigned char to compare with get()'s non-negative
        // result; the end of stream never matches, so "tru" at the end fails.
        if (c != static_cast<unsigned char>(*p)) {
            fail("Unable to parse");
        }
    }
}

template <typename T>
T convertNumber(const std::string& text) {
    std::istringstream stream(text);
    // The classic locale fixes '.' as the decimal point whatever the global locale is, as
    // formatReal does when writing.
    stream.imbue(std::locale::classic());
    T result{};
    // A failed conversion is deliberately not reported: the value is used as extraction left it.
    stream >> result;
    return result;
}

// Collects digits and points, then picks the type by the count of points: "42" becomes Integer 42,
// "12.50" Real 12.5, and "1.2.3" fails. The exponent is looked for only after a number with one
// point: "2.5e-3" reads as Real 0.0025.
void readNumber(std::istream& in, char first, JsonValue& target) {
    std::string text(1, first);
    int points = 0;
    for (;;) {
        int c = peekChar(in);
        if (!isDigit(c) && c != '.') {
            break;
        }
        if (c == '.') {
            ++points;
        }
        text.push_back(static_cast<char>(in.get()));
    }

    if (points == 0) {
        // A leading zero is refused only when more digits follow: "0" reads, while "007", "-0" and
        // "-05" fail.
        bool leadingZero = text.size() > 1 && text[0] == '0';
        bool negativeZero = text.size() > 1 && text[0] == '-' && text[1] == '0';
        if (leadingZero || negativeZero) {
            fail("Unable to parse");
        }
        target = convertNumber<JsonValue::Integer>(text);
        return;
    }
    if (points > 1) {
        fail("Unable to parse");
    }

    if (peekChar(in) == 'e') {
        text.push_back(static_cast<char>(in.get()));
        int sign = peekChar(in);
        if (sign == '+' || sign == '-') {
            text.push_back(static_cast<char>(in.get()));
        }
        // At least one digit must follow the e and its sign: "1.5e" and "1.5e+" both fail.
        if (!isDigit(peekChar(in))) {
            fail("Unable to parse");
        }
        while (isDigit(peekChar(in))) {
            text.push_back(static_cast<char>(in.get()));
        }
    }
    target = convertNumber<JsonValue::Real>(text);
}

void readValue(std::istream& in, JsonValue& target);

void readArray(std::istream& in, JsonValue& target) {
    // The target becomes an array before any element is read, so a failure part-way leaves it a
    // partly filled array.
    target = JsonValue::Array();
    char c = nextSignificant(in);
    if (c == ']') {
        return;
    }
    // nextSignificant consumed the element's first character; putting it back lets readValue
    // dispatch on it.
    in.putback(c);
    JsonValue::Array& elements = target.getArray();
    for (;;) {
        elements.emplace_back();
        readValue(in, elements.back());
        c = nextSignificant(in);
        if (c == ']') {
            return;
        }
        // Anything but ',' or ']' after an element fails here; a trailing comma, as in [1,], fails
        // one step later, in readValue on the ']'.
        if (c != ',') {
            fail("Unable to parse");
        }
    }
}

void readObject(std::istream& in, JsonValue& target) {
    char c = nextSignificant(in);
    if (c == '}') {
        target = JsonValue::Object();
        return;
    }
    if (c != '"') {
        fail("Unable to parse");
    }
    // Members are built in a local object and moved into target only after the closing brace, so a
    // failed read leaves target untouched at this level.
    JsonValue::Object members;
    for (;;) {
        std::string key = readStringBody(in);
        if (nextSignificant(in) != ':') {
            fail("Unable to parse");
        }
        // A repeated key reads into the entry already there, so the last value wins: {"a":1,"a":2}
        // gives a = 2.
        readValue(in, members[key]);
        c = nextSignificant(in);
        if (c == '}') {
            break;
        }
        // After a comma only a key may follow, so {"a":1,} fails here.
        if (c != ',' || nextSignificant(in) != '"') {
            fail("Unable to parse");
        }
    }
    target = std::move(members);
}

// Counts one open value for the life of a read, also when the read fails.
class DepthGuard {
  public:
    // The limit is checked before counting, so 64 nested values read and the 65th throws; a
    // throwing constructor leaves no object and runs no destructor, so the count stays balanced.
    explicit DepthGuard(std::istream& in) : depth(in.iword(depthSlot())) {
        if (depth >= kMaxNestingDepth) {
            fail("JSON nesting too deep");
        }
        ++depth;
    }
    // Because the count lives in the stream, a stream read again after a failed read starts again
    // from its outer depth.
    ~DepthGuard() { --depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

  private:
    long& depth;
};

void readValue(std::istream& in, JsonValue& target) {
    DepthGuard guard(in);
    char c = nextSignificant(in);
    if (c == '"') {
        target = readStringBody(in);
    } else if (c == '-' || isDigit(c)) {
        readNumber(in, c, target);
    } else if (c == '[') {
        readArray(in, target);
    } else if (c == '{') {
        readObject(in, target);
    } else if (c == 't') {
        expectLiteralRest(in, "rue");
        target = true;
    } else if (c == 'f') {
        expectLiteralRest(in, "alse");
        target = false;
    } else if (c == 'n') {
        expectLiteralRest(in, "ull");
        target = nullptr;
    } else {
        fail("Unable to parse");
    }
}

// Fixed notation with 11 decimals, then trailing zeros are dropped while one digit after the point
// is kept: 2.5 gives "2.5", 3 gives "3.0" and 1e-12 gives "0.0". For finite values a point is
// always written, so the text reads back as a Real, never as an Integer.
std::string formatReal(double value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << std::fixed << std::setprecision(kRealPrecision) << value;
    std::string text = stream.str();
    while (text.size() >= 2 && text.back() == '0' && text[text.size() - 2] != '.') {
        text.pop_back();
    }
    return text;
}

void writeValue(std::ostream& out, const JsonValue& value) {
    switch (value.getType()) {
        case JsonValue::NIL:
            out << "null";
            break;
        case JsonValue::BOOL:
            out << (value.getBool() ? "true" : "false");
            break;
        case JsonValue::INTEGER:
            out << std::to_string(value.getInteger());
            break;
        case JsonValue::REAL:
            out << formatReal(value.getReal());
            break;
        case JsonValue::STRING:
            out << '"' << value.getString() << '"';
            break;
        case JsonValue::ARRAY: {
            out << '[';
            bool first = true;
            // Output is compact, with no spaces: an array holding 1, 2.5 and "x" is written
            // [1,2.5,"x"].
            for (const JsonValue& element : value.getArray()) {
                if (!first) {
                    out << ',';
                }
                first = false;
                writeValue(out, element);
            }
            out << ']';
            break;
        }
        case JsonValue::OBJECT: {
            out << '{';
            bool first = true;
            for (const auto& [key, member] : value.getObject()) {
                if (!first) {
                    out << ',';
                }
                first = false;
                out << '"' << key << "\":";
                writeValue(out, member);
            }
            out << '}';
            break;
        }
    }
}

}  // namespace

// Only ARRAY, NIL, OBJECT and STRING can be built from the type alone, as empty values; BOOL,
// INTEGER and REAL throw.
JsonValue::JsonValue(Type valueType) {
    switch (valueType) {
        case ARRAY:
            payload.emplace<ARRAY>();
            break;
        case NIL:
            payload.emplace<NIL>();
            break;
        case OBJECT:
            payload.emplace<OBJECT>();
            break;
        case STRING:
            payload.emplace<STRING>();
            break;
        default:
            fail("Invalid JsonValue type for constructor");
    }
}

JsonValue::JsonValue(const Array& value) : payload(std::in_place_index<ARRAY>, value) {}
JsonValue::JsonValue(Array&& value) : payload(std::in_place_index<ARRAY>, std::move(value)) {}
JsonValue::JsonValue(Bool value) : payload(std::in_place_index<BOOL>, value) {}
JsonValue::JsonValue(Integer value) : payload(std::in_place_index<INTEGER>, value) {}
JsonValue::JsonValue(Nil) : payload(std::in_place_index<NIL>) {}
JsonValue::JsonValue(const Object& value) : payload(std::in_place_index<OBJECT>, value) {}
JsonValue::JsonValue(Object&& value) : payload(std::in_place_index<OBJECT>, std::move(value)) {}
JsonValue::JsonValue(Real value) : payload(std::in_place_index<REAL>, value) {}
JsonValue::JsonValue(const String& value) : payload(std::in_place_index<STRING>, value) {}
JsonValue::JsonValue(String&& value) : payload(std::in_place_index<STRING>, std::move(value)) {}
JsonValue::JsonValue(const char* value) : payload(std::in_place_index<STRING>, value) {}

// The new payload is taken by value, so it is complete and independent before the old payload
// (which may own the source) is touched. Same-type assignment then goes through the payload's
// own assignment; a different type replaces the payload.
template <std::size_t Index, typename Payload, typename T>
static void assignPayload(Payload& payload, T value) {
    if (payload.index() == Index) {
        std::get<Index>(payload) = std::move(value);
    } else {
        payload.template emplace<Index>(std::move(value));
    }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        // The copy is complete before the payload is replaced, so `v = v[0]` works even though the
        // array that owns the element is destroyed; a failing copy leaves this value unchanged.
        auto copy = other.payload;
        payload = std::move(copy);
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        // Moving out first detaches `other` before this payload is replaced, which matters when
        // `other` lives inside this value, as in v = std::move(v[0]).
        auto taken = std::move(other.payload);
        payload = std::move(taken);
    }
    return *this;
}

JsonValue& JsonValue::operator=(const Array& value) {
    assignPayload<ARRAY>(payload, value);
    return *this;
}
JsonValue& JsonValue::operator=(Array&& value) {
    assignPayload<ARRAY>(payload, std::move(value));
    return *this;
}
JsonValue& JsonValue::operator=(Bool value) {
    assignPayload<BOOL>(payload, value);
    return *this;
}
JsonValue& JsonValue::operator=(Integer value) {
    assignPayload<INTEGER>(payload, value);
    return *this;
}
JsonValue& JsonValue::operator=(Nil) {
    // Nil carries no data, so the payload is emplaced directly without assignPayload's temporary.
    payload.emplace<NIL>();
    return *this;
}
JsonValue& JsonValue::operator=(const Object& value) {
    assignPayload<OBJECT>(payload, value);
    return *this;
}
JsonValue& JsonValue::operator=(Object&& value) {
    assignPayload<OBJECT>(payload, std::move(value));
    return *this;
}
JsonValue& JsonValue::operator=(Real value) {
    assignPayload<REAL>(payload, value);
    return *this;
}
JsonValue& JsonValue::operator=(const String& value) {
    assignPayload<STRING>(payload, value);
    return *this;
}
JsonValue& JsonValue::operator=(String&& value) {
    assignPayload<STRING>(payload, std::move(value));
    return *this;
}
JsonValue& JsonValue::operator=(const char* value) {
    assignPayload<STRING>(payload, String(value));
    return *this;
}

// Each getter checks the type first and throws std::runtime_error naming the expected type,
// instead of letting std::get throw its own exception.
JsonValue::Array& JsonValue::getArray() {
    if (!isArray()) {
        fail("JsonValue type is not ARRAY");
    }
    return std::get<ARRAY>(payload);
}

const JsonValue::Array& JsonValue::getArray() const {
    if (!isArray()) {
        fail("JsonValue type is not ARRAY");
    }
    return std::get<ARRAY>(payload);
}

JsonValue::Bool JsonValue::getBool() const {
    if (!isBool()) {
        fail("JsonValue type is not BOOL");
    }
    return std::get<BOOL>(payload);
}

JsonValue::Integer JsonValue::getInteger() const {
    if (!isInteger()) {
        fail("JsonValue type is not INTEGER");
    }
    return std::get<INTEGER>(payload);
}

JsonValue::Object& JsonValue::getObject() {
    if (!isObject()) {
        fail("JsonValue type is not OBJECT");
    }
    return std::get<OBJECT>(payload);
}

const JsonValue::Object& JsonValue::getObject() const {
    if (!isObject()) {
        fail("JsonValue type is not OBJECT");
    }
    return std::get<OBJECT>(payload);
}

JsonValue::Real JsonValue::getReal() const {
    if (!isReal()) {
        fail("JsonValue type is not REAL");
    }
    return std::get<REAL>(payload);
}

// Accepts both number types: an Integer is converted, so 3 gives 3.0; strings and every other type
// throw.
JsonValue::Real JsonValue::getNumber() const {
    if (isInteger()) {
        return static_cast<Real>(std::get<INTEGER>(payload));
    }
    if (!isReal()) {
        fail("JsonValue type is not INTEGER or REAL");
    }
    return std::get<REAL>(payload);
}

JsonValue::String& JsonValue::getString() {
    if (!isString()) {
        fail("JsonValue type is not STRING");
    }
    return std::get<STRING>(payload);
}

const JsonValue::String& JsonValue::getString() const {
    if (!isString()) {
        fail("JsonValue type is not STRING");
    }
    return std::get<STRING>(payload);
}

std::size_t JsonValue::size() const {
    if (isArray()) {
        return std::get<ARRAY>(payload).size();
    }
    if (isObject()) {
        return std::get<OBJECT>(payload).size();
    }
    fail("JsonValue type is not ARRAY or OBJECT");
}

JsonValue& JsonValue::operator[](std::size_t index) {
    // Goes through the array's at(), so it reaches existing elements only and never grows the
    // array; pushBack adds one.
    return getArray().at(index);
}

const JsonValue& JsonValue::operator[](std::size_t index) const {
    return getArray().at(index);
}

JsonValue& JsonValue::pushBack(const JsonValue& value) {
    return getArray().emplace_back(value);
}

JsonValue& JsonValue::pushBack(JsonValue&& value) {
    return getArray().emplace_back(std::move(value));
}

JsonValue& JsonValue::operator[](const Key& key) {
    // Goes through at(), so it reads existing keys only and never adds one; set adds or replaces a
    // member.
    return getObject().at(key);
}

const JsonValue& JsonValue::operator[](const Key& key) const {
    return getObject().at(key);
}

bool JsonValue::contains(const Key& key) const {
    return getObject().count(key) != 0;
}

JsonValue& JsonValue::set(const Key& key, const JsonValue& value) {
    getObject().insert_or_assign(key, value);
    return *this;
}

JsonValue& JsonValue::set(const Key& key, JsonValue&& value) {
    getObject().insert_or_assign(key, std::move(value));
    return *this;
}

std::size_t JsonValue::erase(const Key& key) {
    return getObject().erase(key);
}

std::string JsonValue::toString(const JsonValue& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// The stream is new, so its depth slot starts at 0; parse errors throw from inside the read, and
// the fail-state check is a further guard.
JsonValue JsonValue::fromString(const std::string& text) {
    JsonValue value;
    std::istringstream stream(text);
    stream >> value;
    if (stream.fail()) {
        fail("Unable to parse JsonValue");
    }
    return value;
}

std::ostream& operator<<(std::ostream& out, const JsonValue& value) {
    writeValue(out, value);
    return out;
}

std::istream& operator>>(std::istream& in, JsonValue& value) {
    // Reads one value and leaves whatever follows it in the stream, so values can be read one
    // after another from the same stream.
    readValue(in, value);
    return in;
}

}  // namespace Common

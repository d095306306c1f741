/*
 * Tests JsonValue, a JSON value type read by fromString or operator>> and written by toString or
 * operator<<. The writer prints reals in a fixed format, keeps output compact, sorts keys by bytes
 * and copies strings without escaping. The reader has its own number grammar and exact error
 * messages. Nesting is limited to 64 open values, counted per stream and reset after each read.
 * Typed accessors throw messages naming the expected type. Copies are deep, and assigning from a
 * value's own member must not read freed storage.
 */
#include "common/json_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/error_text.h"

namespace {

using Common::JsonValue;
using TestSupport::errorText;

// nested(3, "1") gives "[[[1]]]": depth opening brackets, the inner text, then depth closing
// brackets.
std::string nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonValueWriter, RealFormsTrimTrailingZerosButKeepOneDecimal) {
    struct Case {
        double value;
        const char* text;
    };
    // Reals behave as if written with eleven fixed decimals, with trailing zeros then trimmed but
    // one kept. So 2.0 gives "2.0", and 1e-12 rounds to zero while -1e-12 keeps its sign. Large
    // values show all their integer digits.
    const Case cases[] = {
        {1.5, "1.5"},
        {2.0, "2.0"},
        {0.25, "0.25"},
        {1e-12, "0.0"},
        {3.14159265358979, "3.14159265359"},
        {0.0, "0.0"},
        {-1.5, "-1.5"},
        {1000.0, "1000.0"},
        {123456789.123, "123456789.12299999595"},  // fixed digits, not shortest form
        {0.123456789016, "0.12345678902"},         // rounds at the 11th decimal
        {-1e-12, "-0.0"},
        {1e20, "100000000000000000000.0"},
        {10.0, "10.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonValue::toString(JsonValue(c.value)), c.text) << c.value;
    }
}

TEST(JsonValueWriter, ScalarsAndContainersAreCompact) {
    struct Case {
        JsonValue value;
        const char* text;
    };
    // "b" is set before "a", so the expected text shows that output follows key order, not
    // insertion order.
    JsonValue object(JsonValue::OBJECT);
    object.set("b", JsonValue(2));
    JsonValue list(JsonValue::ARRAY);
    list.pushBack(JsonValue(true));
    list.pushBack(JsonValue());
    object.set("a", list);
    const Case cases[] = {
        {JsonValue(), "null"},
        {JsonValue(true), "true"},
        {JsonValue(false), "false"},
        {JsonValue(0), "0"},
        {JsonValue(int64_t{-42}), "-42"},
        {JsonValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {JsonValue(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {JsonValue(""), "\"\""},
        {JsonValue(JsonValue::ARRAY), "[]"},
        {JsonValue(JsonValue::OBJECT), "{}"},
        {object, "{\"a\":[true,null],\"b\":2}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.toString(), c.text);
    }
}

TEST(JsonValueWriter, StringsAndKeysAreWrittenUnescaped) {
    // The explicit length 8 keeps the embedded NUL. The quote, backslash, newline and NUL all
    // appear raw in the output.
    std::string raw("a\"b\\c\n\0d", 8);
    JsonValue object(JsonValue::OBJECT);
    object.set(raw, JsonValue(raw));
    EXPECT_EQ(object.toString(), "{\"" + raw + "\":\"" + raw + "\"}");
}

TEST(JsonValueWriter, KeysAreInByteOrderWithPrefixesFirst) {
    JsonValue object(JsonValue::OBJECT);
    // The keys sort by byte value: "B" before "_" before the lower-case keys. "a" comes before
    // "aa" because a prefix sorts first. The key starting with byte 0xC3 comes last, since that
    // byte is above every ASCII one.
    for (const char* key : {"b", "ab", "a", "B", "\xc3\xa9", "_", "aa"}) {
        object.set(key, JsonValue(1));
    }
    EXPECT_EQ(object.toString(),
              "{\"B\":1,\"_\":1,\"a\":1,\"aa\":1,\"ab\":1,\"b\":1,\"\xc3\xa9\":1}");
    EXPECT_EQ(JsonValue::fromString("{\"b\":1,\"a\":2}").toString(), "{\"a\":2,\"b\":1}");
}

TEST(JsonValueWriter, StreamOperatorLeavesCallerFormattingAlone) {
    std::ostringstream out;
    // hex and showpos would turn 255 into "+ff". The expected "[255,2.5]" shows the operator
    // writes without the stream's flags.
    out << std::hex << std::showpos;
    JsonValue list(JsonValue::ARRAY);
    list.pushBack(JsonValue(255));
    list.pushBack(JsonValue(2.5));
    out << list;
    EXPECT_EQ(out.str(), "[255,2.5]");
}

TEST(JsonValueReader, NumberRules) {
    struct Case {
        const char* text;
        JsonValue::Type type;
        int64_t integer;
        double real;
    };
    // An integer ends at the first character that cannot continue it, and the rest stays unread:
    // "1e3" gives 1 and "12 34" gives 12. A real needs a "." and may take a lower-case e exponent,
    // so "1.5E3" stops at "E" and gives 1.5. The leading-zero rule applies only to integers.
    const Case cases[] = {
        {"0", JsonValue::INTEGER, 0, 0},
        {"7", JsonValue::INTEGER, 7, 0},
        {"-12", JsonValue::INTEGER, -12, 0},
        {"1e3", JsonValue::INTEGER, 1, 0},  // no exponent on integers; the rest is ignored
        {"12 34", JsonValue::INTEGER, 12, 0},
        {"9223372036854775807", JsonValue::INTEGER, std::numeric_limits<int64_t>::max(), 0},
        {"-9223372036854775808", JsonValue::INTEGER, std::numeric_limits<int64_t>::min(), 0},
        {"0.0", JsonValue::REAL, 0, 0.0},
        {"1.0e+3", JsonValue::REAL, 0, 1000.0},
        {"2.5e-1", JsonValue::REAL, 0, 0.25},
        {"1.5e2", JsonValue::REAL, 0, 150.0},
        {"01.5", JsonValue::REAL, 0, 1.5},  // no leading-zero rule for reals
        {"1.", JsonValue::REAL, 0, 1.0},
        {"-0.5", JsonValue::REAL, 0, -0.5},
        {"1.5E3", JsonValue::REAL, 0, 1.5},  // upper-case E is not part of a number
        {"  \t\n\v\f\r 3", JsonValue::INTEGER, 3, 0},
    };
    for (const Case& c : cases) {
        JsonValue value = JsonValue::fromString(c.text);
        ASSERT_EQ(value.getType(), c.type) << c.text;
        if (c.type == JsonValue::INTEGER) {
            EXPECT_EQ(value.getInteger(), c.integer) << c.text;
        } else {
            EXPECT_DOUBLE_EQ(value.getReal(), c.real) << c.text;
        }
    }
    // A real read back is written in the writer's own format, not as typed.
    EXPECT_EQ(JsonValue::fromString("0.0").toString(), "0.0");
    EXPECT_EQ(JsonValue::fromString("1.0e+3").toString(), "1000.0");
}

TEST(JsonValueReader, ErrorMessages) {
    struct Case {
        std::string text;
        const char* message;
    };
    // "-0" and integers with a leading zero are refused, as is an exponent with no digits. Input
    // that ends inside or before a value gives the end-of-stream message. A truncated literal such
    // as "nul" gives the bare message instead.
    const Case cases[] = {
        {"-0", "Unable to parse"},
        {"00", "Unable to parse"},
        {"01", "Unable to parse"},
        {"-01", "Unable to parse"},
        {"1.2.3", "Unable to parse"},
        {"1.0e", "Unable to parse"},
        {"1.0e+", "Unable to parse"},
        {"1.0ex", "Unable to parse"},
        {"", "Unable to parse: unexpected end of stream"},
        {" \n\t ", "Unable to parse: unexpected end of stream"},
        {"\"abc", "Unable to parse: unexpected end of stream"},
        {"\"abc\\", "Unable to parse: unexpected end of stream"},
        {"[1", "Unable to parse: unexpected end of stream"},
        {"[1,", "Unable to parse: unexpected end of stream"},
        {"{\"a\"", "Unable to parse: unexpected end of stream"},
        {"{\"a\":1", "Unable to parse: unexpected end of stream"},
        {"{", "Unable to parse: unexpected end of stream"},
        {"nul", "Unable to parse"},
        {"nulx", "Unable to parse"},
        {"tru", "Unable to parse"},
        {"fals", "Unable to parse"},
        {"trUe", "Unable to parse"},
        {"[1 2]", "Unable to parse"},
        {"[1,]", "Unable to parse"},
        {"{a:1}", "Unable to parse"},
        {"{\"a\" 1}", "Unable to parse"},
        {"{\"a\":1,}", "Unable to parse"},
        {"{\"a\":1 \"b\":2}", "Unable to parse"},
        {".5", "Unable to parse"},
        {"+1", "Unable to parse"},
        {"'a'", "Unable to parse"},
        {"}", "Unable to parse"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorText([&] { JsonValue::fromString(c.text); }), c.message) << c.text;
    }
}

TEST(JsonValueReader, StructuresWithWhitespace) {
    // Whitespace around every token is skipped, and the text after the closing brace is not read.
    JsonValue value = JsonValue::fromString(
        " { \"list\" : [ 1 , 2.5 , \"x\" , true , false , null , [ ] , { } ] ,\n"
        "\"a\":{\"b\":{}} , \"a\" : 3 } trailing text");
    ASSERT_TRUE(value.isObject());
    EXPECT_EQ(value.size(), 2u);
    EXPECT_EQ(value["a"].getInteger(), 3);  // a repeated key overwrites the earlier value
    const JsonValue& list = value["list"];
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0].getInteger(), 1);
    EXPECT_DOUBLE_EQ(list[1].getReal(), 2.5);
    EXPECT_EQ(list[2].getString(), "x");
    EXPECT_TRUE(list[3].getBool());
    EXPECT_FALSE(list[4].getBool());
    EXPECT_TRUE(list[5].isNil());
    EXPECT_EQ(list[6].size(), 0u);
    EXPECT_TRUE(list[7].isObject());
    // The output lists "a" before "list", because keys are sorted.
    EXPECT_EQ(value.toString(), "{\"a\":3,\"list\":[1,2.5,\"x\",true,false,null,[],{}]}");
}

TEST(JsonValueReader, EscapesAreStoredAsWrittenAndRoundTrip) {
    const std::string text = "\"a\\\"b\"";  // six characters: " a \ " b "
    JsonValue value = JsonValue::fromString(text);
    ASSERT_TRUE(value.isString());
    // Escapes are kept undecoded: the stored string still holds the backslash, and writing it back
    // without escaping reproduces the input exactly.
    EXPECT_EQ(value.getString(), std::string("a\\\"b"));
    EXPECT_EQ(value.toString(), text);

    JsonValue other = JsonValue::fromString("\"\\n\\u0041\\\\\"");
    EXPECT_EQ(other.getString(), "\\n\\u0041\\\\");

    // A raw NUL between the quotes is kept as a byte, not taken as the end of the text.
    std::string withNul("\"x\0y\"", 5);
    EXPECT_EQ(JsonValue::fromString(withNul).getString(), std::string("x\0y", 3));
}

TEST(JsonValueReader, NestingLimitIsSixtyFourOpenValues) {
    // 64 empty arrays is the deepest accepted; the 65th level is refused.
    EXPECT_EQ(JsonValue::fromString(nested(64, "")).toString(), nested(64, ""));
    EXPECT_EQ(errorText([] { JsonValue::fromString(nested(65, "")); }), "JSON nesting too deep");
    // A scalar inside counts as an open value too.
    EXPECT_EQ(JsonValue::fromString(nested(63, "1")).toString(), nested(63, "1"));
    EXPECT_EQ(errorText([] { JsonValue::fromString(nested(64, "1")); }), "JSON nesting too deep");
    // 64 objects around a scalar make 65 open values, one over the limit.
    std::string objects;
    for (int i = 0; i < 64; ++i) {
        objects += "{\"k\":";
    }
    objects += "1" + std::string(64, '}');
    EXPECT_EQ(errorText([&] { JsonValue::fromString(objects); }), "JSON nesting too deep");
}

TEST(JsonValueReader, DepthCounterIsRestoredAfterValuesAndErrors) {
    // A failed read must not leave levels counted on the stream: after it, the same stream
    // still takes a full 64-level value.
    const std::string tooDeep = nested(64, "1");
    // The stream holds a value that is too deep, followed by a valid 64-level one.
    std::istringstream stream(tooDeep + nested(64, ""));
    JsonValue value;
    EXPECT_EQ(errorText([&] { stream >> value; }), "JSON nesting too deep");
    // Clearing the fail state and seeking past the failed text lets the next read start at the
    // second value. Its success shows the failed read left no levels counted.
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(tooDeep.size()));
    stream >> value;
    EXPECT_EQ(value.toString(), nested(64, ""));

    // Two full-depth reads in a row on one stream show the count also returns to zero after a
    // successful read.
    std::istringstream again(nested(64, "") + " " + nested(64, ""));
    JsonValue first;
    JsonValue second;
    again >> first >> second;
    EXPECT_EQ(second.toString(), nested(64, ""));
}

TEST(JsonValueReader, StreamOperatorReadsConsecutiveValues) {
    // Each >> reads one value and stops right after it, so whitespace-separated values come out in
    // order.
    std::istringstream stream("{\"a\":1} [2] \"s\" 4");
    JsonValue a, b, c, d;
    stream >> a >> b >> c >> d;
    EXPECT_EQ(a.toString(), "{\"a\":1}");
    EXPECT_EQ(b.toString(), "[2]");
    EXPECT_EQ(c.getString(), "s");
    EXPECT_EQ(d.getInteger(), 4);
}

TEST(JsonValueAccess, WrongTypeMessages) {
    JsonValue array(JsonValue::ARRAY);
    JsonValue object(JsonValue::OBJECT);
    JsonValue string("s");
    const JsonValue integer(5);
    const JsonValue real(5.0);
    const JsonValue nil;
    JsonValue mutableNil;
    struct Case {
        std::function<void()> action;
        const char* message;
    };
    // Const and non-const access both throw messages naming the type they needed. size needs an
    // array or object. Constructing from the BOOL, INTEGER or REAL type tag is refused, while
    // other tests use the NIL, STRING, ARRAY and OBJECT tags.
    const Case cases[] = {
        {[&] { integer.getArray(); }, "JsonValue type is not ARRAY"},
        {[&] { string.getArray(); }, "JsonValue type is not ARRAY"},
        {[&] { integer.getBool(); }, "JsonValue type is not BOOL"},
        {[&] { real.getInteger(); }, "JsonValue type is not INTEGER"},
        {[&] { array.getObject(); }, "JsonValue type is not OBJECT"},
        {[&] { integer.getReal(); }, "JsonValue type is not REAL"},
        {[&] { string.getNumber(); }, "JsonValue type is not INTEGER or REAL"},
        {[&] { nil.getNumber(); }, "JsonValue type is not INTEGER or REAL"},
        {[&] { array.getNumber(); }, "JsonValue type is not INTEGER or REAL"},
        {[&] { nil.getString(); }, "JsonValue type is not STRING"},
        {[&] { mutableNil.getString(); }, "JsonValue type is not STRING"},
        {[&] { mutableNil.getArray(); }, "JsonValue type is not ARRAY"},
        {[&] { mutableNil.getObject(); }, "JsonValue type is not OBJECT"},
        {[&] { string.size(); }, "JsonValue type is not ARRAY or OBJECT"},
        {[&] { integer.size(); }, "JsonValue type is not ARRAY or OBJECT"},
        {[&] { object[0]; }, "JsonValue type is not ARRAY"},
        {[&] { mutableNil.pushBack(JsonValue(1)); }, "JsonValue type is not ARRAY"},
        {[&] { string.pushBack(JsonValue(1)); }, "JsonValue type is not ARRAY"},
        {[&] { array["key"]; }, "JsonValue type is not OBJECT"},
        {[&] { std::as_const(array)["key"]; }, "JsonValue type is not OBJECT"},
        {[&] { array.contains("key"); }, "JsonValue type is not OBJECT"},
        {[&] { array.set("key", JsonValue(1)); }, "JsonValue type is not OBJECT"},
        {[&] { array.erase("key"); }, "JsonValue type is not OBJECT"},
        {[] { JsonValue value(JsonValue::BOOL); }, "Invalid JsonValue type for constructor"},
        {[] { JsonValue value(JsonValue::INTEGER); }, "Invalid JsonValue type for constructor"},
        {[] { JsonValue value(JsonValue::REAL); }, "Invalid JsonValue type for constructor"},
    };
    // The lambdas cannot be printed, so the case index identifies a failure.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(errorText(cases[i].action), cases[i].message) << "case " << i;
    }
}

TEST(JsonValueAccess, MissingKeyAndIndexThrowOutOfRange) {
    JsonValue object(JsonValue::OBJECT);
    object.set("a", JsonValue(1));
    // A missing key throws on both the mutable and the const operator[], rather than inserting a
    // value.
    EXPECT_THROW(object["b"], std::out_of_range);
    EXPECT_THROW(std::as_const(object)["b"], std::out_of_range);
    JsonValue array(JsonValue::ARRAY);
    array.pushBack(JsonValue(1));
    EXPECT_THROW(array[1], std::out_of_range);
    EXPECT_EQ(array[0].getInteger(), 1);
}

TEST(JsonValueAccess, ObjectEditing) {
    JsonValue object(JsonValue::OBJECT);
    // set returns the object, so calls chain.
    object.set("k", JsonValue(1)).set("j", JsonValue("x"));
    EXPECT_TRUE(object.contains("k"));
    EXPECT_FALSE(object.contains("z"));
    object.set("k", JsonValue(2));  // replaces
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(object["k"].getInteger(), 2);
    object["k"] = JsonValue("now a string");
    EXPECT_EQ(object["k"].getString(), "now a string");
    // erase returns how many entries it removed: 1 the first time, 0 once the key is gone.
    EXPECT_EQ(object.erase("k"), 1u);
    EXPECT_EQ(object.erase("k"), 0u);
    EXPECT_EQ(object.toString(), "{\"j\":\"x\"}");
}

TEST(JsonValueAccess, ANumberReadsAsADoubleWrittenWithOrWithoutAFraction) {
    struct Case {
        const char* text;
        double number;
    };
    // getNumber gives a double for both integers and reals. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so it reads as 9007199254740992.
    const Case cases[] = {
        {"1", 1.0},     {"1.0", 1.0},       {"-3", -3.0},
        {"0.25", 0.25}, {"1.0e+3", 1000.0}, {"9007199254740993", 9007199254740992.0},
        {"0", 0.0},     {"-0.5e-1", -0.05},
    };
    for (const Case& c : cases) {
        const JsonValue value = JsonValue::fromString(c.text);
        EXPECT_TRUE(value.isNumber()) << c.text;
        EXPECT_DOUBLE_EQ(value.getNumber(), c.number) << c.text;
    }
    for (const char* text : {"\"1\"", "true", "null", "[1]", "{}"}) {
        EXPECT_FALSE(JsonValue::fromString(text).isNumber()) << text;
    }
    // The strict accessors still tell the two apart.
    EXPECT_THROW(JsonValue::fromString("1").getReal(), std::runtime_error);
}

TEST(JsonValueAccess, ConstructionAndAssignmentSetTheType) {
    EXPECT_TRUE(JsonValue().isNil());
    EXPECT_TRUE(JsonValue(nullptr).isNil());
    EXPECT_TRUE(JsonValue(JsonValue::NIL).isNil());
    EXPECT_EQ(JsonValue(JsonValue::STRING).getString(), "");
    EXPECT_TRUE(JsonValue(true).isBool());
    EXPECT_TRUE(JsonValue(7u).isInteger());
    EXPECT_TRUE(JsonValue(int64_t{7}).isInteger());
    EXPECT_TRUE(JsonValue(7.0).isReal());
    EXPECT_TRUE(JsonValue("literal").isString());
    EXPECT_TRUE(JsonValue(std::string("s")).isString());
    EXPECT_TRUE(JsonValue(JsonValue::Array{JsonValue(1)}).isArray());
    EXPECT_TRUE(JsonValue(JsonValue::Object{{"a", JsonValue(1)}}).isObject());

    JsonValue value(1);
    value = 2.5;
    EXPECT_EQ(value.getType(), JsonValue::REAL);
    value = "text";
    EXPECT_EQ(value.getType(), JsonValue::STRING);
    value = std::string("more");
    EXPECT_EQ(value.getString(), "more");
    value = false;
    EXPECT_EQ(value.getType(), JsonValue::BOOL);
    value = 3;
    EXPECT_EQ(value.getInteger(), 3);
    value = JsonValue::Array{JsonValue(1), JsonValue(2)};
    EXPECT_EQ(value.size(), 2u);
    value = nullptr;
    EXPECT_TRUE(value.isNil());
    // The numeric values of the type tags are fixed, with ARRAY at 0 and STRING at 6.
    EXPECT_EQ(static_cast<int>(JsonValue::ARRAY), 0);
    EXPECT_EQ(static_cast<int>(JsonValue::STRING), 6);
}

TEST(JsonValueAccess, CopiesAreDeepAndIndependent) {
    JsonValue original = JsonValue::fromString("{\"a\":[1,{\"b\":\"c\"}]}");
    // The copy is changed at depth two and extended. The original's text stays the same, which
    // shows nested parts are not shared.
    JsonValue copy = original;
    copy["a"][1].set("b", JsonValue("changed"));
    copy["a"].pushBack(JsonValue(3));
    EXPECT_EQ(original.toString(), "{\"a\":[1,{\"b\":\"c\"}]}");
    EXPECT_EQ(copy.toString(), "{\"a\":[1,{\"b\":\"changed\"},3]}");
    JsonValue moved = std::move(copy);
    EXPECT_EQ(moved["a"].size(), 3u);
}

TEST(JsonValueAccess, PushBackReturnsTheStoredElement) {
    JsonValue array(JsonValue::ARRAY);
    // pushBack returns a reference to the stored element, so editing it changes the array itself.
    JsonValue& inner = array.pushBack(JsonValue(JsonValue::OBJECT));
    inner.set("x", JsonValue(1));
    EXPECT_EQ(array.toString(), "[{\"x\":1}]");
}

}  // namespace

namespace {

// Assigning a value from a part of itself ("reply = reply[\"result\"]") must copy or move the
// part out before the old payload, which owns it, is released.
TEST(JsonValueAccess, AssignmentFromOwnMember) {
    using Common::JsonValue;
    // The "d" string is long, so a read from the old payload after it was released would show as
    // wrong text rather than pass by chance.
    const JsonValue original = JsonValue::fromString(
        "{\"a\":1,\"b\":[1,[2,3]],\"c\":{\"d\":\"text that is not a short string\"},\"e\":2.5}");
    struct Case {
        const char* name;
        std::function<void(JsonValue&)> assign;
        const char* result;
    };
    // Each case takes the right-hand side from inside the value being assigned to. The expected
    // text is that part as it was before the assignment.
    const Case cases[] = {
        {"integer member", [](JsonValue& v) { v = v["a"]; }, "1"},
        {"real member", [](JsonValue& v) { v = v["e"]; }, "2.5"},
        {"array member", [](JsonValue& v) { v = v["b"]; }, "[1,[2,3]]"},
        {"nested array", [](JsonValue& v) { v = v["b"][1]; }, "[2,3]"},
        {"moved object member", [](JsonValue& v) { v = std::move(v["c"]); },
         "{\"d\":\"text that is not a short string\"}"},
        {"moved integer member", [](JsonValue& v) { v = std::move(v["a"]); }, "1"},
        {"string payload", [](JsonValue& v) { v = v["c"]["d"].getString(); },
         "\"text that is not a short string\""},
        {"moved string payload", [](JsonValue& v) { v = std::move(v["c"]["d"].getString()); },
         "\"text that is not a short string\""},
        {"array payload", [](JsonValue& v) { v = v["b"][1].getArray(); }, "[2,3]"},
        {"object payload", [](JsonValue& v) { v = v["c"].getObject(); },
         "{\"d\":\"text that is not a short string\"}"},
        {"member from its own element",
         [](JsonValue& v) {
             // A member is replaced by its own element before the whole value takes that member.
             v["b"] = v["b"][1];
             v = v["b"];
         },
         "[2,3]"},
        {"member from its own moved payload",
         [](JsonValue& v) {
             // The member takes a payload moved out of its own element, which it owns until the
             // assignment finishes.
             v["b"] = std::move(v["b"][1].getArray());
             v = v["b"];
         },
         "[2,3]"},
        {"set from own member",
         [](JsonValue& v) {
             // set must take the other member's value before it replaces the entry for "a".
             v.set("a", v["c"]);
             v = v["a"];
         },
         "{\"d\":\"text that is not a short string\"}"},
        {"character pointer into own member",
         [](JsonValue& v) { v = v["c"]["d"].getString().c_str(); },
         "\"text that is not a short string\""},
        {"self", [](JsonValue& v) { v = v["a"] = v["a"]; }, "1"},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh copy, because each assignment destroys the structure it
        // read from.
        JsonValue value = original;
        c.assign(value);
        EXPECT_EQ(value.toString(), c.result) << c.name;
    }
}

}  // namespace

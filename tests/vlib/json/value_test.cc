/*
 * Tests vtjs::value: how constructors fill the number text, that a double's text matches printf
 * "%f" across a random sweep, the strict and lenient accessors and their exceptions, lookups in
 * containers, payload sharing between copies, and equality, which compares type and text rather
 * than numeric value.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "vlib/json/vtjs.h"

namespace {

using vtjs::value;

TEST(VtjsValue, ConstructionKeepsTheNumberText)
{
    // A double is written with six decimals while integers keep their digits; a null C string
    // throws instead of making a string.
    EXPECT_EQ(value(1.5).text, "1.500000");
    EXPECT_EQ(value(int64_t(-5)).text, "-5");
    EXPECT_EQ(value(42).text, "42");
    EXPECT_EQ(value(size_t(7)).text, "7");
    EXPECT_EQ(value(true).text, "true");
    EXPECT_EQ(value(nullptr).type, value::Null);
    EXPECT_EQ(value("s").type, value::String);
    EXPECT_EQ(value().type, value::Undefined);
    EXPECT_THROW(value(static_cast<const char*>(nullptr)), std::logic_error);
    EXPECT_EQ(value::fromNumberText("1.5E+3").text, "1.5E+3");
}

// A double's text is exactly what printf's "%f" writes: six decimals, correctly rounded.
TEST(VtjsValue, DoubleTextIsTheFixedSixDecimalText)
{
    const struct
    {
        double number;
        const char* text;
    } cases[] = {
        {0.0, "0.000000"},
        {-0.0, "-0.000000"},
        {1.5, "1.500000"},
        {-1.5, "-1.500000"},
        {-273.15, "-273.150000"},
        {0.1, "0.100000"},
        {1e-7, "0.000000"},
        {-1e-7, "-0.000000"},
        // Halves as written, rounded by the digits the double really holds.
        {0.0000005, "0.000000"},  // 4.99999999999999977e-07
        {0.0000015, "0.000002"},  // 1.50000000000000004e-06
        {2.0000025, "2.000002"},  // 2.00000249999999991
        {0.1234565, "0.123456"},  // 0.123456499999999997
        {999999.9999995, "999999.999999"},
        {0.9999995, "1.000000"},  // 0.999999500000000054
        {2.5e-6, "0.000003"},     // 2.50000000000000005e-06
        {0.0078125, "0.007812"},  // exact ties go to the even digit
        {0.0234375, "0.023438"},
        {-0.0078125, "-0.007812"},
        {123456789.123456789, "123456789.123457"},
        {1234567.891, "1234567.891000"},
        {4294967296.5, "4294967296.500000"},
        {1e15, "1000000000000000.000000"},
        {1e22, "10000000000000000000000.000000"},
        {1e23, "99999999999999991611392.000000"},
        {-9007199254740993.0, "-9007199254740992.000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value(c.number).text, c.text) << c.text;
    // The extremes and a sweep over many magnitudes, against printf itself.
    std::vector<double> numbers = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN()};
    // The fixed seed makes the 40000 generated numbers the same on every run.
    std::mt19937_64 random(28);
    for (int i = 0; i < 20000; ++i) {
        const double mantissa = std::uniform_real_distribution<double>(-10, 10)(random);
        // Mantissas below 10 in size, scaled by 2^-60 to 2^59, reach from tiny fractions to
        // integers near 6 * 10^18.
        numbers.push_back(std::ldexp(mantissa, int(random() % 120) - 60));
        // k / 1e6 + 5e-7 lies half a unit of the sixth decimal above k / 1e6, so the rounding
        // depends on the last bits of the double; k = 1 gives 0.0000015.
        numbers.push_back(double(int64_t(random() % 20000000) - 10000000) / 1e6 + 5e-7); // near ties
    }
    for (double d : numbers) {
        // 400 bytes hold the longest case: the largest double has 309 integer digits, plus sign,
        // point and six decimals.
        char expected[400];
        snprintf(expected, sizeof expected, "%f", d);
        // ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(value(d).text, expected) << d;
    }
}

TEST(VtjsValue, StrictAndLenientAccessors)
{
    value twelve = value::fromNumberText("12.9");
    // asInt reads only the leading integer part of the text: 12.9 gives 12 and 1e3 gives 1; text
    // with no digits throws invalid_argument and too many digits out_of_range.
    EXPECT_EQ(twelve.asInt(), 12);
    EXPECT_EQ(value::fromNumberText("1e3").asInt(), 1);
    EXPECT_EQ(value::fromNumberText("18446744073709551615").asUInt64(), UINT64_MAX);
    EXPECT_EQ(value::fromNumberText("-9000000000").asInt64(), -9000000000LL);
    EXPECT_THROW(value::fromNumberText("x").asInt(), std::invalid_argument);
    EXPECT_THROW(value::fromNumberText("99999999999").asInt(), std::out_of_range);
    // Strict accessors refuse a string, and even the lenient one refuses a bool.
    EXPECT_THROW(value("12").asInt(), vtjs::invalid_type_cast);
    EXPECT_THROW(value(true).asIntLenient(), vtjs::invalid_type_cast);

    // A null reads as false; a string is not a bool.
    EXPECT_FALSE(value(nullptr).asBool());
    EXPECT_TRUE(value(true).asBool());
    EXPECT_THROW(value("true").asBool(), vtjs::invalid_type_cast);

    EXPECT_THROW(value(true).asDouble(), vtjs::invalid_type_cast);
    // asDouble reads a string's text, giving 0 when no number is there, but refuses a bool.
    EXPECT_EQ(value("2.5").asDouble(), 2.5);
    EXPECT_EQ(value("abc").asDouble(), 0.0);
    EXPECT_FLOAT_EQ(value::fromNumberText("0.25").asFloat(), 0.25f);

    // A null reads back as the word null and a number as its text; objects and undefined values
    // have no string form.
    EXPECT_EQ(value(nullptr).asString(), "null");
    EXPECT_EQ(value(3).asString(), "3");
    EXPECT_THROW(value(vtjs::members{}).asString(), vtjs::invalid_type_cast);
    EXPECT_THROW(value().asString(), vtjs::invalid_type_cast);
}

TEST(VtjsValue, LenientIntegersAreWholeNumbersWithinRange)
{
    // wholeInt gives a value only for text that is a whole number within int: 3e3 and 8.0 count;
    // 1.5, 2147483648, a leading space, trailing letters and hex do not.
    struct Case
    {
        value v;
        std::optional<int> expected;
    } cases[] = {
        {value::fromNumberText("3333"), 3333},
        {value("12"), 12},
        {value::fromNumberText("-2"), -2},
        {value::fromNumberText("3e3"), 3000},
        {value::fromNumberText("8.0"), 8},
        {value::fromNumberText("2147483647"), INT_MAX},
        {value::fromNumberText("-2147483648"), INT_MIN},
        {value::fromNumberText("1e20"), {}},
        {value::fromNumberText("1.5"), {}},
        {value::fromNumberText("1e30"), {}},
        {value::fromNumberText("2147483648"), {}},
        {value::fromNumberText("-2147483649"), {}},
        {value::fromNumberText("1e999"), {}},
        {value("x"), {}},
        {value(""), {}},
        {value("12abc"), {}},
        {value(" 5"), {}},
        {value("0x10"), {}},
        {value(true), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v.text);
        EXPECT_EQ(c.v.wholeInt(), c.expected);
        value holder(vtjs::members{{"n", c.v}});
        // getInt falls back to the default exactly when wholeInt gives nothing.
        EXPECT_EQ(holder.getInt("n", -7), c.expected.value_or(-7));
        if (c.expected) {
            EXPECT_EQ(c.v.asIntLenient(), *c.expected);
        } else if (c.v.isNumber() || c.v.isString()) {
            EXPECT_THROW(c.v.asIntLenient(), vtjs::invalid_number);
        }
    }
}

TEST(VtjsValue, ContainersAndLookups)
{
    value obj(vtjs::members{{"a", value(1)}, {"b", value(std::vector<value>{value("x")})}, {"a", value(2)}});
    // With "a" given twice, name lookup returns the first, while memberList keeps all three
    // members.
    EXPECT_EQ(obj["a"].text, "1");
    EXPECT_EQ(obj.asObject().at("a").text, "1");
    EXPECT_TRUE(obj.has("a"));
    EXPECT_FALSE(obj.has("z"));
    EXPECT_EQ(obj["b"][0].text, "x");
    EXPECT_EQ(obj.get("b").elements().size(), 1u);
    EXPECT_EQ(obj.memberList().size(), 3u);

    struct Failure
    {
        std::function<void()> call;
        bool typeCast;
    } failures[] = {
        {[&] { obj["z"]; }, false},
        {[&] { obj["b"][1]; }, false},
        {[&] { obj["b"][-1]; }, false},
        {[&] { obj["a"]["k"]; }, true},
        {[&] { obj[0]; }, true},
        {[&] { obj.asArray(); }, true},
        {[&] { obj["b"].asObject(); }, true},
        {[&] { obj["a"].elements(); }, true},
    };
    for (size_t i = 0; i < std::size(failures); ++i) {
        try {
            failures[i].call();
            ADD_FAILURE() << "no exception in case " << i;
        } catch (const vtjs::invalid_type_cast& e) {
            EXPECT_TRUE(failures[i].typeCast) << i;
            // Errors raised outside parsing carry offset -1, and invalid_index is expected to have
            // no message of its own.
            EXPECT_EQ(e.offset, -1);
        } catch (const vtjs::invalid_index& e) {
            EXPECT_FALSE(failures[i].typeCast) << i;
            EXPECT_STREQ(e.what(), "std::exception");
        }
    }

    value arr(std::vector<value>{value(1)});
    EXPECT_FALSE(arr.has("a"));
    // Lookups with a default give the default for a missing name, on an array and on a string as
    // well.
    for (const value& holder : {arr, obj, value("s")}) {
        EXPECT_EQ(holder.getString("missing", "def"), "def");
        EXPECT_EQ(holder.getInt("missing", 7), 7);
    }
    // A member whose type does not fit gives the default too, while a number member gives its text
    // to getString.
    EXPECT_EQ(obj.getString("b", "def"), "def");
    EXPECT_EQ(obj.getString("a", "def"), "1");
    EXPECT_EQ(obj.getInt("a", 7), 1);
    EXPECT_EQ(obj.getDouble("b", 1.5), 1.5);
}

TEST(VtjsValue, CopiesShareTheirPayload)
{
    value original(vtjs::members{{"k", value("old")}});
    // Copying shares the payload: a change made through the copy shows in the original.
    value copy = original;
    copy["k"] = value("new");
    EXPECT_EQ(original["k"].text, "new");
    copy.asObject().emplace_back("added", value(1));
    EXPECT_TRUE(original.has("added"));

    value list(std::vector<value>{original});
    value listCopy(list);
    listCopy.asArray().push_back(value(2));
    EXPECT_EQ(list.asArray().size(), 2u);
    // A new payload is made from a member list; nested payloads stay shared.
    value rebuilt(original.memberList());
    rebuilt.asObject().clear();
    EXPECT_EQ(original.asObject().size(), 2u);
    value outer(vtjs::members{{"inner", original}});
    value rebuiltOuter(outer.memberList());
    rebuiltOuter["inner"]["k"] = value("shared");
    EXPECT_EQ(original["k"].text, "shared");
}

TEST(VtjsValue, Equality)
{
    // Undefined equals nothing, not even another undefined, also inside arrays; numbers compare by
    // text, so 1 and 1.0 differ, and member order matters.
    EXPECT_FALSE(value() == value());
    EXPECT_TRUE(value(nullptr) == value(nullptr));
    EXPECT_FALSE(value::fromNumberText("1") == value::fromNumberText("1.0"));
    EXPECT_FALSE(value::fromNumberText("1") == value("1"));
    EXPECT_TRUE(value(true) == value(true));
    value ab(vtjs::members{{"a", value(1)}, {"b", value(2)}});
    value ba(vtjs::members{{"b", value(2)}, {"a", value(1)}});
    EXPECT_FALSE(ab == ba);
    EXPECT_TRUE(ab == value(ab.memberList()));
    EXPECT_TRUE(value(std::vector<value>{value(1)}) == value(std::vector<value>{value(1)}));
    EXPECT_TRUE(value(std::vector<value>{value(1)}) != value(std::vector<value>{value(1), value(2)}));
    EXPECT_FALSE(value(std::vector<value>{value()}) == value(std::vector<value>{value()}));
}

} // namespace

// The JSON reading and writing rules that every file, request and reply of
// the program follows.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <pthread.h>

#include "common/json.hpp"

namespace marlivo {
namespace {

// Checks the JSON reader and writer through records whose static fields template names each member
// once, for decoding and encoding alike. The rule table decodes into a prefilled record and
// compares its encoded text with that of a record changed by hand, so it leans on the encoder,
// whose exact output the writing tests pin down. Further tests cover the first value of a longer
// text, hostile input, the deepest nesting on a small stack, escapes and number formats. Untyped
// trees from json::parse are copied and written back as well.
struct Inner {
    std::string S;
    std::int64_t N = 0;
    template <class S_, class V>
    static void fields(S_& s, V& v) {
        v("s", s.S);
        v("n", s.N);
    }
};

// One field of every kind the program's records use.
struct Rec {
    std::string Text;
    std::int64_t Int = 0;
    std::int32_t Small = 0;
    bool Flag = false;
    double Real = 0;
    std::vector<std::string> List;
    std::map<std::string, std::int64_t> Dict;
    // The optional keeps absent and empty apart: null resets it, while [] leaves a list with no
    // elements. In the plain List above both end up empty.
    std::optional<std::vector<std::int64_t>> Maybe;
    Inner In;
    // Here null drops the record, whereas null for In leaves its members as they were.
    std::shared_ptr<const Inner> Ptr;
    std::string LastUser;

    // The record type is deduced, so this one list can bind both to a const record, as show
    // passes, and to one being filled.
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("text", s.Text);
        v("int", s.Int);
        v("small", s.Small);
        v("flag", s.Flag);
        v("real", s.Real);
        v("list", s.List);
        v("dict", s.Dict);
        v("maybe", s.Maybe);
        v("inner", s.In);
        v("ptr", s.Ptr);
        // Case may differ but the underscore may not: Last_User reaches this member, lastuser does
        // not.
        v("last_user", s.LastUser);
    }
};

// The record every reading case starts from: no field at its zero value, so
// that "unchanged" and "emptied" can be told apart.
Rec startRecord() {
    Rec r;
    r.Text = "pre";
    r.Int = 7;
    r.Small = 3;
    r.Flag = true;
    r.Real = 2.5;
    r.List = {"a"};
    r.Dict = {{"k", 1}};
    r.Maybe = std::vector<std::int64_t>{1};
    r.In = {"x", 1};
    r.Ptr = std::make_shared<const Inner>(Inner{"p", 2});
    r.LastUser = "u";
    return r;
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

// One row of the rule table. The expected change applies to failing rows too, since a decode that
// reports an error may still have set some members.
struct ReadCase {
    const char* name;
    std::string input;
    bool ok;                          // decoding reports no error
    std::function<void(Rec&)> want;   // the change from startRecord(); null: none
};

// Records are compared by their encoded text, so Rec needs no equality operator and a mismatch
// prints as readable JSON. A difference that the encoder does not write would go unnoticed.
std::string show(const Rec& r) { return json::encode(r); }

TEST(JsonRead, RulesTable) {
    const std::vector<ReadCase> cases = {
        // Member names match without regard to case; unknown members go.
        {"exact name", R"({"text":"x"})", true, [](Rec& r) { r.Text = "x"; }},
        {"names in capitals", R"({"TEXT":"x","Int":5,"fLaG":false})", true,
         [](Rec& r) { r.Text = "x"; r.Int = 5; r.Flag = false; }},
        {"underscore name in another case", R"({"Last_User":"bob"})", true, [](Rec& r) { r.LastUser = "bob"; }},
        {"name with a letter missing matches nothing", R"({"lastuser":"bob"})", true, nullptr},
        {"unknown members ignored, whatever they hold",
         R"({"nope":1,"deep":{"a":[1,2,{"b":null}]},"text":"x","x":1e300})", true, [](Rec& r) { r.Text = "x"; }},
        // A member given twice is applied twice, in document order.
        {"duplicate text, later wins", R"({"text":"a","TEXT":"b"})", true, [](Rec& r) { r.Text = "b"; }},
        {"duplicate integer", R"({"int":1,"int":2})", true, [](Rec& r) { r.Int = 2; }},
        {"null after a value leaves the value", R"({"text":"a","text":null})", true, [](Rec& r) { r.Text = "a"; }},
        {"list then null empties", R"({"list":["q"],"list":null})", true, [](Rec& r) { r.List.clear(); }},
        {"null then list fills", R"({"list":null,"list":["z"]})", true, [](Rec& r) { r.List = {"z"}; }},
        {"dictionaries add up", R"({"dict":{"a":1},"dict":{"b":2}})", true,
         [](Rec& r) { r.Dict = {{"k", 1}, {"a", 1}, {"b", 2}}; }},
        {"duplicate dictionary key", R"({"dict":{"k":5,"k":6}})", true, [](Rec& r) { r.Dict["k"] = 6; }},
        // Invalid UTF-8 becomes U+FFFD, one per bad byte.
        {"invalid byte", "{\"text\":\"a\xFF" "b\"}", true, [](Rec& r) { r.Text = "a" + fffd + "b"; }},
        {"truncated sequence", "{\"text\":\"a\xE2\x82\"}", true, [](Rec& r) { r.Text = "a" + fffd + fffd; }},
        {"encoded surrogate", "{\"text\":\"\xED\xA0\x80\"}", true, [](Rec& r) { r.Text = fffd + fffd + fffd; }},
        {"overlong encoding", "{\"text\":\"\xC0\xAF\"}", true, [](Rec& r) { r.Text = fffd + fffd; }},
        {"beyond U+10FFFF", "{\"text\":\"\xF4\x90\x80\x80\"}", true,
         [](Rec& r) { r.Text = fffd + fffd + fffd + fffd; }},
        {"valid multi-byte text kept", "{\"text\":\"\xC3\xA8\xE2\x82\xAC\xF0\x9F\x8E\xAC\"}", true,
         [](Rec& r) { r.Text = "\xC3\xA8\xE2\x82\xAC\xF0\x9F\x8E\xAC"; }},
        {"invalid byte in a member name", "{\"te\xFFxt\":\"x\"}", true, nullptr},
        // Escaped surrogates: a pair is one character, a lone half is U+FFFD.
        {"escaped pair", R"({"text":"\ud83c\udfac"})", true, [](Rec& r) { r.Text = "\xF0\x9F\x8E\xAC"; }},
        {"lone high surrogate", R"({"text":"a\ud800b"})", true, [](Rec& r) { r.Text = "a" + fffd + "b"; }},
        {"lone low surrogate", R"({"text":"\udc00"})", true, [](Rec& r) { r.Text = fffd; }},
        {"high surrogate at the end", R"({"text":"a\uD800"})", true, [](Rec& r) { r.Text = "a" + fffd; }},
        {"high then high then low", R"({"text":"\ud800\ud800\udc00"})", true,
         [](Rec& r) { r.Text = fffd + "\xF0\x90\x80\x80"; }},
        {"high then a plain escape", R"({"text":"\ud800\u0041"})", true, [](Rec& r) { r.Text = fffd + "A"; }},
        {"escaped backslash before u", R"({"text":"\\ud800"})", true, [](Rec& r) { r.Text = "\\ud800"; }},
        {"lone surrogate in a member name", R"({"te\udc00xt":"x","int":1})", true, [](Rec& r) { r.Int = 1; }},
        // null leaves texts, numbers, booleans and records; empties lists and
        // dictionaries.
        {"null for scalars", R"({"text":null,"int":null,"small":null,"flag":null,"real":null})", true, nullptr},
        {"null for a record", R"({"inner":null})", true, nullptr},
        {"null for a list", R"({"list":null})", true, [](Rec& r) { r.List.clear(); }},
        {"null for a dictionary", R"({"dict":null})", true, [](Rec& r) { r.Dict.clear(); }},
        {"null for an optional list", R"({"maybe":null})", true, [](Rec& r) { r.Maybe.reset(); }},
        {"null for a shared record", R"({"ptr":null})", true, [](Rec& r) { r.Ptr.reset(); }},
        {"empty list is not absent", R"({"maybe":[]})", true, [](Rec& r) { r.Maybe.emplace(); }},
        {"whole document null", "null", true, nullptr},
        {"nested record filled member by member", R"({"inner":{"N":9}})", true, [](Rec& r) { r.In.N = 9; }},
        // Integers and the limits of their fields.
        {"largest int64", R"({"int":9223372036854775807})", true,
         [](Rec& r) { r.Int = std::numeric_limits<std::int64_t>::max(); }},
        {"smallest int64", R"({"int":-9223372036854775808})", true,
         [](Rec& r) { r.Int = std::numeric_limits<std::int64_t>::min(); }},
        {"minus zero", R"({"int":-0})", true, [](Rec& r) { r.Int = 0; }},
        {"smallest int32", R"({"small":-2147483648})", true, [](Rec& r) { r.Small = -2147483648; }},
        {"integer into a float", R"({"real":100})", true, [](Rec& r) { r.Real = 100; }},
        {"exponent into a float", R"({"real":1e2})", true, [](Rec& r) { r.Real = 100; }},
        {"huge integer into a float", R"({"real":123456789012345678901234567890})", true,
         [](Rec& r) { r.Real = 123456789012345678901234567890.0; }},
        // A value of the wrong type is an error; the other members still apply.
        {"text for a number", R"({"int":"5","text":"x"})", false, [](Rec& r) { r.Text = "x"; }},
        {"fraction for an integer", R"({"text":"x","int":1.5})", false, [](Rec& r) { r.Text = "x"; }},
        {"point zero for an integer", R"({"int":1.0})", false, nullptr},
        {"exponent for an integer", R"({"int":1e2})", false, nullptr},
        {"int64 overflow", R"({"int":9223372036854775808})", false, nullptr},
        {"int64 underflow", R"({"int":-9223372036854775809})", false, nullptr},
        {"int32 overflow", R"({"small":2147483648})", false, nullptr},
        {"far too big for any integer", R"({"int":123456789012345678901234567890})", false, nullptr},
        {"text for a boolean", R"({"flag":"false"})", false, nullptr},
        {"number for a boolean", R"({"flag":0})", false, nullptr},
        {"number for a text", R"({"text":5})", false, nullptr},
        {"text for a float", R"({"real":"1"})", false, nullptr},
        {"text for a list", R"({"list":"a"})", false, nullptr},
        {"list of the wrong element type", R"({"list":[1]})", false, [](Rec& r) { r.List = {""}; }},
        {"list for a dictionary", R"({"dict":[]})", false, nullptr},
        {"list for a record", R"({"inner":[]})", false, nullptr},
        {"top level list", R"([{"text":"x"}])", false, nullptr},
        {"top level text", R"("x")", false, nullptr},
        {"first error does not stop later members", R"({"int":"x","small":"y","text":"z"})", false,
         [](Rec& r) { r.Text = "z"; }},
        // Nothing but white space after the document.
        {"white space after", "{\"text\":\"x\"} \n\t\r ", true, [](Rec& r) { r.Text = "x"; }},
        {"a word after", R"({"text":"x"} x)", false, nullptr},
        {"a second document after", R"({"text":"x"}{})", false, nullptr},
        {"form feed is not white space", "{\"text\":\"x\"}\f", false, nullptr},
        // A NUL byte does not end the document early.
        {"NUL then junk after", std::string("{\"text\":\"x\"}\0junk", 17), false, nullptr},
        {"NUL alone after", std::string("{\"text\":\"x\"}\0", 13), false, nullptr},
        {"NUL between members", std::string("{\"text\":\"x\",\0\"int\":1}", 21), false, nullptr},
        // The whole text is checked before anything is applied.
        {"missing value at the end", R"({"text":"x","int":})", false, nullptr},
        {"cut off", R"({"text":"x")", false, nullptr},
        {"trailing comma", R"({"text":"x",})", false, nullptr},
        {"single quotes", R"({'text':'x'})", false, nullptr},
        {"comment", "{\"text\":\"x\" /* c */}", false, nullptr},
        {"NaN", R"({"text":"x","real":NaN})", false, nullptr},
        {"leading zero", R"({"text":"x","int":01})", false, nullptr},
        {"raw control character in a text", "{\"text\":\"a\x01\"}", false, nullptr},
        {"empty text", "", false, nullptr},
        {"only white space", " \n ", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rec got = startRecord();
        auto st = json::decodeDocument(c.input, got);
        EXPECT_EQ(st.has_value(), c.ok) << (st ? std::string("no error") : st.error().message());
        Rec want = startRecord();
        // Calling an empty std::function throws, so rows with nullptr skip this and expect the
        // starting record unchanged.
        if (c.want) c.want(want);
        // Checked after failures as well. {"int":"5","text":"x"} is a type error that leaves Int
        // at 7 but still sets Text to x, while {"text":"x","int":01} is a syntax error, so Text
        // stays "pre". The list [1] ends as one empty text: the old content is gone and the bad
        // element keeps its default.
        EXPECT_EQ(show(got), show(want));
    }
}

TEST(JsonRead, TypeErrorNamesTheProblem) {
    Rec r;
    // Rec has no member called port, so that one is skipped and only int can fail. The check looks
    // for the member's name and leaves the rest of the wording free.
    auto st = json::decodeDocument(R"({"port":1,"int":"22"})", r);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("int"), std::string::npos) << st.error().message();
}

TEST(JsonRead, FirstValueOfAStream) {
    struct Case {
        const char* input;
        bool ok;
        std::string error;  // exact text when it matters
    };
    // decodeFirst accepts whatever follows the first value, where decodeDocument refuses it. Input
    // holding no value at all must report exactly EOF, so that a caller can tell nothing sent from
    // something malformed.
    const std::vector<Case> cases = {
        {R"({"text":"x"} and then anything)", true, ""},
        {R"({"text":"x"}{"text":"y"})", true, ""},
        {"", false, "EOF"},
        {"  \r\n\t", false, "EOF"},
        {"{", false, ""},
        {"nonsense", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Rec r;
        auto st = json::decodeFirst(c.input, r);
        EXPECT_EQ(st.has_value(), c.ok);
        if (c.ok) {
            // In the row with two documents the second one says y, so this also shows that it was
            // not applied.
            EXPECT_EQ(r.Text, "x");
        }
        if (!st && !c.error.empty()) {
            EXPECT_EQ(st.error().message(), c.error);
        }
        // A failing row without an exact text only has to differ from EOF: "{" has begun a value,
        // so it must not pass for an empty input.
        if (!st && c.error.empty()) {
            EXPECT_NE(st.error().message(), "EOF");
        }
    }
}

// ---------------------------------------------------------------- hostile input

std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& core) {
    // For example, depth 2 with "[", "]" and core "1" gives [[1]]; depth 0 gives the core alone.
    // The reserved size is exactly the final length, so even the deepest cases are built without
    // regrowing the string.
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + core.size());
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += core;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(JsonRead, HostileInputNeverCrashes) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<bool> ok;  // absent: either answer is right
    };
    std::string manyDigits(100000, '9');
    // The enclosing object counts as a level: {"x": around maxDepth - 1 lists is exactly at the
    // limit, and one list more goes past it. A number as the core adds no level. Rec has no member
    // x or a, so these rows also show that the limit holds inside values that are skipped.
    std::vector<Case> cases = {
        {"nested lists up to the limit", "{\"x\":" + nested(json::maxDepth - 1, "[", "]", "") + ",\"text\":\"x\"}",
         true},
        {"nested objects up to the limit", nested(json::maxDepth, "{\"a\":", "}", "1"), true},
        {"nesting beyond the limit", "{\"x\":" + nested(json::maxDepth, "[", "]", "") + "}", false},
        {"ten thousand levels", nested(10000, "[", "]", ""), false},
        {"nesting far beyond the limit, never closed", std::string(1000000, '['), false},
        {"a hundred thousand digits for an integer", "{\"int\":" + manyDigits + "}", false},
        {"a hundred thousand digits, negative", "{\"int\":-" + manyDigits + "}", false},
        {"huge exponent", R"({"real":1e999999999999})", false},
        {"tiny exponent", R"({"real":1e-999999999999})", std::nullopt},
        {"huge number in an unknown member", "{\"zz\":" + manyDigits + "}", std::nullopt},
        {"escape cut off", R"({"text":"\u12)", false},
        {"escape with bad digits", R"({"text":"\uzzzz"})", false},
        {"surrogate escape cut off", R"({"text":"\ud800\u12"})", false},
        {"only a backslash", "\\", false},
        {"NUL bytes", std::string("{\"text\":\"a\0b\"}", 14), false},
        {"many members", [] {
             std::string s = "{";
             // Each of these members ends in a comma; the text member added last has none, which
             // keeps the document valid.
             for (int i = 0; i < 100000; ++i) s += "\"m" + std::to_string(i) + "\":[],";
             return s + "\"text\":\"x\"}";
         }(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rec r;
        auto st = json::decodeDocument(c.input, r);
        // A syntax error is fine; a type error is fine; nothing may crash.
        if (c.ok == true) {
            EXPECT_TRUE(st) << st.error().message();
        }
        // An optional without a value equals neither true nor false, so rows where either answer
        // is right skip both checks. Testing c.ok by itself would only ask whether an answer is
        // given.
        if (c.ok == false) {
            EXPECT_FALSE(st);
        }
        // The tree parser's verdict is not held to c.ok, which belongs to the typed decoder: that
        // one also refuses values that do not fit their member. The result is dereferenced only on
        // success.
        auto pv = json::parse(c.input);
        if (pv) {
            // The tree survives being copied, written and destroyed.
            json::Value copy = *pv;
            std::string out = json::encode(copy);
            EXPECT_FALSE(out.empty());
        }
    }
}

// Copying, writing and destroying the deepest value the reader accepts
// recurse once per level: that fits in a small thread stack.
TEST(JsonRead, DeepestValueFitsASmallStack) {
    // Each repetition opens an object and a list, two levels, so maxDepth / 2 of them reach
    // maxDepth when it is even. With one key per object and no spaces, the compact output must
    // equal this text byte for byte.
    const std::string text = nested(json::maxDepth / 2, "{\"a\":[", "]}", "1");  // every level used
    // Parsed once on the ordinary stack first, because the thread below dereferences its own
    // result without a check.
    ASSERT_TRUE(json::parse(text));
    std::string written;
    // std::thread offers no way to choose a stack size, hence the pthread calls. 1 << 20 bytes is
    // 1 MiB.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    // A pthread entry takes a single pointer, so input and output travel together. Both point to
    // locals of this test, which stay alive because the thread is joined before they go out of
    // scope.
    struct Work {
        const std::string* text;
        std::string* out;
    } work{&text, &written};
    pthread_t t;
    // A failed creation ends the test here, so the join below only ever sees a thread that was
    // started.
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      auto* w = static_cast<Work*>(p);
                      auto v = json::parse(*w->text);
                      // The copy and the original are both destroyed when this function returns,
                      // so destruction runs on the small stack as well.
                      json::Value copy = *v;
                      *w->out = json::encode(copy);
                      return nullptr;
                  },
                  &work),
              0);
    // The thread fills written through a pointer, so it must have finished before the comparison
    // reads it.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(written, text);
}

// ---------------------------------------------------------------- writing

struct Out {
    std::string B;
    std::int64_t A = 0;
    std::vector<std::string> List;
    // Absent is never set in these tests and is written as null. Present is given an empty list in
    // the first record and is then written as [].
    std::optional<std::vector<std::string>> Absent;
    std::optional<std::vector<std::string>> Present;
    std::map<std::string, std::string> Dict;
    std::shared_ptr<const Inner> Ptr;
    std::string Opt;
    double F = 0;
    bool Yes = false;
    std::vector<Inner> Items;

    template <class S, class V>
    static void fields(S& s, V& v) {
        // Members are written in the order of these calls, not by name: b comes before a in the
        // expected text, while the keys of Dict are sorted.
        v("b", s.B);
        v("a", s.A);
        v("list", s.List);
        v("absent", s.Absent);
        v("present", s.Present);
        v("dict", s.Dict);
        v("ptr", s.Ptr);
        // With omitEmpty the member is left out altogether while it is empty; the others are
        // written even at their zero values.
        v("opt", s.Opt, json::omitEmpty);
        v("f", s.F);
        v("yes", s.Yes);
        v("items", s.Items);
    }
};

TEST(JsonWrite, CompactAndIndentedFormsByteExact) {
    Out o;
    o.B = "x";
    o.A = -3;
    o.Present.emplace();
    // Keys come out in byte order, whatever order they are given in here: B is 0x42, _ is 0x5F, a
    // is 0x61, b is 0x62 and é starts with 0xC3.
    o.Dict = {{"b", "1"}, {"a", "2"}, {"B", "3"}, {"_", "4"}, {"\xC3\xA9", "5"}};
    o.F = 0.5;
    o.Yes = true;
    o.Items = {{"s", 1}, {"", 0}};
    EXPECT_EQ(json::encode(o),
              R"({"b":"x","a":-3,"list":[],"absent":null,"present":[],)"
              R"("dict":{"B":"3","_":"4","a":"2","b":"1","é":"5"},"ptr":null,"f":0.5,"yes":true,)"
              R"("items":[{"s":"s","n":1},{"s":"","n":0}]})");
    // Indenting leaves empty containers on one line as [] and {}, puts one space after each colon
    // and adds no newline at the end.
    EXPECT_EQ(json::encode(o, 2), R"({
  "b": "x",
  "a": -3,
  "list": [],
  "absent": null,
  "present": [],
  "dict": {
    "B": "3",
    "_": "4",
    "a": "2",
    "b": "1",
    "é": "5"
  },
  "ptr": null,
  "f": 0.5,
  "yes": true,
  "items": [
    {
      "s": "s",
      "n": 1
    },
    {
      "s": "",
      "n": 0
    }
  ]
})");

    // A record nobody has touched: zero numbers, false and empty texts still appear, and Present
    // is now null because it was never given a list.
    Out empty;
    EXPECT_EQ(json::encode(empty, 2), R"({
  "b": "",
  "a": 0,
  "list": [],
  "absent": null,
  "present": null,
  "dict": {},
  "ptr": null,
  "f": 0,
  "yes": false,
  "items": []
})");
    // Once it has content, the member shows up in its declared place, between ptr and f.
    o.Opt = "shown";
    EXPECT_NE(json::encode(o).find(R"("ptr":null,"opt":"shown","f")"), std::string::npos);
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay as they are
        {"\"\\/", R"("\"\\/")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caff\xC3\xA8 \xF0\x9F\x8E\xAC", "\"caff\xC3\xA8 \xF0\x9F\x8E\xAC\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::appendQuoted(out, c.in);
        EXPECT_EQ(out, c.out);
        // What is written reads back as what was given.
        std::string back;
        // A quoted text alone is a whole document, so it can be decoded straight into a plain
        // string.
        ASSERT_TRUE(json::decodeDocument(out, back)) << out;
        EXPECT_EQ(back, c.in);
    }
    // Invalid UTF-8 is never written as it is.
    std::string out;
    json::appendQuoted(out, "a\xFF");
    // What stands in for the bad byte is left open: it is enough that sanitizeUtf8 finds nothing
    // left to change.
    EXPECT_EQ(json::sanitizeUtf8(out), out);
}

TEST(JsonWrite, FloatFormatting) {
    struct Case {
        double v;
        const char* out;
    };
    // Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that range,
    // without zero padding: 1e-7, not 1e-07. The digits are as few as read back to the same
    // double, so 0.1 + 0.2 needs all seventeen while 1.5 needs two.
    const std::vector<Case> cases = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {4200000.0, "4200000"},
        {5e6, "5000000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.2345e-7, "1.2345e-7"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::formatFloat(c.v), c.out) << c.v;
        double back = 0;
        ASSERT_TRUE(json::decodeDocument(json::formatFloat(c.v), back));
        // -0.0 equals 0.0 in this comparison, so the sign of zero is checked only by the text
        // above.
        EXPECT_EQ(back, c.v);
    }
}

TEST(JsonWrite, ParsedValuesWriteAsSortedDictionaries) {
    // The second a replaces the first one whole, so y and b disappear. A dictionary member of a
    // record behaves differently: there the keys of both would be gathered.
    auto v = json::parse(R"({"z":1,"a":{"y":[true,null,"<"],"b":2.50},"a":{"c":3}})");
    ASSERT_TRUE(v);
    // The later duplicate wins; keys sorted at every level.
    EXPECT_EQ(json::encode(*v), R"({"a":{"c":3},"z":1})");
    auto w = json::parse(R"({"title":"<b>","list":[{"k2":1,"k1":2}]})");
    ASSERT_TRUE(w);
    // Sorting also reaches objects inside lists, and texts in a tree get the same escapes for <
    // and > as appendQuoted writes.
    EXPECT_EQ(json::encode(*w), R"({"list":[{"k1":2,"k2":1}],"title":"\u003cb\u003e"})");
}

}  // namespace
}  // namespace marlivo

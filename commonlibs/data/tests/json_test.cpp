/*
 * Exercises the JSON library through its public functions: parsing from wide text and from files,
 * reading, building, merging, cloning, writing and placeholder formatting. Most tests parse a
 * small literal into an owning pointer, then compare what the readers return or what the writer
 * produces. The helpers below do the repeated work of owning, measuring before writing, and
 * comparing two trees. Failure shows as a null pointer from the parser and as length 0 from the
 * writer.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/json.h"

namespace {

// Lets unique_ptr release a whole tree when it goes out of scope, including when an ASSERT leaves
// the test early.
struct Freer {
  void operator()(JSONValue *v) const { jsonValueFree(v); }
};
using Value = std::unique_ptr<JSONValue, Freer>;

// Text that does not parse gives an empty pointer, so the result can be tested as a condition.
Value parse(const std::wstring &text) { return Value(jsonValueParseWcs(text.c_str(), nullptr, 0)); }

// Works in two passes: the first call measures without the terminator, the second fills a buffer
// one character larger and must report the same length. The spare character is then cut off.
std::wstring serialize(const JSONValue *value) {
  size_t length = jsonValueSerialize(value, nullptr);
  std::wstring text(length + 1, L'\0');
  EXPECT_EQ(jsonValueSerializeWcs(value, text.data(), text.size()), length);
  text.resize(length);
  return text;
}

// Structural equality through the public readers only.
bool same(const JSONValue *a, const JSONValue *b) {
  // Two null pointers count as different, so a lookup that fails on both sides cannot pass as a
  // match.
  if (!a || !b || a->type != b->type) return false;
  switch (a->type) {
    case JSON_TYPE_NULL: return a == JSON_NULL && b == JSON_NULL;
    // The two sides get different defaults here and in the cases below, so two readers that both
    // fell back would compare unequal.
    case JSON_TYPE_NUMBER: return jsonNumberDef(a, 0) == jsonNumberDef(b, 1);
    case JSON_TYPE_BOOLEAN: return jsonBooleanDef(a, 0) == jsonBooleanDef(b, 1);
    case JSON_TYPE_STRING: return std::wstring(jsonStringDef(a, L"")) == jsonStringDef(b, L"?");
    case JSON_TYPE_LIST: {
      ListNode *x = jsonListDef(a, nullptr), *y = jsonListDef(b, nullptr);
      for (; x && y; x = x->next, y = y->next)
        if (!same(static_cast<JSONValue *>(x->data), static_cast<JSONValue *>(y->data))) return false;
      // The loop stops at the end of the shorter list; both pointers are null only if the lengths
      // agree.
      return !x && !y;
    }
    case JSON_TYPE_OBJECT: {
      ListNode *keys = jsonObjectGetKeys(a);
      ListNode *bkeys = jsonObjectGetKeys(b);
      // Equal key counts, with each key of a also found in b, mean that the key sets match
      // whatever their order.
      bool ok = listCount(keys) == listCount(bkeys);
      for (ListNode *k = keys; ok && k; k = k->next) {
        auto *key = static_cast<const wchar_t *>(k->data);
        ok = same(jsonObjectGet(a, key), jsonObjectGet(b, key));
      }
      // The key lists belong to the caller, so they are released on the unequal path as well.
      listRelease(keys, nullptr);
      listRelease(bkeys, nullptr);
      return ok;
    }
    default: return jsonReferenceDef(a, nullptr) == jsonReferenceDef(b, const_cast<JSONValue *>(a));
  }
}

// Repeats open and close depth times around middle: "[" and "]" with depth 2 give "[[]]".
std::wstring nested(const std::wstring &open, const std::wstring &close, size_t depth,
                    const std::wstring &middle = L"") {
  std::wstring text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += middle;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(Json, FirstWordIsTheType) {
  Value v = parse(LR"({"n":1,"s":"x","l":[],"o":{},"b":true,"z":null})");
  ASSERT_TRUE(v);
  // The types are compared with plain numbers, so renumbering the constants makes this test fail.
  EXPECT_EQ(v->type, 5);
  EXPECT_EQ(jsonObjectGet(v.get(), L"n")->type, 1);
  EXPECT_EQ(jsonObjectGet(v.get(), L"s")->type, 3);
  EXPECT_EQ(jsonObjectGet(v.get(), L"l")->type, 4);
  EXPECT_EQ(jsonObjectGet(v.get(), L"o")->type, 5);
  EXPECT_EQ(jsonObjectGet(v.get(), L"b")->type, JSON_TYPE_BOOLEAN);
  // A member holding null gives the JSON_NULL value, which differs from the nullptr returned for a
  // missing member.
  EXPECT_EQ(jsonObjectGet(v.get(), L"z"), JSON_NULL);
}

TEST(Json, ParseSerializeParseGivesAnEqualValue) {
  Value first = parse(LR"({"a":[1,"x",true],"b":{"c":null}})");
  ASSERT_TRUE(first);
  Value second = parse(serialize(first.get()));
  ASSERT_TRUE(second);
  EXPECT_TRUE(same(first.get(), second.get()));
  EXPECT_EQ(jsonNumberDef(jsonListGet(jsonObjectGet(second.get(), L"a"), 0), 0), 1);
  EXPECT_STREQ(jsonStringDef(jsonListGet(jsonObjectGet(second.get(), L"a"), 1), nullptr), L"x");
  EXPECT_EQ(jsonBooleanDef(jsonListGet(jsonObjectGet(second.get(), L"a"), 2), 0), 1);
  // The path lookup also tells a stored null from an absent member.
  EXPECT_EQ(jsonValueLocateMany(second.get(), L"b.c", 0), JSON_NULL);
}

TEST(Json, FileHoldingTheTextGivesTheSameValue) {
  const char *text = R"({"a":[1,"x",true],"b":{"c":null}})";
  FILE *file = std::tmpfile();
  ASSERT_TRUE(file);
  std::fputs(text, file);
  std::rewind(file);
  Value fromFile(jsonValueParseFile(file, nullptr));
  std::fclose(file);
  ASSERT_TRUE(fromFile);
  // The temporary made by parse lives until the end of the full expression, so its pointer is
  // valid throughout the comparison.
  EXPECT_TRUE(same(fromFile.get(), parse(LR"({"a":[1,"x",true],"b":{"c":null}})").get()));
}

TEST(Json, FileIsReadFromItsCurrentPosition) {
  FILE *file = std::tmpfile();
  ASSERT_TRUE(file);
  std::fputs("# header text\n{\"code\": \"de\"}\n", file);
  // The first line is 14 bytes long with its newline, so parsing starts at the brace. The newline
  // after the object must be accepted.
  std::fseek(file, 14, SEEK_SET);
  Value v(jsonValueParseFile(file, nullptr));
  std::fclose(file);
  ASSERT_TRUE(v);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(v.get(), L"code"), nullptr), L"de");
}

TEST(Json, HardwareDatabaseIsReadThroughMembersKeysListsAndStrings) {
  FILE *file = std::tmpfile();
  ASSERT_TRUE(file);
  std::fputs(R"({"P":{"VID":"09?A","PIDs":[{"admin":"0010","HID":"0020"}]}})", file);
  std::rewind(file);
  Value db(jsonValueParseFile(file, nullptr));
  std::fclose(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(jsonObjectDef(db.get(), nullptr));
  ListNode *keys = jsonObjectGetKeys(db.get());
  ASSERT_EQ(listCount(keys), 1u);
  // The key text is read through the list node, so the list is released only after the lookup that
  // uses it.
  EXPECT_STREQ(static_cast<const wchar_t *>(keys->data), L"P");
  JSONValue *product = jsonObjectGet(db.get(), static_cast<const wchar_t *>(keys->data));
  listRelease(keys, nullptr);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(product, L"VID"), L""), L"09?A");
  ListNode *pids = jsonListDef(jsonObjectGet(product, L"PIDs"), nullptr);
  ASSERT_EQ(listCount(pids), 1u);
  auto *entry = static_cast<JSONValue *>(pids->data);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(entry, L"admin"), L""), L"0010");
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(entry, L"HID"), L""), L"0020");
  // A missing member gives nullptr, which the string reader turns into the default; lookups can
  // therefore be chained without a check between them.
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(entry, L"missing"), L""), L"");
}

// Covers cut-off text, trailing commas, unknown escapes, lone surrogates, malformed UTF-8, text
// after the value and non-string keys. An escaped zero character is refused too: strings are
// handed out as null-terminated text, which it would cut short.
TEST(Json, BrokenTextGivesNull) {
  const char *cases[] = {
      "",
      "{",
      "{\"a\":}",
      "[1,]",
      "tru",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "{} x",
      "1 2",
      "\"a\\u0000b\"",
      "{\"a\":1,}",
      "[\"\xe2\x82\"]",
      "{1:2}",
      "nul",
  };
  for (const char *text : cases) {
    FILE *file = std::tmpfile();
    ASSERT_TRUE(file);
    std::fputs(text, file);
    std::rewind(file);
    JSONValue *v = jsonValueParseFile(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(v, nullptr) << text;
    // EXPECT does not stop the test, so a value parsed against expectation is still released here.
    jsonValueFree(v);
  }
  EXPECT_EQ(jsonValueParseFile(nullptr, nullptr), nullptr);
  EXPECT_EQ(jsonValueParseWcs(nullptr, nullptr, 0), nullptr);
  // A lone surrogate cannot be written in a wide literal, so the text is built from single
  // characters.
  const wchar_t invalid[] = {L'"', static_cast<wchar_t>(0xD800), L'"', 0};
  EXPECT_EQ(jsonValueParseWcs(invalid, nullptr, 0), nullptr);
}

TEST(Json, NestingDepthIsBounded) {
  EXPECT_TRUE(parse(nested(L"[", L"]", JSON_MAX_DEPTH)));
  EXPECT_FALSE(parse(nested(L"[", L"]", JSON_MAX_DEPTH + 1)));
  // One list around JSON_MAX_DEPTH - 1 objects reaches the limit exactly: lists and objects count
  // towards the same depth, and the number inside adds nothing.
  EXPECT_TRUE(parse(L"[" + nested(L"{\"a\":", L"}", JSON_MAX_DEPTH - 1, L"1") + L"]"));
  // Each repetition opens two levels, so half the limit plus one repetitions go past it.
  EXPECT_FALSE(parse(nested(L"{\"a\":[", L"]}", JSON_MAX_DEPTH / 2 + 1)));
  // Input nested this deeply must be refused without using up the stack.
  EXPECT_FALSE(parse(std::wstring(200000, L'[')));
}

TEST(Json, DeepValuesBuiltByHandAreFreedAndRefusedForWriting) {
  JSONValue *root = jsonListCreate(nullptr);
  JSONValue *inner = root;
  for (int i = 0; i < 100000; ++i) {
    JSONValue *next = jsonListCreate(nullptr);
    // Each new list becomes element 0 of the one before and belongs to it from then on, so freeing
    // root releases the whole chain.
    ASSERT_TRUE(jsonListSet(inner, 0, next));
    inner = next;
  }
  // Trees built by hand can go deeper than the parser allows. Writing and cloning refuse them,
  // while freeing has to cope with 100000 levels.
  EXPECT_EQ(jsonValueSerialize(root, nullptr), 0u);
  EXPECT_EQ(jsonValueClone(root), nullptr);
  jsonValueFree(root);
}

TEST(Json, ReadersAreNullSafeAndGiveDefaults) {
  Value list = parse(L"[1]");
  // This is merely a distinct non-null address to compare with; it does not point to a real map.
  Map *fallback = reinterpret_cast<Map *>(&list);
  EXPECT_EQ(jsonObjectGet(nullptr, L"k"), nullptr);
  EXPECT_EQ(jsonObjectGet(list.get(), L"k"), nullptr);
  EXPECT_EQ(jsonObjectDef(list.get(), fallback), fallback);
  EXPECT_EQ(jsonObjectDef(nullptr, fallback), fallback);
  EXPECT_STREQ(jsonStringDef(list.get(), L"d"), L"d");
  EXPECT_EQ(jsonNumberDef(nullptr, 7), 7);
  EXPECT_EQ(jsonBooleanDef(list.get(), 3), 3);
  EXPECT_EQ(jsonListDef(nullptr, nullptr), nullptr);
  EXPECT_EQ(jsonReferenceDef(list.get(), fallback), fallback);
  EXPECT_EQ(jsonListGet(list.get(), 1), nullptr);
  EXPECT_EQ(jsonListGet(nullptr, 0), nullptr);
  EXPECT_EQ(jsonObjectGetKeys(list.get()), nullptr);
  jsonValueFree(nullptr);
  // JSON_NULL is a shared value: it can be passed to the free function and still be read
  // afterwards.
  jsonValueFree(JSON_NULL);
  EXPECT_EQ(JSON_NULL->type, JSON_TYPE_NULL);
}

TEST(Json, ObjectsTakeOverMapsAndSetReplaces) {
  // Keys and values alternate until a null key ends the arguments. The null value stored under "n"
  // reads back as JSON_NULL.
  Value object(jsonObjectCreate(mapConstruct(521, L"k", jsonNumberCreate(1), L"n", static_cast<void *>(nullptr), L"s",
                                             jsonStringCreate(L"v"), static_cast<const wchar_t *>(nullptr))));
  ASSERT_TRUE(object);
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(object.get(), L"k"), 0), 1);
  EXPECT_EQ(jsonObjectGet(object.get(), L"n"), JSON_NULL);
  EXPECT_TRUE(jsonObjectSet(object.get(), L"k", jsonStringCreate(L"two")));
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(object.get(), L"k"), nullptr), L"two");
  EXPECT_FALSE(jsonObjectSet(nullptr, L"k", jsonNumberCreate(2)));
  EXPECT_FALSE(jsonObjectSet(object.get(), nullptr, jsonNumberCreate(2)));
  // An object placed inside itself would form a cycle, which neither writing nor freeing could
  // walk to an end.
  EXPECT_FALSE(jsonObjectSet(object.get(), L"self", object.get()));
  // The text also shows that the refused calls above changed nothing.
  EXPECT_EQ(serialize(object.get()), LR"({"k":"two","n":null,"s":"v"})");
}

TEST(Json, ListSetReplacesAppendsAndRefusesGaps) {
  Value list(jsonListCreate(nullptr));
  EXPECT_TRUE(jsonListSet(list.get(), 0, jsonNumberCreate(1)));
  // An index equal to the current count appends. With two elements, index 5 would leave a gap and
  // is refused.
  EXPECT_TRUE(jsonListSet(list.get(), 1, jsonNumberCreate(2)));
  EXPECT_TRUE(jsonListSet(list.get(), 0, jsonStringCreate(L"a")));
  EXPECT_FALSE(jsonListSet(list.get(), 5, jsonNumberCreate(3)));
  EXPECT_FALSE(jsonListSet(nullptr, 0, jsonNumberCreate(3)));
  EXPECT_EQ(serialize(list.get()), LR"(["a",2])");
}

TEST(Json, MergeReplacesEqualKeysAndCopies) {
  Value target = parse(LR"({"a":1,"b":2})");
  Value source = parse(LR"({"b":{"x":[3]},"c":4})");
  // A key present in both objects takes the value from source, keys found only in target stay, and
  // new ones are added.
  ASSERT_TRUE(jsonObjectMerge(target.get(), source.get()));
  EXPECT_EQ(serialize(target.get()), LR"({"a":1,"b":{"x":[3]},"c":4})");
  source.reset();  // the target holds copies
  EXPECT_EQ(jsonNumberDef(jsonValueLocateMany(target.get(), L"b.x.0", 0), 0), 3);
  EXPECT_FALSE(jsonObjectMerge(target.get(), nullptr));
}

TEST(Json, LocateManyFollowsDottedPaths) {
  Value v = parse(LR"({"events":{"DEV_CUSTOM":["ab*"]},"list":[{"k":5}]})");
  JSONValue *custom = jsonValueLocateMany(v.get(), L"events.DEV_CUSTOM", 0);
  ASSERT_TRUE(custom);
  EXPECT_STREQ(jsonStringDef(jsonListGet(custom, 0), nullptr), L"ab*");
  // A numeric path part selects a list element, so "list.0.k" reads member k of the first entry.
  EXPECT_EQ(jsonNumberDef(jsonValueLocateMany(v.get(), L"list.0.k", 0), 0), 5);
  EXPECT_EQ(jsonValueLocateMany(v.get(), L"events.MISSING", 0), nullptr);
  // A part that is not a number finds nothing in a list, and a path cannot continue below a
  // string.
  EXPECT_EQ(jsonValueLocateMany(v.get(), L"list.x", 0), nullptr);
  EXPECT_EQ(jsonValueLocateMany(v.get(), L"events.DEV_CUSTOM.0.deeper", 0), nullptr);
  EXPECT_EQ(jsonValueLocateMany(nullptr, L"a", 0), nullptr);
}

TEST(Json, BinaryStringsHoldBase64) {
  const unsigned char bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
  Value s(jsonStringCreateFromBinary(bytes, sizeof bytes));
  ASSERT_TRUE(s);
  std::wstring text = jsonStringDef(s.get(), L"");
  // Base64 turns each started group of three bytes into four characters: 16 bytes make 6 groups,
  // so 24 characters.
  ASSERT_EQ(text.size(), 24u);
  std::string narrow(text.begin(), text.end());
  unsigned char decoded[18];
  // EVP_DecodeBlock counts padding as zero bytes and reports 6 * 3 = 18, so only the first 16 are
  // compared.
  ASSERT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(narrow.data()), 24), 18);
  EXPECT_EQ(0, std::memcmp(decoded, bytes, 16));
  Value empty(jsonStringCreateFromBinary(nullptr, 0));
  EXPECT_STREQ(jsonStringDef(empty.get(), nullptr), L"");
}

TEST(Json, ReferencesComeFromTheMap) {
  int target = 0;
  Map *refs =
      mapConstruct(521, L"onCancelClicked", static_cast<void *>(&target), static_cast<const wchar_t *>(nullptr));
  Value v(jsonValueParseWcs(LR"({"callback":"onCancelClicked","text":"plain"})", refs, 0));
  // The map is released before the value is read, so the parsed reference must hold the mapped
  // pointer itself.
  mapRelease(refs, nullptr);
  ASSERT_TRUE(v);
  // A string equal to a key of the map becomes a reference; other strings stay as they are.
  EXPECT_EQ(jsonObjectGet(v.get(), L"callback")->type, JSON_TYPE_REFERENCE);
  EXPECT_EQ(jsonReferenceDef(jsonObjectGet(v.get(), L"callback"), nullptr), &target);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(v.get(), L"text"), nullptr), L"plain");
  Value copy(jsonValueClone(v.get()));
  // Cloning copies the pointer and not what it points to, so both trees refer to the same target.
  EXPECT_EQ(jsonReferenceDef(jsonObjectGet(copy.get(), L"callback"), nullptr), &target);
}

TEST(Json, WritingNumbersTextsAndSmallBuffers) {
  Value v = parse(LR"([5,0.5,-3,1e300,"\u20ac\ud83d\ude00\n\"q\""])");
  ASSERT_TRUE(v);
  // The escaped surrogate pair is read as one character and written unescaped, while the newline
  // and the quotes are escaped again.
  EXPECT_EQ(serialize(v.get()), L"[5,0.5,-3,1e+300,\"\u20ac\U0001F600\\n\\\"q\\\"\"]");
  std::string utf8(64, '\0');
  size_t n = jsonValueSerializeStr(v.get(), utf8.data(), utf8.size());
  EXPECT_EQ(std::string(utf8.c_str()), "[5,0.5,-3,1e+300,\"\xe2\x82\xac\xf0\x9f\x98\x80\\n\\\"q\\\"\"]");
  // The byte count leaves out the terminator, as the wide writer's count does.
  EXPECT_EQ(n, std::strlen(utf8.c_str()));
  wchar_t small[4] = {L'x', L'x', L'x', L'x'};
  // A buffer that is too small gives 0 and an empty text instead of a cut-off one, which would not
  // be valid JSON.
  EXPECT_EQ(jsonValueSerializeWcs(v.get(), small, 4), 0u);
  EXPECT_EQ(small[0], L'\0');
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
  Value invalid(jsonStringCreate(bad));
  EXPECT_EQ(jsonValueSerialize(invalid.get(), nullptr), 0u);
  // No valid JSON text is empty, so length 0 can stand for failure without ambiguity.
  EXPECT_EQ(jsonValueSerialize(nullptr, nullptr), 0u);
}

TEST(Json, CloneIsDeepAndIndependent) {
  Value v = parse(LR"({"a":[1,{"b":"c"}],"d":false})");
  Value copy(jsonValueClone(v.get()));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(same(v.get(), copy.get()));
  // The original goes first, so the read below would touch freed memory if the clone shared any
  // node with it.
  v.reset();
  EXPECT_STREQ(jsonStringDef(jsonValueLocateMany(copy.get(), L"a.1.b", 0), nullptr), L"c");
}

TEST(Json, RepeatedMemberKeepsTheLastValue) {
  Value v = parse(LR"({"a":[1],"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(v.get(), L"a"), 0), 2);
}

TEST(StringFormat, PlaceholdersBecomeMemberTexts) {
  Value props = parse(LR"({"n":"Bo","count":3,"flag":true,"none":null})");
  // The result counts the terminator: "Hi Bo!" has 6 characters, which gives 7. A null buffer of
  // size 0 only measures.
  EXPECT_EQ(stringFormat(nullptr, 0, L"Hi {n}!", JSONValueFormatter, props.get()), 7u);
  struct Case {
    const wchar_t *format;
    const wchar_t *result;
  } cases[] = {
      {L"Hi {n}!", L"Hi Bo!"},
      {L"{count} files, {flag}", L"3 files, true"},
      {L"[{none}]", L"[]"},
      {L"{missing} stays", L"{missing} stays"},
      {L"open { and {n", L"open { and {n"},
      {L"{{n}}", L"{Bo}"},
      {L"", L""},
  };
  for (const Case &c : cases) {
    size_t needed = stringFormat(nullptr, 0, c.format, JSONValueFormatter, props.get());
    // The filler shows that the terminator is really written, since the buffer has exactly the
    // measured size.
    std::wstring out(needed, L'#');
    EXPECT_EQ(stringFormat(out.data(), out.size(), c.format, JSONValueFormatter, props.get()), needed);
    EXPECT_STREQ(out.c_str(), c.result) << c.format;
    EXPECT_EQ(needed, std::wcslen(c.result) + 1);
  }
  wchar_t small[4];
  // Unlike the JSON writer, formatting cuts the text to fit: three characters and the terminator
  // are stored, and the full size of 7 is still returned.
  EXPECT_EQ(stringFormat(small, 4, L"Hi {n}!", JSONValueFormatter, props.get()), 7u);
  EXPECT_STREQ(small, L"Hi ");
  EXPECT_EQ(stringFormat(small, 4, nullptr, JSONValueFormatter, props.get()), 0u);
  // Without an object to look in, the placeholder stays: three characters and the terminator make
  // 4.
  EXPECT_EQ(stringFormat(nullptr, 0, L"{n}", JSONValueFormatter, nullptr), 4u);
}

}  // namespace

/*
 * Tests the JSON writer in two ways at once: its output is compared with the exact expected text,
 * and the same output is parsed again by the reader from the test support. The first two tests
 * work on single string literals, the third on a whole document built call by call. The last one
 * tests the reader itself, because the others rely on its verdict.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json_reader.h"

namespace {

// Every byte a manifest could hold comes out as valid JSON that reads back
// as meant: escapes for what a string cannot hold as it is, valid UTF-8
// kept, any other byte read as Latin-1.
TEST(JsonWriterTest, StringsAreEscapedAndReadBackAsMeant) {
  const struct {
    std::string bytes;
    std::string written;
    std::string read_back;  // UTF-8
  } cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"", "\"\"", ""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
      {"lib\\core.dat", "\"lib\\\\core.dat\"", "lib\\core.dat"},
      {"a/b", "\"a/b\"", "a/b"},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {std::string("nul\0x", 5), "\"nul\\u0000x\"", std::string("nul\0x", 5)},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\"", "\x01\x1f\x7f"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},                      // UTF-8 kept
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9", "\"caf\\u00e9\"", "caf\xc3\xa9"},                            // Latin-1 byte
      {"\xff\xfe", "\"\\u00ff\\u00fe\"", "\xc3\xbf\xc3\xbe"},
      {"\xc3", "\"\\u00c3\"", "\xc3\x83"},                                     // cut sequence
      {"\xc3(", "\"\\u00c3(\"", "\xc3\x83("},                                  // bad continuation
      {"\xc0\xaf", "\"\\u00c0\\u00af\"", "\xc3\x80\xc2\xaf"},                  // overlong '/'
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\"", "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // > U+10FFFF
      {"\xe2\x80\xa8", "\"\\u2028\"", "\xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    std::string written = JsonQuoted(c.bytes);
    EXPECT_EQ(written, c.written);
    JsonValue value;
    std::string error;
    // ASSERT leaves the whole test at the first literal that does not parse, because value would
    // then have nothing to compare.
    ASSERT_TRUE(JsonParse(written, &value, &error)) << error;
    EXPECT_EQ(value.kind, JsonValue::kString);
    EXPECT_EQ(value.text, c.read_back);
  }
}

// Every byte value alone and behind a valid sequence: always valid JSON.
TEST(JsonWriterTest, EveryByteGivesValidJson) {
  for (int b = 0; b < 256; ++b) {
    // The byte stands both before a valid sequence and at the very end. A lead byte such as c3 is
    // thus cut off once by another lead byte and once by the end of the string.
    std::string bytes = std::string(1, static_cast<char>(b)) + "\xc3\xa9" + std::string(1, static_cast<char>(b));
    JsonValue value;
    std::string error;
    EXPECT_TRUE(JsonParse(JsonQuoted(bytes), &value, &error)) << b << ": " << error;
  }
}

TEST(JsonWriterTest, DocumentsNestAndIndent) {
  JsonWriter writer;
  JsonBeginObject(&writer);
  JsonKey(&writer, "name");
  JsonString(&writer, "Kelvane \"Sample\"");
  JsonKey(&writer, "count");
  JsonInt(&writer, -12);
  JsonKey(&writer, "ok");
  JsonBool(&writer, true);
  JsonKey(&writer, "none");
  // The empty string becomes null here, while the "x" put into the list further down by the same
  // call stays a string.
  JsonStringOrNull(&writer, "");
  JsonKey(&writer, "empty");
  // An array closed without a member stays on one line as [], and the empty object in the list
  // likewise as {}.
  JsonBeginArray(&writer);
  JsonEndArray(&writer);
  JsonKey(&writer, "list");
  JsonBeginArray(&writer);
  JsonBeginObject(&writer);
  JsonEndObject(&writer);
  JsonBeginObject(&writer);
  JsonKey(&writer, "k\n");
  JsonBool(&writer, false);
  JsonEndObject(&writer);
  JsonStringOrNull(&writer, "x");
  JsonEndArray(&writer);
  JsonEndObject(&writer);
  EXPECT_EQ(writer.out,
            "{\n"
            "  \"name\": \"Kelvane \\\"Sample\\\"\",\n"
            "  \"count\": -12,\n"
            "  \"ok\": true,\n"
            "  \"none\": null,\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    {},\n"
            "    {\n"
            "      \"k\\n\": false\n"
            "    },\n"
            "    \"x\"\n"
            "  ]\n"
            "}\n");
  JsonValue value;
  std::string error;
  ASSERT_TRUE(JsonParse(writer.out, &value, &error)) << error;
  // The lookup uses a real newline, so it succeeds only if the escape in the key was undone.
  EXPECT_EQ(value["list"].items[1]["k\n"].kind, JsonValue::kBool);
  EXPECT_EQ(value["count"].Int(), -12);
}

// The reader the tests check documents with refuses what is not JSON, so
// that a writer fault cannot pass as a document.
TEST(JsonReaderTest, RefusesWhatIsNotStrictJson) {
  // Among these are trailing commas, a key given twice, a raw control byte, surrogates without
  // their partner, bytes that are not UTF-8, a leading zero and two documents in a row.
  const char* const bad[] = {
      "",        "{",          "{\"a\" 1}",     "{\"a\":1,}", "[1,]",       "{\"a\":1,\"a\":2}", "\"\x01\"",
      "\"\\x\"", "\"\\u12\"",  "\"\\ud800\"",   "\"\\udc00\"", "\"\xc3\"", "\"\xe9t\xe9\"",   "01",
      "1.",      "tru",        "[1] [2]",       "{1:2}",      "\"open",
  };
  for (const char* text : bad) {
    JsonValue value;
    std::string error;
    EXPECT_FALSE(JsonParse(text, &value, &error)) << ::testing::PrintToString(std::string(text));
    EXPECT_FALSE(error.empty());
  }
  JsonValue value;
  std::string error;
  // The accepted counterpart: the pair d83d de00 joins to U+1F600, four bytes in UTF-8, and an
  // escaped slash reads as a plain one.
  ASSERT_TRUE(JsonParse(" {\"a\": [1, -2.5, null, \"\\ud83d\\ude00\\/\"]} ", &value, &error)) << error;
  EXPECT_EQ(value["a"].items[3].text, "\xf0\x9f\x98\x80/");
  // A number keeps its source text, so -2.5 is compared without floating point.
  EXPECT_EQ(value["a"].items[1].text, "-2.5");
}

}  // namespace

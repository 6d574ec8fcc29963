#include "tag.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Attributes = std::map<std::string, std::string>;

struct ParseCase {
  const char* line;
  std::string name;
  Attributes attributes;
  std::string text = "";
};

void ExpectParses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    Tag tag;
    ASSERT_TRUE(TagParse(c.line, &tag));
    EXPECT_EQ(tag.name, c.name);
    EXPECT_EQ(tag.attributes, c.attributes);
    EXPECT_EQ(tag.text, c.text);
  }
}

void ExpectRefused(const std::vector<const char*>& lines) {
  for (const char* line : lines) {
    Tag tag;
    EXPECT_FALSE(TagParse(line, &tag)) << "[" << line << "]";
  }
}

TEST(TagParseTest, EveryTagKelvaneSends) {
  ExpectParses({
      {"<BEGIN title=\"Component List\">", "BEGIN", {{"title", "Component List"}}},
      {"<BEGIN title=\"Sample 7.1 SP1 Installer\"  copyright=\"(c) Sample\"  silent=Y  imageid=sample-server>",
       "BEGIN",
       {{"title", "Sample 7.1 SP1 Installer"}, {"copyright", "(c) Sample"}, {"silent", "Y"},
        {"imageid", "sample-server"}}},
      {"<GETVAR LISTCOMPONENTS>", "GETVAR", {}, "LISTCOMPONENTS"},
      {"<GETLOGFILE var=logfile>", "GETLOGFILE", {{"var", "logfile"}}},
      {"<SYNC>", "SYNC", {}},
      {"<SETVAR var=\"INSTALLDIR\" value='\\opt\\x'>", "SETVAR", {{"var", "INSTALLDIR"}, {"value", "\\opt\\x"}}},
      {"<INPUTDIR var=INSTALLDIR label='Installation path' default='\\opt\\detected'>", "INPUTDIR",
       {{"var", "INSTALLDIR"}, {"label", "Installation path"}, {"default", "\\opt\\detected"}}},
      {"<INPUTCHOICE var=BACKUP label='Save a backup?' choices='Yes:No'>", "INPUTCHOICE",
       {{"var", "BACKUP"}, {"label", "Save a backup?"}, {"choices", "Yes:No"}}},
      {"<EXTRACTFILE src='conf\\my app.conf' dest='\\opt\\x\\my app.conf'>", "EXTRACTFILE",
       {{"src", "conf\\my app.conf"}, {"dest", "\\opt\\x\\my app.conf"}}},
      {"<SETLOGFILE location='\\opt\\x\\logs\\install.log'>", "SETLOGFILE",
       {{"location", "\\opt\\x\\logs\\install.log"}}},
      {"<JOURNAL file='\\opt\\x\\.manifest.hive'>", "JOURNAL", {{"file", "\\opt\\x\\.manifest.hive"}}},
      {"<SETLOCKFILE file='\\opt\\x\\.instlock'>", "SETLOCKFILE", {{"file", "\\opt\\x\\.instlock"}}},
  });
}

// Values are written without escapes: a quote ends one only where the tag or
// another attribute follows.
TEST(TagParseTest, ValuesInEitherQuoteStyleHoldWhatTheyAreGiven) {
  ExpectParses({
      {"<SETVAR var=\"NEW\" value='it's a value'>", "SETVAR", {{"var", "NEW"}, {"value", "it's a value"}}},
      {"<SETVAR var=\"a\"b\" value=\"say \"hi\"\">", "SETVAR", {{"var", "a\"b"}, {"value", "say \"hi\""}}},
      {"<SETVAR var=\"X\" value=''>", "SETVAR", {{"var", "X"}, {"value", ""}}},
      {"<BEGIN title=\"T\"  imageid=>", "BEGIN", {{"title", "T"}, {"imageid", ""}}},
      {"<INPUTDIR label='a > b' var=D>", "INPUTDIR", {{"label", "a > b"}, {"var", "D"}}},
      {"<SETVAR var=\"X\" value='a' c=d'>", "SETVAR", {{"var", "X"}, {"value", "a"}, {"c", "d'"}}},
      {"<SETVAR value='two  blanks' var=X>", "SETVAR", {{"value", "two  blanks"}, {"var", "X"}}},
  });
}

TEST(TagParseTest, GetVarKeepsAllUpToTheBracketAsTheName) {
  ExpectParses({
      {"<GETVAR A B=c>", "GETVAR", {}, "A B=c"},
      {"<GETVAR  A>", "GETVAR", {}, " A"},
      {"<SYNC >", "SYNC", {}},
      {"<UNKNOWN a=b>", "UNKNOWN", {{"a", "b"}}},
  });
}

TEST(TagParseTest, RefusesMalformedLines) {
  ExpectRefused({
      "<SYNC",                                 // no closing bracket
      "<SYNC x",
      "<SYNC>junk",                            // trailing garbage
      "<SYNC> x>",
      "<GETVAR A> and more",
      "<SETVAR var=\"A\" value='unterminated>",  // unterminated attribute
      "<SETVAR var=\"A>",
      "<SETVAR novalue>",                       // an attribute without '='
      "<EXTRACTFILE src='a' dest>",
      "<sync>",                                 // names are upper case
      "<SYNC2>",
      "<>",
      "<",
      "",
      "not a tag>",
  });
}

TEST(TagParseTest, AMissingAttributeDiffersFromAnEmptyOne) {
  Tag tag;
  ASSERT_TRUE(TagParse("<EXTRACTFILE src='' dest='x'>", &tag));
  EXPECT_TRUE(TagHasAttribute(tag, "src"));
  EXPECT_EQ(TagAttribute(tag, "src"), "");
  EXPECT_FALSE(TagHasAttribute(tag, "var"));
  EXPECT_EQ(TagAttribute(tag, "var"), "");
}

TEST(FindTagTest, FindsTheFirstKnownTagInALine) {
  const size_t none = std::string::npos;
  struct Case {
    const char* line;
    size_t at;
  } cases[] = {
      {"<SYNC>", 0},
      {"<GETVAR X>", 0},
      {"<MESSAGE 'x'>", 0},
      {"<VERBOSEMESSAGE '", 0},
      {"<SYNC x", 0},  // a tag, though not one that can be read
      {"partial output<GETVAR X>", 14},
      {"a < b <SYNC>", 6},
      {"<<SYNC>", 1},
      {"<html>", none},  // lines that merely start with '<'
      {"<SYNCHRONIZE>", none},
      {"<SYNC", none},
      {"<", none},
      {"", none},
      {"no tag here", none},
  };
  for (const Case& c : cases) EXPECT_EQ(FindTag(c.line), c.at) << "[" << c.line << "]";
}

TEST(MessageTest, OpeningAndEnd) {
  struct Case {
    const char* line;
    size_t opening;
    bool verbose;
  } cases[] = {
      {"<MESSAGE 'text'>", 10, false},
      {"<MESSAGE '", 10, false},
      {"<VERBOSEMESSAGE '  core '>", 17, true},
      {"<MESSAGE text>", 0, false},
      {"<MESSAGES 'x'>", 0, false},
      {"<GETVAR X>", 0, false},
      {"text <MESSAGE 'x'>", 0, false},
  };
  for (const Case& c : cases) {
    bool verbose = !c.verbose;
    EXPECT_EQ(MessageOpening(c.line, &verbose), c.opening) << c.line;
    EXPECT_EQ(verbose, c.verbose) << c.line;
  }
  EXPECT_TRUE(EndsMessage("text'>"));
  EXPECT_TRUE(EndsMessage("'>"));
  EXPECT_FALSE(EndsMessage(">"));
  EXPECT_FALSE(EndsMessage("text'"));
  EXPECT_FALSE(EndsMessage("text' >"));
  EXPECT_FALSE(EndsMessage(""));
}

}  // namespace

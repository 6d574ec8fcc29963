/*
 * Checks the tag reader line by line, mostly through tables of a line and what must come of it.
 * Lines that must read one way go through TagParse; lines that may be unreadable or ambiguous go
 * through TagRead, whose doubt text is compared as well. One test closes the circle: kelvane's own
 * writers print tags into a temporary file, and what is read back must equal what was put in. The
 * last tests cover finding a tag behind other output and the opening and end of messages. Tags
 * stand in C++ literals here, so each doubled backslash is a single one in the line.
 */
#include "tag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dialogue/dialogue.h"
#include "support/streams.h"

namespace {

using Attributes = std::map<std::string, std::string>;

// One line and all that must be read from it. The text stays empty except for GETVAR, so other
// rows leave it out and thereby also check that nothing was put there.
struct ParseCase {
  const char* line;
  std::string name;
  Attributes attributes;
  std::string text = "";
};

// The attributes are compared as a whole map, so one too many fails just as a missing one does.
// ASSERT_TRUE leaves only this function: the rows after an unreadable line are skipped, while the
// calling test goes on.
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

// A refused line does not stop the loop, so one run shows all lines that were wrongly accepted.
// TagParse returns false for unreadable and for ambiguous lines alike; this helper does not tell
// them apart.
void ExpectRefused(const std::vector<const char*>& lines) {
  for (const char* line : lines) {
    Tag tag;
    EXPECT_FALSE(TagParse(line, &tag)) << "[" << line << "]";
  }
}

TEST(TagParseTest, EveryTagKelvaneSends) {
  // The second BEGIN has two blanks between its attributes, which the reader skips, and bare
  // values, which end at the next blank or at the closing bracket.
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
  // In value='a' c=d' the quote after a is followed by a blank and c=, so the value ends there; c
  // is then unquoted and takes all up to the bracket, its stray quote included. In "say "hi""
  // neither inner quote has a blank or the final bracket behind it, so the search runs on to the
  // last one.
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

// Only the one blank after GETVAR is dropped, so a second blank becomes part of the text, and B=c
// is not taken for an attribute. For other tags blanks before the bracket mean nothing. The reader
// does not check the name against the known tags; FindTag does that.
TEST(TagParseTest, GetVarKeepsAllUpToTheBracketAsTheName) {
  ExpectParses({
      {"<GETVAR A B=c>", "GETVAR", {}, "A B=c"},
      {"<GETVAR  A>", "GETVAR", {}, " A"},
      {"<SYNC >", "SYNC", {}},
      {"<UNKNOWN a=b>", "UNKNOWN", {{"a", "b"}}},
  });
}

// The last character must be the closing bracket, and after the upper-case name only that bracket
// or a blank may come. So "<SYNC> x>" fails although it ends in a bracket: the one right behind
// the name is not the last. "<sync>" fails because no upper-case letter is found and an s stands
// where a blank should.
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

// TagAttribute gives an empty string in both cases; code that must tell them apart has to ask
// TagHasAttribute.
TEST(TagParseTest, AMissingAttributeDiffersFromAnEmptyOne) {
  Tag tag;
  ASSERT_TRUE(TagParse("<EXTRACTFILE src='' dest='x'>", &tag));
  EXPECT_TRUE(TagHasAttribute(tag, "src"));
  EXPECT_EQ(TagAttribute(tag, "src"), "");
  EXPECT_FALSE(TagHasAttribute(tag, "var"));
  EXPECT_EQ(TagAttribute(tag, "var"), "");
}

// What a value could have been made to say by text that kelvane put in it:
// none of these is acted on, and the run is stopped on them.
TEST(TagReadTest, RefusesATagThatReadsMoreThanOneWay) {
  // The order of the checks decides which doubt is reported. A name given twice comes first and
  // counts for every tag; the other two look only at attributes the front end acts on. The
  // SETLOCKFILE value also holds a quote and bracket where the tag could end, but for paths the
  // enclosing quote is tested first. SETVAR is free text and skips that test, so the same shape is
  // reported there as a possible end.
  struct Case {
    const char* line;
    const char* doubt;
  } cases[] = {
      // A source named lib\x' dest='\tmp\outside\inj.txt, as kelvane wrote it.
      {"<EXTRACTFILE src='lib\\x' dest='\\tmp\\outside\\inj.txt' dest='\\opt\\x\\lib\\x' "
       "dest='\\tmp\\outside\\inj.txt'>",
       "the attribute dest is given twice"},
      {"<EXTRACTFILE src='a' dest='\\opt\\x\\a' src='b'>", "the attribute src is given twice"},
      {"<EXTRACTFILE src='it's' dest='\\opt\\x\\a'>", "the value of src holds the quote that encloses it"},
      {"<JOURNAL file='\\opt\\x\\it's'>", "the value of file holds the quote that encloses it"},
      {"<JOURNAL file=\"\\opt\\\"x\">", "the value of file holds the quote that encloses it"},
      {"<SETLOCKFILE file='\\opt\\x\\.instlock'> and text'>",
       "the value of file holds the quote that encloses it"},
      {"<SETLOGFILE location=\\opt\\x\\install.log>more>", "the tag could end inside the value of location"},
      {"<SETVAR var=\"INSTALLDIR\" value='\\opt\\x' var='PATCHNAME'>", "the attribute var is given twice"},
      {"<SETVAR var=\"A\" value='1' value='2'>", "the attribute value is given twice"},
      {"<SETVAR var=\"A\" value='x'> and text'>", "the tag could end inside the value of value"},
      {"<SETVAR var=A>B value='1'>", "the tag could end inside the value of var"},
      // Every tag: whichever of the two is taken, the other was written too.
      {"<INPUTDIR var=INSTALLDIR label='Installation path' var=BACKUP>", "the attribute var is given twice"},
      {"<BEGIN title=\"T\" title=\"U\">", "the attribute title is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Tag tag;
    std::string doubt;
    EXPECT_EQ(TagRead(c.line, &tag, &doubt), kTagAmbiguous);
    EXPECT_EQ(doubt, c.doubt);
    // The attributes are copied into the tag only after the doubt came back empty. The name is set
    // earlier and is there even for an ambiguous line.
    EXPECT_TRUE(tag.attributes.empty()) << "nothing of it is to be acted on";
    Tag again;
    EXPECT_FALSE(TagParse(c.line, &again));
  }
}

// The last row gives src twice with the same value and is still ambiguous, since only the names
// are compared.
TEST(TagReadTest, TellsAnUnreadableTagFromAnAmbiguousOne) {
  struct Case {
    const char* line;
    TagReading reading;
  } cases[] = {
      {"<SYNC>", kTagRead},
      {"<SYNC>junk", kTagUnreadable},
      {"<SETVAR var=\"A\" value='unterminated>", kTagUnreadable},
      {"<EXTRACTFILE src='a' dest>", kTagUnreadable},
      {"<EXTRACTFILE src='a' src='a'>", kTagAmbiguous},
  };
  for (const Case& c : cases) {
    Tag tag;
    // Filled beforehand to show that the reader clears it even when it gives up on a line at once;
    // a caller may reuse the string.
    std::string doubt = "left over";
    EXPECT_EQ(TagRead(c.line, &tag, &doubt), c.reading) << c.line;
    EXPECT_EQ(doubt.empty(), c.reading != kTagAmbiguous) << c.line;
  }
}

// A path holds no quote of the kind that encloses it, so a path's value ends
// at the first one: what follows is another attribute, whatever it says.
TEST(TagReadTest, PathsReadOneWayWhateverElseTheyHold) {
  // Brackets, double quotes and a name= inside a value are harmless as long as the enclosing quote
  // does not stand before them: in 'a dest=b.log' no quote precedes the blank, so the value goes
  // on.
  ExpectParses({
      {"<JOURNAL file='\\opt\\x' other='\\tmp\\y'>", "JOURNAL", {{"file", "\\opt\\x"}, {"other", "\\tmp\\y"}}},
      {"<EXTRACTFILE src='conf\\my \"app\".conf' dest='\\opt\\x\\a > b'>", "EXTRACTFILE",
       {{"src", "conf\\my \"app\".conf"}, {"dest", "\\opt\\x\\a > b"}}},
      {"<SETLOGFILE location='\\opt\\x\\a dest=b.log'>", "SETLOGFILE", {{"location", "\\opt\\x\\a dest=b.log"}}},
      {"<SETLOCKFILE file=\\opt\\x\\.instlock>", "SETLOCKFILE", {{"file", "\\opt\\x\\.instlock"}}},
  });
}

// Whatever kelvane may put into the tags it writes (every text but a
// path's apostrophe, which it refuses) comes back exactly.
TEST(TagReadTest, KelvanesOwnTagsReadBackExactly) {
  // These hold what has a meaning to the reader: blanks, brackets, equals signs and double quotes,
  // but no apostrophe. Enclosed in double quotes, the fourth would end at the quote before dest=
  // and fail here.
  const char* const texts[] = {"\\opt\\x\\plain.dll", "a b=c", "\\x y=\"z\">w", "\\x\\\" dest=\"y", "", " lead",
                               "trail ", "a>b", "\\opt\\Program Files (x86)\\x"};
  // The attributes listed are those that carry the text; EXTRACTFILE gets it twice, so both are
  // checked.
  struct Kind {
    const char* tag;
    std::function<void(const char*)> write;
    std::vector<const char*> attributes;
  };
  const std::vector<Kind> kinds = {
      {"EXTRACTFILE", [](const char* t) { FrontEndExtractFile(t, t); }, {"src", "dest"}},
      {"JOURNAL", [](const char* t) { FrontEndJournal(t); }, {"file"}},
      {"SETLOCKFILE", [](const char* t) { FrontEndSetLockFile(t); }, {"file"}},
      {"SETLOGFILE", [](const char* t) { FrontEndSetLogFile(t); }, {"location"}},
      {"SETVAR", [](const char* t) { FrontEndSetVar("NAME", t); }, {"value"}},
  };
  for (const Kind& kind : kinds) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(kind.tag) + " [" + text + "]");
      // A new file for each text, so that it holds the one tag just written.
      FILE* out = tmpfile();
      ASSERT_NE(out, nullptr);
      FrontEndSetStreams(nullptr, out);
      kind.write(text);
      // The stream is taken back before the file is closed, so that the writer is not left with a
      // closed one.
      FrontEndSetStreams(nullptr, nullptr);
      std::string line = ReadAll(out);
      fclose(out);
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.back(), '\n');
      // The reader wants the bracket as the last character, so the line end has to go first.
      line.pop_back();
      Tag tag;
      std::string doubt;
      ASSERT_EQ(TagRead(line, &tag, &doubt), kTagRead) << line << ": " << doubt;
      EXPECT_EQ(tag.name, kind.tag);
      for (const char* attribute : kind.attributes) EXPECT_EQ(TagAttribute(tag, attribute), text) << attribute;
    }
  }
  // A variable's value is free text: an apostrophe in it reads back too, as
  // long as it does not stand before a blank and a name= or before the end.
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  FrontEndSetStreams(nullptr, out);
  // The apostrophe is followed by an s, neither a blank nor the final bracket, so the value runs
  // on to the real closing quote.
  FrontEndSetVar("PRODUCTNAME", "Bob's Server");
  FrontEndSetStreams(nullptr, nullptr);
  std::string line = ReadAll(out);
  fclose(out);
  Tag tag;
  ASSERT_TRUE(TagParse(line.substr(0, line.size() - 1), &tag)) << line;
  EXPECT_EQ(TagAttribute(tag, "value"), "Bob's Server");
}

// A known name counts only with a blank or bracket behind it: SYNCHRONIZE begins with SYNC but
// goes on with H. A bracket that opens no tag does not end the search, so "a < b <SYNC>" passes
// over position 2 and finds 6.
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
    // Starts as the opposite of what is expected, so a call that left it unset would fail, also
    // where no opening is found.
    bool verbose = !c.verbose;
    EXPECT_EQ(MessageOpening(c.line, &verbose), c.opening) << c.line;
    EXPECT_EQ(verbose, c.verbose) << c.line;
  }
  // The two closing characters must be the very last ones; a line of nothing else ends a message
  // too.
  EXPECT_TRUE(EndsMessage("text'>"));
  EXPECT_TRUE(EndsMessage("'>"));
  EXPECT_FALSE(EndsMessage(">"));
  EXPECT_FALSE(EndsMessage("text'"));
  EXPECT_FALSE(EndsMessage("text' >"));
  EXPECT_FALSE(EndsMessage(""));
}

}  // namespace

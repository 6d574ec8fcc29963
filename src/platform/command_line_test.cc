/*
 * Pins down by tables how a command line splits into a program and its arguments, and how a line
 * with directories put into it is quoted. Splitting cases compare the whole argument list. Quoting
 * cases start from a template in which $D stands for the directory; the expanded line and the
 * recorded spans go to the quoting, and its result goes back through the splitter, so the two have
 * to agree on every word.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct Case {
  const char* command_line;
  // The program comes first. An empty list means that not even a program was found, which differs
  // from a program whose name is the empty string.
  Args args;
};

void ExpectSplits(const std::vector<Case>& cases) {
  // EXPECT lets the remaining cases run after a mismatch, and the brackets make blanks at either
  // end of the line visible.
  for (const Case& c : cases) EXPECT_EQ(CommandLineSplit(c.command_line), c.args) << "[" << c.command_line << "]";
}

TEST(CommandLineSplitTest, BlanksSeparateArguments) {
  ExpectSplits({
      {"prog", {"prog"}},
      {"  prog  a  b  ", {"prog", "a", "b"}},
      {"prog\ta \t b", {"prog", "a", "b"}},
      {"prog a\nb", {"prog", "a\nb"}},  // only space and tab are blanks
      {"", {}},
      {" \t ", {}},
  });
}

// In "C:\dir\" arg the second mark closes the name although a backslash precedes it; as an
// argument the same text would read on to the end as C:\dir" arg. The closing mark also ends the
// program without a blank, so c in "a b"c becomes an argument.
TEST(CommandLineSplitTest, ProgramNameKnowsNoEscapes) {
  ExpectSplits({
      {"\"C:\\Program Files\\x.exe\" -a", {"C:\\Program Files\\x.exe", "-a"}},
      {"C:\\dir\\prog.exe a\\b", {"C:\\dir\\prog.exe", "a\\b"}},
      {"\"C:\\dir\\\" arg", {"C:\\dir\\", "arg"}},
      {"\"a b\"c d", {"a b", "c", "d"}},
      {"pro\"g a", {"pro\"g", "a"}},
      {"\"\" a", {"", "a"}},
      {"\"unterminated program", {"unterminated program"}},
  });
}

// An empty pair still makes an argument: the first mark raises the splitter's count to 1, the
// second to 2, which is reset to 0, and the empty word is stored.
TEST(CommandLineSplitTest, QuotedPartsKeepBlanks) {
  ExpectSplits({
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \"\"", {"prog", ""}},
      {"prog \"\" \"\"", {"prog", "", ""}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      {"prog \"tab\there\"", {"prog", "tab\there"}},
  });
}

// The splitter copies backslashes as they come and trims them only when a mark follows. Of three,
// two are dropped, one stays and the mark is literal; a run before anything else is never trimmed.
TEST(CommandLineSplitTest, BackslashesCountOnlyBeforeQuotationMarks) {
  ExpectSplits({
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog a\\", {"prog", "a\\"}},
      {"prog a\\\"b", {"prog", "a\"b"}},                // 1: a literal mark
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},        // 2: one backslash, the mark opens
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},          // 3: one backslash and a literal mark
      {"prog a\\\\\\\\\"b c\"", {"prog", "a\\\\b c"}},  // 4: two backslashes, the mark opens
      {"prog \"a\\\\\" b", {"prog", "a\\", "b"}},       // the closing mark after an even run
      {"prog \"C:\\dir\\\\\"", {"prog", "C:\\dir\\"}},
  });
}

// In "a""b c" the first mark counts 1, the pair after a makes 2 and then 3, which yields a literal
// mark and resets the count to 0. The blank after b is thus outside quotes and ends the word. In a
// run of four, the third mark is literal and the fourth opens a part that the end of the line
// closes.
TEST(CommandLineSplitTest, RunsOfQuotationMarks) {
  ExpectSplits({
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      // A doubled mark inside a quoted part ends that part.
      {"prog \"a\"\"b c\"", {"prog", "a\"b", "c"}},
      {"prog \"\"\"a\"\"\"", {"prog", "\"a\""}},
      {"prog \"\"\"\"", {"prog", "\""}},
      {"prog \"\"\"a b\"\"\"", {"prog", "\"a", "b\""}},
      {"prog a\"\"b", {"prog", "ab"}},
  });
}

// Nothing is expanded, and single quotes do not group: 'a b' falls apart at its blank.
TEST(CommandLineSplitTest, ShellCharactersAreOrdinary) {
  ExpectSplits({
      {"prog a;b $HOME | >x `id` *", {"prog", "a;b", "$HOME", "|", ">x", "`id`", "*"}},
      {"prog 'a b'", {"prog", "'a", "b'"}},
  });
}

// A command line with each "$D" replaced by dir, and where each one went.
std::string WithDirectory(const std::string& command, const std::string& dir, std::vector<CommandLineSpan>* spans) {
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command.compare(i, 2, "$D") == 0) {
      // Recorded before the directory is appended, so the offset is one in the expanded line. For
      // prog $D;$D\b with C:\a b, the spans start at 5 and 12, each 6 long.
      spans->push_back({line.size(), dir.size()});
      line += dir;
      // Steps over the D; the loop's own increment then moves past the token.
      ++i;
    } else {
      line.push_back(command[i]);
    }
  }
  return line;
}

// The quoted line, and the program and arguments a child gets from it.
TEST(CommandLineQuoteInsertedTest, DirectoryStaysOneWord) {
  // A directory ending in a backslash separates the two kinds of word: as an argument it gets a
  // second backslash, so that the closing mark stays a mark, while as the program it keeps the
  // one. Both split back to the same directory.
  struct QuoteCase {
    const char* name;
    const char* command;
    const char* dir;
    const char* quoted;
    Args args;
  } cases[] = {
      {"blank in the program", "$D\\bin\\x.exe --version", "C:\\Program Files\\P",
       "\"C:\\Program Files\\P\\bin\\x.exe\" --version", {"C:\\Program Files\\P\\bin\\x.exe", "--version"}},
      {"tab in an argument", "prog  $D\\conf  -q", "C:\\a\tb", "prog  \"C:\\a\tb\\conf\"  -q",
       {"prog", "C:\\a\tb\\conf", "-q"}},
      {"trailing backslash of an argument", "prog $D", "C:\\My Dir\\", "prog \"C:\\My Dir\\\\\"",
       {"prog", "C:\\My Dir\\"}},
      {"trailing backslashes of an argument", "prog $D\\\\ x", "C:\\My Dir", "prog \"C:\\My Dir\\\\\\\\\" x",
       {"prog", "C:\\My Dir\\\\", "x"}},
      {"trailing backslash of the program", "$D", "C:\\My Dir\\", "\"C:\\My Dir\\\"", {"C:\\My Dir\\"}},
      {"program already quoted", "\"$D\\bin\\x.exe\" -v", "C:\\P Q", "\"C:\\P Q\\bin\\x.exe\" -v",
       {"C:\\P Q\\bin\\x.exe", "-v"}},
      {"argument already quoted", "prog \"$D\\conf\" -q", "C:\\P Q", "prog \"C:\\P Q\\conf\" -q",
       {"prog", "C:\\P Q\\conf", "-q"}},
      {"quoted part in the middle of a word", "prog a\"$D\"b", "C:\\P Q", "prog a\"C:\\P Q\"b",
       {"prog", "aC:\\P Qb"}},
      {"token in the middle of a word", "prog --conf=$D\\c.ini -q", "C:\\P Q",
       "prog \"--conf=C:\\P Q\\c.ini\" -q", {"prog", "--conf=C:\\P Q\\c.ini", "-q"}},
      {"token in the middle of the program", "run$D\\x a", "C:\\P Q", "\"runC:\\P Q\\x\" a",
       {"runC:\\P Q\\x", "a"}},
      {"twice in one word", "prog $D;$D\\b", "C:\\a b", "prog \"C:\\a b;C:\\a b\\b\"",
       {"prog", "C:\\a b;C:\\a b\\b"}},
      {"in two words", "$D\\x $D", "C:\\a b", "\"C:\\a b\\x\" \"C:\\a b\"", {"C:\\a b\\x", "C:\\a b"}},
      {"no blank", "$D\\bin\\x.exe --version \"a b\"", "C:\\Prod", "C:\\Prod\\bin\\x.exe --version \"a b\"",
       {"C:\\Prod\\bin\\x.exe", "--version", "a b"}},
      {"no blank, trailing backslash", "prog $D x\"y\"", "C:\\", "prog C:\\ x\"y\"", {"prog", "C:\\", "xy"}},
      {"other words keep their quotes", "prog \"a b\" $D \"c\"", "C:\\a b", "prog \"a b\" \"C:\\a b\" \"c\"",
       {"prog", "a b", "C:\\a b", "c"}},
  };
  for (const QuoteCase& c : cases) {
    std::vector<CommandLineSpan> spans;
    std::string line = WithDirectory(c.command, c.dir, &spans);
    std::string quoted;
    // The text is only worth comparing after a success, hence ASSERT.
    ASSERT_TRUE(CommandLineQuoteInserted(line, spans, &quoted)) << c.name;
    EXPECT_EQ(quoted, c.quoted) << c.name;
    EXPECT_EQ(CommandLineSplit(quoted.c_str()), c.args) << c.name;
  }
}

// Where no quoting keeps the meaning, nothing is to be run.
TEST(CommandLineQuoteInsertedTest, RefusesWhatQuotingCannotExpress) {
  // The first two are refused for a mark inside the span itself, even where the directory holds no
  // blank. The others have a sound directory, but its word carries marks of its own.
  struct RefusedCase {
    const char* name;
    const char* command;
    const char* dir;
  } cases[] = {
      {"quotation mark in a directory with a blank", "prog $D", "C:\\a \"b"},
      {"quotation mark in a directory without one", "prog $D\\x", "C:\\a\"b"},
      {"quotation mark after the directory", "prog $D\\x\"y z\"", "C:\\a b"},
      {"quotation mark before the directory", "prog --x=\"y\"$D", "C:\\a b"},
      {"quotation mark in the program word", "$D\\x\"y", "C:\\a b"},
  };
  for (const RefusedCase& c : cases) {
    std::vector<CommandLineSpan> spans;
    std::string line = WithDirectory(c.command, c.dir, &spans);
    std::string quoted;
    // The output is not compared: a refusal may leave it untouched or holding the words rebuilt so
    // far.
    EXPECT_FALSE(CommandLineQuoteInserted(line, spans, &quoted)) << c.name;
  }
}

}  // namespace

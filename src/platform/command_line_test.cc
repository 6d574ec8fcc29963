#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct Case {
  const char* command_line;
  Args args;
};

void ExpectSplits(const std::vector<Case>& cases) {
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

TEST(CommandLineSplitTest, ShellCharactersAreOrdinary) {
  ExpectSplits({
      {"prog a;b $HOME | >x `id` *", {"prog", "a;b", "$HOME", "|", ">x", "`id`", "*"}},
      {"prog 'a b'", {"prog", "'a", "b'"}},
  });
}

}  // namespace

// kelvane's output split into lines in place, as it arrives in pieces.
#include "lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds pieces as the session does: appended, lines taken, the consumed
// part erased once per piece.
std::vector<std::string> LinesOf(const std::vector<std::string>& pieces, std::string* rest) {
  std::vector<std::string> lines;
  std::string pending;
  for (const std::string& piece : pieces) {
    pending += piece;
    size_t start = 0;
    std::string line;
    while (NextLine(pending, &start, &line)) lines.push_back(line);
    pending.erase(0, start);
  }
  *rest = pending;
  return lines;
}

TEST(NextLineTest, PiecesBecomeTheSameLinesWhereverTheyAreCut) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::string rest;
  };
  const Case cases[] = {
      {{""}, {}, ""},
      {{"no end"}, {}, "no end"},
      {{"a\nb\n"}, {"a", "b"}, ""},
      {{"a\n\n\nb"}, {"a", "", ""}, "b"},
      {{"<GETVAR A", "B>\n<SY", "NC>\n"}, {"<GETVAR AB>", "<SYNC>"}, ""},
      {{"x\r\n", "y"}, {"x"}, "y"},        // a Windows line end, whole
      {{"x\r", "\nz\r\r\n"}, {"x", "z\r"}, ""},  // cut between CR and LF; only the last CR is the end
      {{"\n", "\n", "tail"}, {"", ""}, "tail"},
  };
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(LinesOf(c.pieces, &rest), c.lines) << c.pieces.size() << " pieces, first '" << c.pieces[0] << "'";
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(NextLineTest, NothingWholeLeavesStartWhereItWas) {
  std::string text = "done\npartial";
  size_t start = 0;
  std::string line = "unchanged";
  ASSERT_TRUE(NextLine(text, &start, &line));
  EXPECT_EQ(line, "done");
  EXPECT_EQ(start, 5u);
  line = "unchanged";
  EXPECT_FALSE(NextLine(text, &start, &line));
  EXPECT_EQ(start, 5u);
  EXPECT_EQ(line, "unchanged");
}

}  // namespace

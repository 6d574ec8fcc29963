// Whole runs of kelvane up to the end of the list mode, and up to the title
// tag of the install mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/dialogue.h"
#include "layout/layout.h"

namespace {

// Builds the three header lines of a file list, one dot deeper per line: depth "..." gives
// "...Files", then the platform segment with four dots and the architecture segment with five.
// File entries that follow must therefore start with six dots, as they do under component A.
std::string FileList(const std::string& depth) {
  return depth + "Files\n" + depth + "." + kPlatformSegment + "\n" + depth + ".." + kArchSegment + "\n";
}

// The transcript lines of tags that kelvane writes (a tag may span lines).
void Wrote(std::vector<std::string>& transcript, const std::vector<std::string>& tags) {
  // Splits at every newline and pushes the rest after the last one even when it is empty, so no
  // line of a tag is lost. "<MESSAGE '\nFiles:\n'>" becomes three entries: "> <MESSAGE '", ">
  // Files:" and "> '>".
  for (const std::string& tag : tags) {
    size_t start = 0;
    for (;;) {
      size_t end = tag.find('\n', start);
      transcript.push_back("> " + tag.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}

// The text goes in verbatim, without escaping, so newlines in it stay real line breaks that Wrote
// later splits.
std::string Message(const std::string& text) { return "<MESSAGE '" + text + "'>"; }

// The expected order is not the written one. Of the six components A to F the first stays first,
// the second to fifth come out reversed and the sixth ends up last: A, E, D, C, B, F. The four
// requirements and the three files of A follow the same rule, so adding or moving an entry in the
// spec can reorder several expected messages.
TEST(ListModeTest, ListsTheComponentsInTheHiveChildOrderAndEnds) {
  Dialogue d;
  // The components cover the gaps a spec may have. A has entries with a value, with an empty value
  // and with no value; B has no Files; C lists a file under the other architecture; D is an empty
  // section, E a plain value.
  d.spec_path = DialogueWriteFile(d, "patch.hive",
                                  "Product\n"
                                  ".LongName=Example Server\n"
                                  ".Version=6.2\n"
                                  "Patch\n"
                                  ".Name=FP1\n"
                                  ".Components\n"
                                  "..A\n"
                                  "...Revision=4\n"
                                  "...Requires\n"
                                  "....B=2\n"
                                  "....C=1\n"
                                  "....core\n"
                                  "....net=7\n" +
                                      FileList("...") +
                                      "......bin\\server.dll=bin\\server.dll\n"
                                      "......bin\\server.pdb=\n"
                                      "......readme.txt\n"
                                      "..B\n"
                                      "...Revision=2\n"
                                      "..C\n"
                                      "...Revision=1\n"
                                      "...Files\n"
                                      "....Win32\n"
                                      "....." + (std::string(kArchSegment) == "x64" ? "x86" : "x64") + "\n"
                                      "......bin\\c.dll=bin\\c.dll\n"
                                      "..D\n"
                                      "..E=not a section\n"
                                      "..F\n"
                                      "...Revision=6\n");
  // LISTCOMPONENTS is the one question this run gets, and the expected transcript goes straight
  // from its answer to the title tag.
  DialogueAnswer(d, "LISTCOMPONENTS", "ON");
  EXPECT_EQ(DialogueRun(d), 0);
  EXPECT_FALSE(d.timed_out);
  EXPECT_EQ(d.log, "");

  std::vector<std::string> expected = {"> <GETVAR LISTCOMPONENTS>", "< ON"};
  // The message ends right after "Requires:" with no newline; the requirements follow as messages
  // of their own that begin with a blank, and "\nFiles:\n" closes that line. A component without a
  // Revision, such as D or E, is listed with -1.
  auto block = [](const std::string& name, int revision) {
    return Message("Component: " + name + "\nRevision: " + std::to_string(revision) + "\nRequires:");
  };
  // An entry without a value prints "(invalid)", as core and readme.txt do, while server.pdb with
  // an empty value prints nothing after the dash. C shows no files because its list is for the
  // other architecture. A lone "\n" message ends every component, with or without files.
  Wrote(expected, {
                      "<BEGIN title=\"Component List\">",
                      block("A", 4),
                      Message(" B=2"),
                      Message(" net=7"),
                      Message(" core=(invalid)"),
                      Message(" C=1"),
                      Message("\nFiles:\n"),
                      Message("  bin\\server.dll - bin\\server.dll\n"),
                      Message("  readme.txt - (invalid)\n"),
                      Message("  bin\\server.pdb - \n"),
                      Message("\n"),
                      block("E", -1),
                      Message("\nFiles:\n"),
                      Message("\n"),
                      block("D", -1),
                      Message("\nFiles:\n"),
                      Message("\n"),
                      block("C", 1),
                      Message("\nFiles:\n"),
                      Message("\n"),
                      block("B", 2),
                      Message("\nFiles:\n"),
                      Message("\n"),
                      block("F", 6),
                      Message("\nFiles:\n"),
                      Message("\n"),
                  });
  EXPECT_TRUE(DialogueEqual(DialogueTranscript(d), expected));
  // The front end sees whole tags, the first one spanning three lines.
  ASSERT_GE(d.tags.size(), 3u);
  // Index 0 holds the GETVAR question and index 1 the title tag, so the first component is at
  // index 2. The size assertion above must stay fatal, or this index could run past the end.
  EXPECT_EQ(d.tags[2], "<MESSAGE 'Component: A\nRevision: 4\nRequires:'>");
}

// Case does not matter and "y" or "1" will do as well. The table below holds near misses such as
// "O", which leave the program in install mode.
TEST(ListModeTest, EveryYesAnswerListsAndNoOtherQuestionIsAsked) {
  for (const char* answer : {"ON", "on", "Yes", "y", "1"}) {
    SCOPED_TRACE(answer);
    // A fresh Dialogue per answer keeps tags, log and answers of one run out of the next.
    Dialogue d;
    d.spec_path = DialogueWriteFile(d, "patch.hive", "Product\n.LongName=Example Server\n");
    DialogueAnswer(d, "LISTCOMPONENTS", answer);
    EXPECT_EQ(DialogueRun(d), 0);
    // No components: the title tag alone.
    EXPECT_TRUE(DialogueEqual(DialogueTranscript(d), {"> <GETVAR LISTCOMPONENTS>", std::string("< ") + answer,
                                                      "> <BEGIN title=\"Component List\">"}));
    EXPECT_EQ(d.log, "");
  }
}

// Install mode: the questions of the run modes, in their order, and the title
// tag. What follows the title tag belongs to the installation sequence.
struct TitleCase {
  const char* what;
  // May hold several lines, each ending in a newline, because the Patch line is appended directly
  // behind them.
  const char* product;        // the Product section's values, hive lines
  const char* patch;          // the Patch section's values
  const char* list_answer;    // null: left unanswered
  const char* silent_answer;
  // A non-empty answer replaces the Name of the Patch section: FP9 wins over FP1. Left null, the
  // spec file's name is used, as with FP2.
  const char* patch_answer;
  const char* title;
};

const TitleCase kTitleCases[] = {
    {"patch", ".LongName=Example Server\n.Version=6.2\n.Copyright=(c) Example Corp\n.InstallerBitmap=101\n", "",
     "OFF", "N", "FP1",
     "<BEGIN title=\"Example Server 6.2 FP1 Installer\"  copyright=\"(c) Example Corp\"  silent=N  imageid=101>"},
    {"base", ".LongName=Example Server\n.Version=6.2\n.Copyright=(c) Example Corp\n.InstallerBitmap=101\n", "",
     nullptr, nullptr, nullptr,
     "<BEGIN title=\"Example Server 6.2 Installer\"  copyright=\"(c) Example Corp\"  silent=N  imageid=101>"},
    {"patch without a version, named by the spec file", ".LongName=Example Server\n", ".Name=FP2\n", "O", "0",
     nullptr, "<BEGIN title=\"Example Server FP2 Installer\"  copyright=\"\"  silent=N  imageid=>"},
    {"no long name", ".Version=6.2\n", "", "no", "n", "FP1",
     "<BEGIN title=\"<productname> 6.2 FP1 Installer\"  copyright=\"\"  silent=N  imageid=>"},
    {"silent", ".LongName=Example Server\n.Version=6.2\n.InstallerBitmap=7\n", "", "OFF", "Yes", "",
     "<BEGIN title=\"Example Server 6.2 Installer\"  copyright=\"\"  silent=Y  imageid=7>"},
    {"silent answered on", ".LongName=Example Server\n.Version=6.2\n", "", "0", "on", "SP3",
     "<BEGIN title=\"Example Server 6.2 SP3 Installer\"  copyright=\"\"  silent=Y  imageid=>"},
    {"an answered patch name wins over the spec file's", ".LongName=Example Server\n.Version=6.2\n",
     ".Name=FP1\n", nullptr, "OFF", "FP9",
     "<BEGIN title=\"Example Server 6.2 FP9 Installer\"  copyright=\"\"  silent=N  imageid=>"},
    {"silent left invalid", ".LongName=Example Server\n.Version=6.2\n.Copyright=\"quoted\"\n", "", "true",
     " yes", "FP1", "<BEGIN title=\"Example Server 6.2 FP1 Installer\"  copyright=\"quoted\"  silent=N  imageid=>"},
};

TEST(TitleTest, TheQuestionsAndTheTitleTagOfTheInstallMode) {
  for (const TitleCase& c : kTitleCases) {
    SCOPED_TRACE(c.what);
    Dialogue d;
    d.timeout_ms = 30000;
    d.spec_path = DialogueWriteFile(d, "patch.hive", std::string("Product\n") + c.product + "Patch\n" + c.patch);
    // Null answers are skipped here and below, so the question really stays unanswered instead of
    // getting an empty string registered.
    if (c.list_answer) DialogueAnswer(d, "LISTCOMPONENTS", c.list_answer);
    if (c.silent_answer) DialogueAnswer(d, "SILENT", c.silent_answer);
    if (c.patch_answer) DialogueAnswer(d, "PATCHNAME", c.patch_answer);
    // The exit code is left unchecked because the run goes on past the title tag, and how it ends
    // is not the subject here.
    DialogueRun(d);
    EXPECT_FALSE(d.timed_out);
    // A null and an empty answer both show up as "< " in the transcript, so the two cannot be told
    // apart there.
    auto answer = [](const char* text) { return std::string("< ") + (text ? text : ""); };
    std::vector<std::string> expected = {
        "> <GETVAR LISTCOMPONENTS>", answer(c.list_answer), "> <GETVAR SILENT>",    answer(c.silent_answer),
        "> <GETVAR LOCALONLY>",      "< ",                  "> <GETVAR PATCHNAME>", answer(c.patch_answer),
        std::string("> ") + c.title,
    };
    // The transcript is cut at the title tag and keeps that line, which is why the title is the
    // last expected entry.
    EXPECT_TRUE(DialogueEqual(DialogueUpTo(DialogueTranscript(d), "> <BEGIN "), expected));
  }
}

TEST(TitleTest, AClosedFrontEndGetsTheDefaults) {
  Dialogue d;
  d.timeout_ms = 30000;
  d.spec_path = DialogueWriteFile(d, "patch.hive", "Product\n.LongName=Example Server\n.Version=6.2\n");
  // With zero answers before the close, the transcript has no "< " lines at all. The four
  // questions are still written, and the defaults lead to install mode, silent=N and a title
  // without a patch name.
  d.close_input_after = 0;
  DialogueRun(d);
  EXPECT_FALSE(d.timed_out);
  EXPECT_TRUE(DialogueEqual(DialogueUpTo(DialogueTranscript(d), "> <BEGIN "),
                            {"> <GETVAR LISTCOMPONENTS>", "> <GETVAR SILENT>", "> <GETVAR LOCALONLY>",
                             "> <GETVAR PATCHNAME>",
                             "> <BEGIN title=\"Example Server 6.2 Installer\"  copyright=\"\"  silent=N  imageid=>"}));
}

}  // namespace

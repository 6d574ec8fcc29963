#include "patch/listing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dialogue/dialogue.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "support/files.h"
#include "support/streams.h"
#include "support/temp_dir.h"

namespace {

// The architecture segment that this build does not read.
const char* OtherArch() { return strcmp(kArchSegment, "x64") == 0 ? "x86" : "x64"; }

std::string Message(const std::string& text) { return "<MESSAGE '" + text + "'>\n"; }

// Loads a spec file from its text and lists it, capturing the dialogue.
class ListingTest : public ::testing::Test {
 protected:
  // Also called by List before the first load, when there is no hive yet, hence the null test.
  void TearDown() override {
    FrontEndSetStreams(nullptr, nullptr);
    if (spec_) HiveFree(spec_);
  }

  std::string List(const std::string& spec_text) {
    TearDown();
    // The hive was just freed. Clearing the pointer keeps a failed HiveCreate from leading to a
    // second free at the end of the test.
    spec_ = nullptr;
    std::string path = dir_ / "spec.hive";
    WriteBytes(path, spec_text);
    EXPECT_EQ(HiveCreate(&spec_), 1);
    // Success is 1 from HiveCreate but 0 from HiveLoad.
    EXPECT_EQ(HiveLoad(spec_, path.c_str()), 0);

    FILE* in = tmpfile();
    FILE* out = tmpfile();
    FrontEndSetStreams(in, out);
    ListComponents(spec_);
    // The front end lets go of the two files before they are closed below, so it keeps no closed
    // stream.
    FrontEndSetStreams(nullptr, nullptr);
    std::string written = ReadAll(out);
    EXPECT_EQ(ReadAll(in), "") << "the listing asks nothing";
    fclose(in);
    fclose(out);
    return written;
  }

  TempDir dir_;
  Hive spec_ = nullptr;
};

// The text as the front end shows it once the messages are put together.
std::string Assembled(const std::string& tags) {
  std::string text;
  const std::string open = "<MESSAGE '";
  const std::string close = "'>\n";
  size_t at = 0;
  while (at < tags.size()) {
    // Anything but a message tag gives a text with the offset, which then fails the caller's
    // comparison and shows where the output went wrong.
    if (tags.compare(at, open.size(), open) != 0) return "not a message at " + std::to_string(at);
    size_t end = tags.find(close, at + open.size());
    if (end == std::string::npos) return "unclosed message at " + std::to_string(at);
    text += tags.substr(at + open.size(), end - at - open.size());
    // The line end after a tag belongs to the closing and is dropped with it; line ends inside a
    // message stay in the text.
    at = end + close.size();
  }
  return text;
}

TEST_F(ListingTest, OneComponentIsSentAsItsSeparateMessages) {
  std::string written = List(
      "Patch\n"
      ".Components\n"
      "..server\n"
      "...Revision=4\n"
      "...Requires\n"
      "....core=2\n"
      "...Files\n"
      "...." + std::string(kPlatformSegment) + "\n"
      "....." + kArchSegment + "\n"
      "......bin\\server.dll=bin\\server.dll\n");
  // Five tags for one component: the prerequisite and the file each get their own, and the last
  // carries just the blank line.
  EXPECT_EQ(written, Message("Component: server\nRevision: 4\nRequires:") + Message(" core=2") +
                         Message("\nFiles:\n") + Message("  bin\\server.dll - bin\\server.dll\n") +
                         Message("\n"));
}

TEST_F(ListingTest, ComponentsAreListedInTheHiveChildOrder) {
  std::string arch = std::string("....") + kPlatformSegment + "\n....." + kArchSegment + "\n";
  std::string written = List(
      "Product\n"
      ".LongName=Example Server\n"
      "Patch\n"
      ".Name=FP1\n"
      ".Components\n"
      "..A\n"
      "...Revision=3\n"
      "...Requires\n"
      "....core=2\n"
      "....net=5\n"
      "....ui=1\n"
      "...Files\n" + arch +
      "......bin\\a.dll=bin\\a.dll\n"
      "......bin\\a.pdb=debug\\a.pdb\n"
      "..B\n"
      "...Revision = 12abc\n"
      "..C\n"
      "...Files\n" + arch +
      "......bare\n"
      "......empty=\n"
      "..D\n"
      "...Revision=abc\n"
      "...Requires\n"
      "....sub\n"
      ".....x=1\n"
      "....A=3\n"
      "..E=a value, not a section\n"
      "..F\n"
      "...Revision=-2\n"
      "...PreInstall\n"
      "...." + std::string(kPlatformSegment) + "\n"
      "....." + kArchSegment + "\n"
      "......1=run.exe\n");
  // Children written A, B, C, D, E, F are enumerated A, E, D, C, B, F, and
  // the requirements core, net, ui of A as core, ui, net.
  EXPECT_EQ(Assembled(written),
            "Component: A\nRevision: 3\nRequires: core=2 ui=1 net=5\nFiles:\n"
            "  bin\\a.dll - bin\\a.dll\n  bin\\a.pdb - debug\\a.pdb\n\n"
            "Component: E\nRevision: -1\nRequires:\nFiles:\n\n"
            "Component: D\nRevision: -1\nRequires: sub=(invalid) A=3\nFiles:\n\n"
            "Component: C\nRevision: -1\nRequires:\nFiles:\n  bare - (invalid)\n  empty - \n\n"
            "Component: B\nRevision: 12\nRequires:\nFiles:\n\n"
            "Component: F\nRevision: -2\nRequires:\nFiles:\n\n");
}

TEST_F(ListingTest, ListsKeptOnlyUnderTheOtherArchitectureShowNoFiles) {
  // Both segments must match: the first list has the right platform with the other architecture,
  // the second the right architecture under Win64.
  std::string written = List(
      "Patch\n"
      ".Components\n"
      "..server\n"
      "...Revision=1\n"
      "...Files\n"
      "...." + std::string(kPlatformSegment) + "\n"
      "....." + OtherArch() + "\n"
      "......bin\\server.dll=bin\\server.dll\n"
      "...Files\n"
      "....Win64\n"
      "....." + kArchSegment + "\n"
      "......bin\\other.dll=bin\\other.dll\n");
  EXPECT_EQ(written, Message("Component: server\nRevision: 1\nRequires:") + Message("\nFiles:\n") +
                         Message("\n"));
}

TEST_F(ListingTest, NoComponentsSectionListsNothing) {
  EXPECT_EQ(List("Product\n.LongName=Example Server\nPatch\n.Name=FP1\n"), "");
  // An empty section is found but has no children, so the loop sends nothing.
  EXPECT_EQ(List("Patch\n.Components\n"), "");
  // A value where the section belongs is no list either.
  EXPECT_EQ(List("Patch\n.Components=none\n"), "");
}

TEST_F(ListingTest, NamesAndValuesAreNotTakenAsFormats) {
  // Used as a format, any of these would make the front end's printing fetch arguments that nobody
  // passed; %n would even write through one.
  std::string written = List(
      "Patch\n"
      ".Components\n"
      "..100%s\n"
      "...Requires\n"
      "....50%d=%n%s\n"
      "...Files\n"
      "...." + std::string(kPlatformSegment) + "\n"
      "....." + kArchSegment + "\n"
      "......%x.dll=%p\n");
  EXPECT_EQ(Assembled(written), "Component: 100%s\nRevision: -1\nRequires: 50%d=%n%s\nFiles:\n  %x.dll - %p\n\n");
}

}  // namespace

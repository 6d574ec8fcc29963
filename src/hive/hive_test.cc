/*
 * Exercises the hive in memory: how paths and single names are resolved, which kinds of node may
 * stand where, how integers are read and written, and in which order children come. Most tests
 * build a small tree in the fixture's hive and compare its whole dump, which lists sections with a
 * final '/' and values with '=', so stray nodes and changes of order show as well. The order
 * follows from the blocks that children are stored in, and many expected dumps depend on it. The
 * allocation test uses hives of its own under a fake platform.
 */
#include "hive/hive.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/platform_fake.h"
#include "support/hive_dump.h"

namespace {

class HiveTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(HiveCreate(&hive_), 1); }
  void TearDown() override { HiveFree(hive_); }
  Hive hive_ = nullptr;
};

TEST_F(HiveTest, PathsStartAtRootOrBase) {
  HiveSetString(hive_, nullptr, "(c) Example", "/Product/Copyright");
  // Without a base, a path means the same with or without its leading '/'.
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "Product/Copyright"), "(c) Example");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/%s/%s", "Product", "Copyright"), "(c) Example");

  HiveSection product = HiveFindSection(hive_, nullptr, "/Product");
  ASSERT_NE(product, nullptr);
  EXPECT_STREQ(HiveGetString(hive_, product, "Copyright"), "(c) Example");
  // A leading '/' goes to the root even when a base is given.
  EXPECT_STREQ(HiveGetString(hive_, product, "/Product/Copyright"), "(c) Example");
  EXPECT_EQ(HiveGetString(hive_, product, "Product/Copyright"), nullptr);

  HiveSetString(hive_, product, "7.1", "Version");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/Product/Version"), "7.1");
}

TEST_F(HiveTest, NamesAreCaseSensitive) {
  HiveSetString(hive_, nullptr, "x", "/Product/LongName");
  EXPECT_EQ(HiveGetString(hive_, nullptr, "/product/longname"), nullptr);
  EXPECT_EQ(HiveGetString(hive_, nullptr, "/Product/longname"), nullptr);
  // Makes a second section beside the first, as the two names differ in case.
  HiveSetString(hive_, nullptr, "y", "/product/LongName");
  EXPECT_EQ(Dump(hive_), "/Product/\n/Product/LongName=x\n/product/\n/product/LongName=y\n");
}

TEST_F(HiveTest, KindInTheWayLeavesHiveUnchanged) {
  HiveSetString(hive_, nullptr, "Example Server", "/Product/LongName");
  HiveMakeSection(hive_, nullptr, "/Product/Detection");
  // The set calls below are judged by this copy: whatever they are asked for, the dump must come
  // out the same.
  const std::string before = Dump(hive_);

  EXPECT_EQ(HiveGetString(hive_, nullptr, "/Product/LongName/x"), nullptr);
  EXPECT_EQ(HiveFindSection(hive_, nullptr, "/Product/LongName"), nullptr);
  EXPECT_EQ(HiveGetString(hive_, nullptr, "/Product/Detection"), nullptr);
  HiveSetString(hive_, nullptr, "v", "/Product/LongName/x");   // a value on the way
  HiveSetString(hive_, nullptr, "v", "/Product/Detection");    // a section in the final place
  HiveSetInt(hive_, nullptr, 3, "/Product/Detection");
  EXPECT_EQ(HiveMakeSection(hive_, nullptr, "/Product/LongName"), nullptr);
  // Fails at LongName, which is a value; neither y nor z may be left behind.
  EXPECT_EQ(HiveMakeSection(hive_, nullptr, "/Product/LongName/y/z"), nullptr);
  HiveSection product = HiveFindSection(hive_, nullptr, "/Product");
  // The calls that take a single name keep the same rule as those that take a path.
  EXPECT_EQ(HiveMakeChildSection(hive_, product, "LongName"), nullptr);
  HiveSetChildString(hive_, product, "v", "Detection");
  EXPECT_EQ(Dump(hive_), before);
}

TEST_F(HiveTest, BackslashTakesTheSeparator) {
  HiveSetString(hive_, nullptr, "1", "a\\/b");  // one name: a\/b
  HiveSetString(hive_, nullptr, "2", "c\\");    // a final backslash stands for itself
  HiveSetString(hive_, nullptr, "3", "d\\\\/e");  // an escaped backslash does not take the '/'
  // Backslashes stay in the stored names, so "a\/b" is a single child called a\/b. The root's
  // children come as a, d, c: the first one, then the newer before the older.
  EXPECT_EQ(Dump(hive_), "/a\\/b=1\n/d\\\\/\n/d\\\\/e=3\n/c\\=2\n");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "a\\/b"), "1");
  // Without the backslash the path is split and looks for a section a, which does not exist.
  EXPECT_EQ(HiveGetString(hive_, nullptr, "a/b"), nullptr);
}

TEST_F(HiveTest, SingleNameOperationsDoNotSplit) {
  HiveSection base = HiveMakeSection(hive_, nullptr, "/Base");
  // The name is formatted first and then taken whole, so the '/' becomes part of it.
  HiveSection ab = HiveMakeChildSection(hive_, base, "a/%s", "b");
  ASSERT_NE(ab, nullptr);
  HiveSetChildString(hive_, base, "v", "/x");
  HiveSetChildString(hive_, nullptr, "root", "/y");  // none: a child of the root
  // Had "a/b" been split, the dump would also hold a line "/Base/a/" for the section in between.
  EXPECT_EQ(Dump(hive_), "/Base/\n/Base/a/b/\n/Base//x=v\n//y=root\n");
  EXPECT_EQ(HiveFindChildSection(hive_, base, "a/b"), ab);
  EXPECT_EQ(HiveMakeChildSection(hive_, base, "a/b"), ab);  // existing: same handle
  // The same text as a path means b inside a, so it cannot reach the child called "a/b".
  EXPECT_EQ(HiveFindSection(hive_, base, "a/b"), nullptr);
  EXPECT_EQ(HiveFindChildSection(hive_, base, "/x"), nullptr);  // a value
  EXPECT_EQ(HiveGetString(hive_, base, "/x"), nullptr);        // split: /x from the root
  // Finds the existing child by its whole name and replaces the value; no second child appears.
  HiveSetChildString(hive_, base, "w", "/x");
  EXPECT_EQ(Dump(hive_), "/Base/\n/Base/a/b/\n/Base//x=w\n//y=root\n");
}

TEST_F(HiveTest, EmptyComponentsNameTheEmptyChild) {
  // Between two slashes stands a component with the empty name, and after a final slash too: "/c/"
  // sets a value with an empty name inside c.
  HiveSetString(hive_, nullptr, "v", "/a//b");
  HiveSetString(hive_, nullptr, "w", "/c/");
  EXPECT_EQ(Dump(hive_), "/a/\n/a//\n/a//b=v\n/c/\n/c/=w\n");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "c/%s", ""), "w");

  EXPECT_EQ(HiveFindSection(hive_, nullptr, "/"), hive_);
  // The formatted path is the same as above, yet the result differs: only a format that is itself
  // "/" means the root. A path that comes in through "%s" is split as usual and asks for the
  // empty-named child.
  EXPECT_EQ(HiveFindSection(hive_, nullptr, "%s", "/"), nullptr);
  HiveSection empty = HiveMakeSection(hive_, nullptr, "/");  // split path "/" is the empty name
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty, hive_);
  EXPECT_EQ(HiveFindSection(hive_, nullptr, "%s", "/"), empty);
  EXPECT_EQ(HiveFindChildSection(hive_, nullptr, "%s", ""), empty);
}

TEST_F(HiveTest, GetIntReadsLeadingDecimal) {
  // Leading white space and one sign are accepted, and reading stops at the first character that
  // is not a digit; without any digit the default, 99, is returned. 4294967338 is 2^32 + 42, so a
  // conversion that merely dropped the high bits would give 42 instead of 99.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {" 42abc", 42},       {"-7", -7},
      {"+5", 5},            {"\t\n 12", 12},
      {"0", 0},             {"007", 7},
      {"abc", 99},          {"", 99},
      {"- 5", 99},          {"--5", 99},
      {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
      // Outside 32 bits the text is not taken as a number at all.
      {"2147483648", 99},   {"-2147483649", 99},
      {"99999999999999999999999", 99}, {"4294967338", 99},
  };
  for (const Case& c : cases) {
    HiveSetString(hive_, nullptr, c.text, "/Value");
    EXPECT_EQ(HiveGetInt(hive_, nullptr, 99, "/Value"), c.expected) << "text '" << c.text << "'";
  }
  HiveMakeSection(hive_, nullptr, "/Section");
  // A section, a missing name and a path through a value all give the default too, so the caller
  // cannot tell these cases apart by the result.
  EXPECT_EQ(HiveGetInt(hive_, nullptr, 99, "/Section"), 99);
  EXPECT_EQ(HiveGetInt(hive_, nullptr, 99, "/Missing"), 99);
  EXPECT_EQ(HiveGetInt(hive_, nullptr, 99, "/Value/x"), 99);
}

TEST_F(HiveTest, SetIntWritesDecimalText) {
  HiveSetInt(hive_, nullptr, -5, "/Components/%s/CurrentRevision", "core");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/Components/core/CurrentRevision"), "-5");
  EXPECT_EQ(HiveGetInt(hive_, nullptr, 0, "/Components/core/CurrentRevision"), -5);
  // INT_MIN has no positive counterpart in an int, so it is the value a conversion by negating
  // first would get wrong.
  HiveSetInt(hive_, nullptr, INT_MIN, "/Min");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/Min"), "-2147483648");
  EXPECT_EQ(HiveGetInt(hive_, nullptr, 0, "/Min"), INT_MIN);
}

TEST_F(HiveTest, ChildrenIterateInBlockOrder) {
  for (const char* name : {"A", "B", "C", "D", "E", "F"}) HiveSetString(hive_, nullptr, name, "/S/%s", name);
  // A fills the block of 1, B to E the block of 4, and F starts the next. Blocks come in the order
  // they were made, but inside a block the newest child comes first: A, then E, D, C, B, then F.
  EXPECT_EQ(Dump(hive_), "/S/\n/S/A=A\n/S/E=E\n/S/D=D\n/S/C=C\n/S/B=B\n/S/F=F\n");
}

TEST_F(HiveTest, SetStringReplacesInPlace) {
  for (const char* name : {"A", "B", "C"}) HiveSetString(hive_, nullptr, "old", "/%s", name);
  HiveSetString(hive_, nullptr, "new", "/B");
  // B keeps its place after C; deleting and adding it again could move it.
  EXPECT_EQ(Dump(hive_), "/A=old\n/C=old\n/B=new\n");
  // The text handed out may be passed back in.
  const char* text = HiveGetString(hive_, nullptr, "/A");
  // The argument points into the value being replaced, so the old text must not be released before
  // the new one has been taken from it.
  HiveSetString(hive_, nullptr, text, "/A");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/A"), "old");
  // An empty text is stored as a value and does not delete the node: the lookup gives "", not
  // null.
  HiveSetString(hive_, nullptr, "", "/A");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/A"), "");
}

TEST_F(HiveTest, MakeSectionMakesEverySectionOnTheWay) {
  HiveSection c = HiveMakeSection(hive_, nullptr, "/A/B/C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(HiveFindSection(hive_, nullptr, "A/B/C"), c);
  // An existing path is not made anew; the handle from the first call comes back.
  EXPECT_EQ(HiveMakeSection(hive_, nullptr, "/A/B/C"), c);
  HiveSetString(hive_, c, "v", "D");
  EXPECT_EQ(Dump(hive_), "/A/\n/A/B/\n/A/B/C/\n/A/B/C/D=v\n");
}

TEST_F(HiveTest, DeleteRemovesSubtreeAndReusesRoom) {
  HiveSetString(hive_, nullptr, "1", "/Keep/x");
  HiveSetString(hive_, nullptr, "1", "/Gone/a/b/c");
  HiveSetString(hive_, nullptr, "2", "/Gone/d");
  HiveDelete(hive_, nullptr, "/Gone");
  EXPECT_EQ(Dump(hive_), "/Keep/\n/Keep/x=1\n");
  // These three find nothing to delete and must leave the tree alone, including the value x that
  // the second path runs through.
  HiveDelete(hive_, nullptr, "/Gone");         // nothing there
  HiveDelete(hive_, nullptr, "/Keep/x/y");     // through a value
  HiveDelete(hive_, nullptr, "/Missing/x");
  EXPECT_EQ(Dump(hive_), "/Keep/\n/Keep/x=1\n");

  // Children A..F sit in blocks of 1, 4 and 16. Deleting A releases the
  // block of 1; G goes to the block of 16, the first with room.
  for (const char* name : {"A", "B", "C", "D", "E", "F"}) HiveSetString(hive_, nullptr, name, "/S/%s", name);
  HiveSection s = HiveFindSection(hive_, nullptr, "/S");
  // Deleting a child leaves the handle of its parent usable; s serves the calls below.
  HiveDelete(hive_, s, "A");
  HiveSetString(hive_, s, "G", "G");
  EXPECT_EQ(Dump(hive_), "/Keep/\n/Keep/x=1\n/S/\n/S/E=E\n/S/D=D\n/S/C=C\n/S/B=B\n/S/G=G\n/S/F=F\n");
  // This makes room in the block of 4, now the first one that has any. H goes there as its newest
  // child and so comes before E, while G and F stay behind in the block of 16.
  HiveDelete(hive_, nullptr, "/S/C");
  HiveSetString(hive_, s, "H", "H");
  EXPECT_EQ(Dump(hive_), "/Keep/\n/Keep/x=1\n/S/\n/S/H=H\n/S/E=E\n/S/D=D\n/S/B=B\n/S/G=G\n/S/F=F\n");
  // A deleted name can be made again, of the other kind.
  HiveDelete(hive_, nullptr, "/S/H");
  // H was a value until the line above. Had it stayed, this call would fail as a value would be in
  // the way.
  HiveMakeSection(hive_, nullptr, "/S/H/I");
  EXPECT_NE(HiveFindSection(hive_, nullptr, "/S/H/I"), nullptr);
}

// A patch may be named "SP1/Uses": deleting it by its name must not reach
// into SP1's own record, as a path would.
TEST_F(HiveTest, DeleteChildTakesTheNameWhole) {
  HiveSection patches = HiveMakeSection(hive_, nullptr, "/Patches");
  HiveSetString(hive_, nullptr, "1", "/Patches/SP1/Uses/core");
  // A sibling of SP1, not something inside it. Its value has to be set through the handle, because
  // a path would be split at the '/' and reach SP1's own Uses.
  HiveSection odd = HiveMakeChildSection(hive_, patches, "%s", "SP1/Uses");
  HiveSetChildString(hive_, odd, "2", "%s", "core");
  HiveSetChildString(hive_, patches, "v", "%s", "a/b");
  // In the store's order: the first child, then the next ones newest first.
  EXPECT_EQ(Dump(hive_), "/Patches/\n/Patches/SP1/\n/Patches/SP1/Uses/\n/Patches/SP1/Uses/core=1\n"
                         "/Patches/a/b=v\n/Patches/SP1/Uses/\n/Patches/SP1/Uses/core=2\n");

  // Ends the life of odd as well, since the section it refers to goes.
  HiveDeleteChild(hive_, patches, "%s", "SP1/Uses");
  HiveDeleteChild(hive_, patches, "%s", "a/b");
  HiveDeleteChild(hive_, patches, "%s", "missing/x");
  EXPECT_EQ(Dump(hive_), "/Patches/\n/Patches/SP1/\n/Patches/SP1/Uses/\n/Patches/SP1/Uses/core=1\n");

  // At the root too; a section and everything in it goes.
  HiveDeleteChild(hive_, nullptr, "%s", "Patches");
  EXPECT_EQ(Dump(hive_), "");
}

TEST_F(HiveTest, PathsAreCutAt255Characters) {
  const std::string long_name(300, 'n');
  HiveSetString(hive_, nullptr, "v", "/%s", long_name.c_str());
  // '/' plus 254 characters of the name.
  EXPECT_EQ(Dump(hive_), "/" + long_name.substr(0, 254) + "=v\n");
  // Lookups are cut in the same way as writes, so the full name still finds the shortened node.
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/%s", long_name.c_str()), "v");
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "%s", long_name.substr(0, 254).c_str()), "v");

  // Single names are cut the same way: 255 characters.
  HiveSetChildString(hive_, nullptr, "w", "%s", long_name.c_str());
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "%s", long_name.substr(0, 255).c_str()), "w");

  // A formatted NUL ends the path.
  HiveSetString(hive_, nullptr, "z", "/nul%cafter", 0);
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "/nul"), "z");
  // Whatever follows the NUL is ignored, so this names the same node as the call that set it.
  HiveDelete(hive_, nullptr, "/nul%cother", 0);
  EXPECT_EQ(HiveGetString(hive_, nullptr, "/nul"), nullptr);

  // A cut can land inside a later component: the path then names less.
  const std::string deep = std::string(250, 's') + "/abcdefgh";
  HiveSetString(hive_, nullptr, "x", "%s", deep.c_str());
  EXPECT_STREQ(HiveGetString(hive_, nullptr, "%s/abcd", std::string(250, 's').c_str()), "x");
}

TEST_F(HiveTest, FailedAllocationNeverLeavesAHalfMadeNode) {
  // Try every allocation of the operation in turn; whatever fails, no node
  // of kind none remains and what exists is a prefix of the full result.
  const std::string full = "/A/\n/A/B/\n/A/B/C=v\n";
  // fail_at moves the failure one allocation further each round. The loop ends with the first
  // round in which the operation needs fewer allocations than that.
  for (int fail_at = 1;; ++fail_at) {
    Hive hive;
    ASSERT_EQ(HiveCreate(&hive), 1);
    std::string dump;
    {
      ScopedFakePlatform fake;
      fake->fail_alloc_at = fail_at;
      HiveSetString(hive, nullptr, "v", "/A/B/C");
      dump = Dump(hive);
      EXPECT_EQ(dump.find('?'), std::string::npos) << dump;
      // For example, a failure after A was made leaves "/A/\n", which is how the full dump begins.
      // An empty dump passes as well.
      EXPECT_EQ(full.compare(0, dump.size(), dump), 0) << dump;
      bool all_done = fake->fail_alloc_at > 0;  // the switch was never reached
      HiveFree(hive);
      if (all_done) {
        EXPECT_EQ(dump, full);
        break;
      }
    }
  }
  {
    ScopedFakePlatform fake;
    fake->fail_alloc_at = 1;
    // Starts from a pointer that is not null, to show that a failed HiveCreate clears the handle
    // itself.
    Hive hive = reinterpret_cast<Hive>(1);
    EXPECT_EQ(HiveCreate(&hive), 0);
    EXPECT_EQ(hive, nullptr);
  }
}

TEST_F(HiveTest, IterationHandsOutBothKinds) {
  HiveSetString(hive_, nullptr, "1", "/V");
  HiveMakeSection(hive_, nullptr, "/S");
  HiveIter iter;
  HiveIterBegin(&iter, hive_);
  HiveNode* v = HiveIterNext(&iter);
  HiveNode* s = HiveIterNext(&iter);
  // Null marks the end. The nodes handed out belong to the hive, so they are still read after
  // HiveIterEnd.
  EXPECT_EQ(HiveIterNext(&iter), nullptr);
  HiveIterEnd(&iter);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(v->kind, HiveKindValue);
  EXPECT_STREQ(HiveNodeName(v), "V");
  EXPECT_STREQ(HiveNodeValue(v), "1");
  EXPECT_EQ(s->kind, HiveKindSection);
  EXPECT_STREQ(HiveNodeName(s), "S");
  EXPECT_EQ(HiveNodeValue(s), nullptr);
  // A section node's children field is the very handle that the lookup returns, so it can serve as
  // a base or be iterated in turn.
  EXPECT_EQ(s->children, HiveFindSection(hive_, nullptr, "S"));
}

}  // namespace

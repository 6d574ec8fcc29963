/*
 * Runs CheckProductIdentity against manifests built from text and compares the result, the
 * messages, the log and what is left of the manifest. The first test covers the name step with
 * equal versions, so that nothing may change there; the others cover the version step, where the
 * patch records are kept or removed. The manifests of the table tests share the same records,
 * placed after a product section that differs by case.
 */
#include "patch/identity.h"

#include <gtest/gtest.h>

#include "support/patch_fixtures.h"

namespace {

using patch_testing::Capture;
using patch_testing::Message;
using patch_testing::TestHive;

// Both sections are present with content, so a removal has to take whole subtrees with it.
const char kRecords[] =
    "Patches\n.Base\n..Uses\n...core=3\n"
    "Components\n.core\n..CurrentRevision=3\n";

// The product section must end in a newline, or the first line of the records would be joined to
// it. An empty one gives a manifest with records and no product.
std::string Manifest(const std::string& product) { return product + kRecords; }

// True only when both sections are there. A false result may mean that just one is gone, so a test
// of removal has to look at each of them.
bool HasRecords(Hive manifest) {
  return HiveFindSection(manifest, nullptr, "/Patches") && HiveFindSection(manifest, nullptr, "/Components");
}

// Goes through the name step with and without base and force. Force lets a different product pass
// and adds a second log line, but the same product installed as a base is refused even with it.
// The comparison is case sensitive: "orv server" is another product.
TEST(CheckProductIdentityTest, ProductName) {
  const std::string mismatch = "Mismatched product installer! Expected Orv Server but found Other installed.\n";
  const std::string forced = "Continuing installation with mismatched product due to the FORCE flag.\n";
  // The product section heads the manifest; log and out are the complete expected texts, empty
  // where nothing may be written.
  struct Case {
    const char* name;
    const char* product_section;
    int base;
    int force;
    int result;
    std::string log;
    std::string out;
  } cases[] = {
      {"no recorded name, base", "Product\n.Version=6.1\n", 1, 0, 1, "", ""},
      {"no recorded name, patch", "Product\n.Version=6.1\n", 0, 0, 1, "", ""},
      {"same name, patch", "Product\n.LongName=Orv Server\n.Version=6.1\n", 0, 0, 1, "", ""},
      {"same name, base", "Product\n.LongName=Orv Server\n.Version=6.1\n", 1, 0, 0, "",
       Message("Orv Server is already installed.\n")},
      {"same name, base, force", "Product\n.LongName=Orv Server\n.Version=6.1\n", 1, 1, 0, "",
       Message("Orv Server is already installed.\n")},
      {"other product, base", "Product\n.LongName=Other\n.Version=6.1\n", 1, 0, 0, mismatch,
       Message("Can not install Orv Server because a different product (Other) is already installed in that "
               "location.\n")},
      {"other product, patch", "Product\n.LongName=Other\n.Version=6.1\n", 0, 0, 0, mismatch,
       Message("This patch is designed for Orv Server however Other has been detected. Please check your "
               "installation path and that you have the correct patch.\n")},
      {"other product, base, force", "Product\n.LongName=Other\n.Version=6.1\n", 1, 1, 1, mismatch + forced, ""},
      {"other product, patch, force", "Product\n.LongName=Other\n.Version=6.1\n", 0, 1, 1, mismatch + forced,
       ""},
      {"case counts", "Product\n.LongName=orv server\n.Version=6.1\n", 0, 0, 0,
       "Mismatched product installer! Expected Orv Server but found orv server installed.\n",
       Message("This patch is designed for Orv Server however orv server has been detected. Please check your "
               "installation path and that you have the correct patch.\n")},
  };
  for (Case& c : cases) {
    TestHive spec("Product\n.LongName=Orv Server\n.Version=6.1\n");
    TestHive manifest(Manifest(c.product_section));
    // Version 6.1 is on both sides, so the text must be identical afterwards, whether the name
    // step passed or stopped.
    std::string before = manifest.Text();
    Capture capture;
    EXPECT_EQ(CheckProductIdentity("Orv Server", "6.1", c.base, c.force, spec, manifest), c.result) << c.name;
    EXPECT_EQ(capture.Log(), c.log) << c.name;
    EXPECT_EQ(capture.Out(), c.out) << c.name;
    EXPECT_EQ(manifest.Text(), before) << c.name;
  }
}

// Both directions count as a change: a step back from 6.2 to 6.1 removes the records with the same
// "upgraded" message.
TEST(CheckProductIdentityTest, UpgradedProductLosesItsRecords) {
  struct Case {
    const char* recorded;
    const char* version;
  } cases[] = {{"6.1", "6.2"}, {"6.2", "6.1"}};
  for (const Case& c : cases) {
    // An empty spec is enough, since AllowNoVersion is looked up only when the manifest has no
    // version.
    TestHive spec;
    TestHive manifest(Manifest(std::string("Product\n.LongName=Orv Server\n.Version=") + c.recorded + "\n"));
    Capture capture;
    EXPECT_EQ(CheckProductIdentity("Orv Server", c.version, 0, 0, spec, manifest), 1);
    EXPECT_EQ(capture.Out(), Message(std::string("Orv Server has been upgraded from version ") + c.recorded +
                                     " to " + c.version + " since a patch was last applied. Record of all "
                                     "outdated patches that were applied to " + c.recorded +
                                     " will be removed.\n\n"));
    EXPECT_EQ(capture.Log(), "");
    // The product section keeps the old version: the check removes records but does not write the
    // new version.
    EXPECT_EQ(manifest.Text(), std::string("Product\n.LongName=Orv Server\n.Version=") + c.recorded + "\n");
  }
}

// Force gets past the different name, and then 1.0 against 6.2 still removes the records. The
// message names the product being installed, not the recorded one.
TEST(CheckProductIdentityTest, ForcedMismatchStillReachesTheVersionStep) {
  TestHive spec;
  TestHive manifest(Manifest("Product\n.LongName=Other\n.Version=1.0\n"));
  Capture capture;
  EXPECT_EQ(CheckProductIdentity("Orv Server", "6.2", 1, 1, spec, manifest), 1);
  EXPECT_EQ(capture.Out(), Message("Orv Server has been upgraded from version 1.0 to 6.2 since a patch was last "
                                   "applied. Record of all outdated patches that were applied to 1.0 will be "
                                   "removed.\n\n"));
  EXPECT_FALSE(HasRecords(manifest));
}

// Covers what counts as a change when a version is missing, empty or merely written differently.
// The version compared is the argument; the spec matters only through AllowNoVersion, which has to
// be a value but may hold any text, even none.
TEST(CheckProductIdentityTest, RecordedVersion) {
  const std::string unknown_upgrade = Message(
      "Orv Server has been upgraded from version (unknown) to 6.2 since a patch was last applied. Record of all "
      "outdated patches that were applied to (unknown) will be removed.\n\n");
  struct Case {
    const char* name;
    const char* spec;
    const char* product_section;
    const char* version;
    // Whether both record sections are expected to be gone after the call.
    bool removed;
    std::string out;
  } cases[] = {
      {"no recorded version", "Product\n.Version=6.2\n", "Product\n.LongName=Orv Server\n", "6.2", true,
       unknown_upgrade},
      {"no recorded version, AllowNoVersion=no", "Product\n.Version=6.2\n.AllowNoVersion=no\n",
       "Product\n.LongName=Orv Server\n", "6.2", false, ""},
      {"no recorded version, AllowNoVersion empty", "Product\n.AllowNoVersion=\n",
       "Product\n.LongName=Orv Server\n", "6.2", false, ""},
      {"AllowNoVersion as a section does not count", "Product\n.AllowNoVersion\n..x=1\n",
       "Product\n.LongName=Orv Server\n", "6.2", true, unknown_upgrade},
      {"no recorded version, no product version", "Product\n", "Product\n.LongName=Orv Server\n", "", false, ""},
      {"no manifest name, no recorded version", "Product\n", "", "6.2", true, unknown_upgrade},
      {"empty recorded version", "Product\n", "Product\n.LongName=Orv Server\n.Version=\n", "6.2", false, ""},
      {"empty product version", "Product\n", "Product\n.LongName=Orv Server\n.Version=6.1\n", "", false, ""},
      {"equal versions", "Product\n", "Product\n.LongName=Orv Server\n.Version=6.2\n", "6.2", false, ""},
      {"texts, not numbers", "Product\n", "Product\n.LongName=Orv Server\n.Version=6.20\n", "6.2", true,
       Message("Orv Server has been upgraded from version 6.20 to 6.2 since a patch was last applied. Record of "
               "all outdated patches that were applied to 6.20 will be removed.\n\n")},
  };
  for (Case& c : cases) {
    TestHive spec(c.spec);
    TestHive manifest(Manifest(c.product_section));
    Capture capture;
    // The version step never stops the installation, so the result is 1 in each case, with or
    // without removal.
    EXPECT_EQ(CheckProductIdentity("Orv Server", c.version, 0, 0, spec, manifest), 1) << c.name;
    EXPECT_EQ(capture.Out(), c.out) << c.name;
    EXPECT_EQ(HasRecords(manifest), !c.removed) << c.name;
    // HasRecords would already be false with one section left, so each is looked up separately.
    if (c.removed) {
      EXPECT_EQ(HiveFindSection(manifest, nullptr, "/Patches"), nullptr) << c.name;
      EXPECT_EQ(HiveFindSection(manifest, nullptr, "/Components"), nullptr) << c.name;
    }
  }
}

// The two names are removed even when they are plain values rather than sections, and the
// unrelated entry beside them stays. The manifest has no product name, so the name step passes at
// once.
TEST(CheckProductIdentityTest, RemovesRecordsThatAreValues) {
  TestHive spec;
  TestHive manifest("Product\n.Version=6.1\nPatches=x\nComponents=y\nOther=z\n");
  Capture capture;
  EXPECT_EQ(CheckProductIdentity("Orv Server", "6.2", 0, 0, spec, manifest), 1);
  EXPECT_EQ(manifest.Text(), "Product\n.Version=6.1\nOther=z\n");
}

}  // namespace

/*
 * Checks the record as text and the measuring of files against temporary files. One test writes
 * awkward names and reads them back, one feeds in faulty records and looks for the fitting
 * message, and others cover the normal form of names, the record's place beside the manifest and
 * the measuring. File() builds the sample entries, and its digest and size are those of the file
 * that the last test measures.
 */
#include "common/installed_files.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// The SHA-256 of the three bytes "abc", in the lower-case hex that the record uses.
const std::string kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The fields besides name and patch are fixed, so the tests can spell out the expected line in
// full.
InstalledFile File(const std::string& name, const std::string& patch = "SP1") {
  InstalledFile file;
  file.name = name;
  file.sha256 = kDigest;
  file.size = 3;
  file.mode = 0755;
  file.patch = patch;
  file.component = "core";
  file.revision = 2;
  return file;
}

// Compares every field, so one lost or swapped in the text shows up.
bool Same(const InstalledFile& a, const InstalledFile& b) {
  return a.name == b.name && a.sha256 == b.sha256 && a.size == b.size && a.mode == b.mode && a.patch == b.patch &&
         a.component == b.component && a.revision == b.revision;
}

TEST(InstalledFilesTest, NamesThatWouldBreakALineOrAColumnReadBackAsWritten) {
  TempDir temp;
  InstalledFiles record;
  // The names hold bytes that the format itself uses: a tab, a newline and a percent sign, and
  // also a space and bytes above ASCII. The literal "%25" has to come back as those three
  // characters, not as "%".
  for (const std::string& name : {std::string("lib\\core.dat"), std::string("data files\\a\tb.dat"),
                                  std::string("odd\nline%25\\*.txt"), std::string("caf\xc3\xa9.txt")})
    record.Put(File(name));
  // An empty patch, which has to be written as "%" and not as an empty column.
  record.Put(File("base\\only.txt", ""));
  std::string text = InstalledFilesText(record);
  EXPECT_EQ(text.substr(0, text.find('\n')), kInstalledFilesHeader);
  // The newline in front ties the match to the start of a line, so the name has to be the first
  // column.
  EXPECT_NE(text.find("\ndata%20files\\a%09b.dat\t" + kDigest + "\t3\t0755\tSP1\tcore\t2\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nbase\\only.txt\t" + kDigest + "\t3\t0755\t%\tcore\t2\n"), std::string::npos) << text;
  WriteBytes(temp / "record", text);
  InstalledFiles read;
  bool exists = false;
  std::string error;
  ASSERT_TRUE(InstalledFilesRead(temp / "record", &read, &exists, &error)) << error;
  EXPECT_TRUE(exists);
  ASSERT_EQ(read.files.size(), record.files.size());
  for (const auto& [key, file] : record.files) {
    // Looked up by name and not by key, as the runs do it.
    const InstalledFile* found = read.Find(file.name);
    ASSERT_NE(found, nullptr) << file.name;
    EXPECT_TRUE(Same(*found, file)) << file.name;
  }
  // No record is no fault: an installation made before records were kept.
  EXPECT_TRUE(InstalledFilesRead(temp / "none", &read, &exists, &error));
  // The read returns true here as well; only exists tells a missing record from one that holds
  // nothing but its header.
  EXPECT_FALSE(exists);
}

// Every text here has to be refused, and the message has to contain the given part.
TEST(InstalledFilesTest, ARecordThatIsNotOneIsRefusedByLine) {
  const std::string header = std::string(kInstalledFilesHeader) + "\n";
  const std::string good = "lib\\a.dat\t" + kDigest + "\t3\t0644\tSP1\tcore\t2\n";
  // Each case reaches a different check or edge. 0800 fails because 8 is no octal digit, and -3
  // because a sign is not taken. The size of twenty nines is just short enough for the length
  // check, so the overflow check has to refuse it.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "is empty"},
      {good, "does not begin with its header line"},
      {header + good + "lib\\b.dat\t" + kDigest + "\t3\t0644\tSP1\tcore\n", "at line 3: it has 6 fields, not 7"},
      {header + "lib\\b.dat\t" + kDigest.substr(1) + "\t3\t0644\tSP1\tcore\t2\n",
       "at line 2: a digest, size, mode or revision that is not one"},
      {header + "lib\\b.dat\t" + kDigest + "\t-3\t0644\tSP1\tcore\t2\n", "a digest, size, mode or revision"},
      {header + "lib\\b.dat\t" + kDigest + "\t3\t0800\tSP1\tcore\t2\n", "a digest, size, mode or revision"},
      {header + "lib\\b.dat\t" + kDigest + "\t99999999999999999999\t0644\tSP1\tcore\t2\n", "a digest, size"},
      {header + "lib b.dat\t" + kDigest + "\t3\t0644\tSP1\tcore\t2\n", "a field is not encoded"},
      {header + "..\\..\\etc\\passwd\t" + kDigest + "\t3\t0644\tSP1\tcore\t2\n", "does not lie in the installation"},
      {header + "C:\\x\t" + kDigest + "\t3\t0644\tSP1\tcore\t2\n", "does not lie in the installation"},
      {header + "\\x\t" + kDigest + "\t3\t0644\tSP1\tcore\t2\n", "does not lie in the installation"},
      {header + good.substr(0, good.size() - 1), "ends inside a line"},
      // One place under two spellings is listed twice.
      {header + "lib/./a.dat\t" + kDigest + "\t3\t0644\tSP1\tcore\t2\n" + good, "at line 3: it lists lib\\a.dat again"},
  };
  TempDir temp;
  for (const Case& c : cases) {
    // The same file is overwritten for each case, while the record and the error start afresh.
    WriteBytes(temp / "record", c.text);
    InstalledFiles read;
    bool exists = false;
    std::string error;
    EXPECT_FALSE(InstalledFilesRead(temp / "record", &read, &exists, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error << "\nfor:\n" << c.text;
  }
}

// A name is taken in the form the runs look it up by, whatever spelling of
// it the record holds.
TEST(InstalledFilesTest, ANameIsReadInTheFormItIsLookedUpBy) {
  TempDir temp;
  // The stored spelling has forward slashes and a "." step, neither of which may survive the read.
  WriteBytes(temp / "record", std::string(kInstalledFilesHeader) + "\nlib/./sub/core.dat\t" + kDigest +
                                  "\t3\t0644\tSP1\tcore\t2\n");
  InstalledFiles read;
  bool exists = false;
  std::string error;
  ASSERT_TRUE(InstalledFilesRead(temp / "record", &read, &exists, &error)) << error;
  const InstalledFile* found = read.Find("lib\\sub\\core.dat");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "lib\\sub\\core.dat");
  // Writing the record out again gives the normal form, not the spelling it was read from.
  EXPECT_EQ(InstalledFilesText(read), std::string(kInstalledFilesHeader) + "\nlib\\sub\\core.dat\t" + kDigest +
                                          "\t3\t0644\tSP1\tcore\t2\n");
}

// The third path has a dot in a folder and a name with only a leading dot, so nothing is cut off.
// The fourth shows that backslashes count as separators on every host.
TEST(InstalledFilesTest, TheRecordLiesBesideTheManifest) {
  EXPECT_EQ(InstalledFilesPath("/srv/p/.manifest.hive"), "/srv/p/.manifest.files");
  EXPECT_EQ(InstalledFilesPath("/srv/p/state/manifest"), "/srv/p/state/manifest.files");
  EXPECT_EQ(InstalledFilesPath("/srv/p.d/.manifest"), "/srv/p.d/.manifest.files");
  EXPECT_EQ(InstalledFilesPath("C:\\p.d\\m.hive"), "C:\\p.d\\m.files");
}

TEST(InstalledFilesTest, MeasuresAFileAsItIsNow) {
  TempDir temp;
  WriteBytes(temp / "abc", "abc");
  InstalledFile file;
  // Starts as true, so the check below shows that a successful call resets it.
  bool missing = true;
  std::string error;
  ASSERT_TRUE(InstalledFileMeasure(temp / "abc", &file, &missing, &error)) << error;
  EXPECT_EQ(file.sha256, kDigest);
  EXPECT_EQ(file.size, 3);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(InstalledFileMeasure(temp / "gone", &file, &missing, &error));
  EXPECT_TRUE(missing);
  EXPECT_EQ(error, (temp / "gone") + " is missing");
  std::vector<InstalledFile> files;
  std::vector<bool> ok, gone;
  std::vector<std::string> errors;
  // Results stand in the order of the paths, whichever thread finishes first. The missing file in
  // the middle must not disturb its neighbours, and one path may be given twice.
  InstalledFilesMeasure({temp / "abc", temp / "gone", temp / "abc"}, &files, &ok, &gone, &errors);
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(gone, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(files[2].sha256, kDigest);
}

}  // namespace

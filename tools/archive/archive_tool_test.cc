// kelvane-archive run as a real process on archives that ArchiveAddFile wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "common/exit_codes.h"
#include "support/archive_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// The exit code stays at -1 when the fork fails or the tool is ended by a signal, so such a run
// cannot match a status that a test expects.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Filler that is the same on every run for a given size and seed, made of up to 50 different words
// so that it compresses. The last word may overshoot and is cut: Text(10, 3) picks "word15 " first
// (3310558080 >> 16 is 50515, and 50515 % 50 is 15), then keeps three letters of the next word,
// giving "word15 wor".
std::string Text(size_t size, uint32_t seed) {
  std::string out;
  while (out.size() < size) {
    seed = seed * 1103515245 + 12345;
    out += "word" + std::to_string((seed >> 16) % 50) + " ";
  }
  out.resize(size);
  return out;
}

// One line per entry from a list table: name, size, stored, offset, flags.
std::vector<std::vector<std::string>> TableRows(const std::string& out) {
  // Cells are split at whitespace, so column padding does not matter to the tests, but an entry
  // name with a space in it would spread over several cells. An empty line would still count as a
  // row.
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> row;
    std::string word;
    while (words >> word) row.push_back(word);
    rows.push_back(row);
  }
  return rows;
}

// Gives each test its own scratch directory, in which MakeArchive builds input through the archive
// library and Run starts the built tool on it as a child process.
class ArchiveToolTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A block size of 0 keeps the data uncompressed, which the list test sees as equal sizes and the
  // "(stored)" mark; the tests use 1 for compressed entries.
  struct Entry {
    std::string name;
    std::string data;
    int block_size;
  };

  // Writes an archive of the entries with ArchiveAddFile.
  std::string MakeArchive(const std::string& file, const std::vector<Entry>& entries) {
    std::string path = Path(file);
    // Starts at a value other than 0, so that the check after the first add cannot pass merely
    // because no call set it.
    int error = -1;
    Archive* archive = ArchiveOpen(path.c_str(), kArchiveCreate, 0, &error);
    EXPECT_NE(archive, nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::string source = Path("source" + std::to_string(i));
      WriteBytes(source, entries[i].data);
      // Kept in the order of adding, because the tests work out data offsets from these sizes.
      stored_sizes_.push_back(
          ArchiveAddFile(archive, source.c_str(), entries[i].name.c_str(), 0, entries[i].block_size, &error));
      EXPECT_EQ(error, 0) << entries[i].name;
      // The source goes once it is archived, so what a test later finds extracted can only have
      // come from the archive.
      unlink(source.c_str());
    }
    EXPECT_EQ(ArchiveClose(archive, 1, &error), 1);
    return path;
  }

  // Runs the tool with the given arguments and waits for it. Its two streams go to files rather
  // than pipes, so the parent can simply wait without draining either one. An empty cwd keeps the
  // test's own directory.
  Outcome Run(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::string out = Path("tool.out"), err = Path("tool.err");
    pid_t pid = fork();
    if (pid == 0) {
      // The child leaves through _exit, so it does not flush stdio buffers copied from the test
      // process or run its exit handlers. The codes 126 and 127 tell a failed chdir and a failed
      // exec apart from the tool's own 0, 1 and 64.
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      // execv wants the program's name first and a null pointer last. The pointers go into args,
      // which stays alive until the exec replaces the process.
      std::vector<char*> argv = {const_cast<char*>(KELVANE_ARCHIVE_BINARY)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(KELVANE_ARCHIVE_BINARY, argv.data());
      _exit(127);
    }
    Outcome outcome;
    int status = 0;
    // The wait must come before the files are read, or the output could still be incomplete.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    outcome.out = ReadBytes(out);
    outcome.err = ReadBytes(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return outcome;
  }

  TempDir scratch_;
  // Must stay declared after scratch_: members are initialised in the order of declaration, and
  // this one reads scratch_.
  std::string dir_ = scratch_.path();
  // Grows over all MakeArchive calls of a test, so index 0 is the first entry of the first archive
  // made.
  std::vector<int> stored_sizes_;
};

// Help that was asked for goes to stdout with success; a wrong call puts the usage on stderr,
// leaves stdout empty and returns the usage code.
TEST_F(ArchiveToolTest, HelpAndUsageErrors) {
  Outcome help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: kelvane-archive list ARCHIVE"), std::string::npos);
  EXPECT_NE(help.out.find("extract ARCHIVE [DIR]"), std::string::npos);

  // Covers no command, an unknown one, and too few or too many operands for the known ones.
  const std::vector<std::vector<std::string>> bad = {
      {}, {"frobnicate", "x.bak"}, {"list"}, {"verify", "a", "b"}, {"extract"}, {"extract", "a", "b", "c"}};
  for (const auto& args : bad) {
    Outcome outcome = Run(args);
    EXPECT_EQ(outcome.exit_code, kExitUsage) << (args.empty() ? "" : args[0]);
    EXPECT_NE(outcome.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(ArchiveToolTest, ListShowsEveryEntryAsATable) {
  std::string archive = MakeArchive("core-3.bak", {{"lib\\a.dll", Text(3000, 1), 1},
                                                   {"raw.bin", Text(600, 2), 0},
                                                   {"empty.txt", "", 1}});
  Outcome outcome = Run({"list", archive});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  std::vector<std::vector<std::string>> rows = TableRows(outcome.out);
  // A heading, three entries and the totals line.
  ASSERT_EQ(rows.size(), 5u) << outcome.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Name", "Size", "Stored", "Offset", "Flags"}));
  std::string s0 = std::to_string(stored_sizes_[0]);
  // Entry data lies back to back from offset 0, so the third entry starts at the first one's
  // stored size plus the 600 raw bytes of the second.
  std::string s0_plus_600 = std::to_string(stored_sizes_[0] + 600);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"lib\\a.dll", "3000", s0, "0", "0x00000000"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"raw.bin", "600", "600", s0, "0x40000000", "(stored)"}));
  // An empty entry still takes 14 bytes: that is the length of a bzip2 stream without any blocks,
  // 4 bytes of header and 10 of trailer.
  EXPECT_EQ(rows[3], (std::vector<std::string>{"empty.txt", "0", "14", s0_plus_600, "0x00000000"}));
  // 614 is the 600 raw bytes plus the 14 of the empty stream; the 3600 below is 3000 + 600 + 0.
  std::string total_stored = std::to_string(stored_sizes_[0] + 614);
  EXPECT_EQ(rows[4], (std::vector<std::string>{"3", "entries,", "3600", "bytes,", total_stored, "stored"}));
}

TEST_F(ArchiveToolTest, VerifyNamesTheDamagedEntry) {
  std::string archive = MakeArchive("core-3.bak", {{"lib\\a.dll", Text(3000, 1), 1},
                                                   {"lib\\b.dll", Text(5000, 2), 1}});
  Outcome intact = Run({"verify", archive});
  EXPECT_EQ(intact.exit_code, 0) << intact.err;
  EXPECT_EQ(intact.out, "OK       lib\\a.dll\nOK       lib\\b.dll\n" + archive + ": 2 entries intact\n");

  std::string bytes = ReadBytes(archive);
  // The first entry's data starts at offset 0, so its stored size is the index of the second
  // stream's first byte. Flipping one bit there keeps the file's length and its index as they
  // were, so the archive still opens and the damage shows up only when the entry is read.
  bytes[stored_sizes_[0] + 40] ^= 0x20;  // inside the second entry's stream
  WriteBytes(archive, bytes);
  Outcome damaged = Run({"verify", archive});
  EXPECT_EQ(damaged.exit_code, 1);
  // The first entry is still reported as OK, and the closing "intact" line is missing.
  EXPECT_EQ(damaged.out, "OK       lib\\a.dll\nDAMAGED  lib\\b.dll\n");
  EXPECT_NE(damaged.err.find("entry lib\\b.dll: data damaged"), std::string::npos) << damaged.err;
  EXPECT_NE(damaged.err.find("1 of 2 entries damaged"), std::string::npos) << damaged.err;
}

TEST_F(ArchiveToolTest, ExtractRestoresTheTreeUnderTheDirectory) {
  // A mix of nested directories, a larger file, a stored entry and an empty one.
  const std::vector<Entry> entries = {{"lib\\a.dll", Text(3000, 1), 1},
                                      {"lib\\sub\\b.txt", Text(200000, 2), 1},
                                      {"top.txt", Text(10, 3), 0},
                                      {"empty.txt", "", 1}};
  std::string archive = MakeArchive("core-3.bak", entries);
  // In the order of entries, with the backslashes turned into directories as the tool should do
  // it; the loops below pair the two lists by index.
  const std::vector<std::string> paths = {"lib/a.dll", "lib/sub/b.txt", "top.txt", "empty.txt"};

  // "restored" does not exist yet, so the tool has to create it as well.
  Outcome outcome = Run({"extract", archive, Path("restored")});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(ReadBytes(Path("restored/" + paths[i])), entries[i].data) << paths[i];

  // Without a directory: the current one.
  mkdir(Path("here").c_str(), 0700);
  outcome = Run({"extract", archive}, Path("here"));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(ReadBytes(Path("here/" + paths[i])), entries[i].data) << paths[i];
}

TEST_F(ArchiveToolTest, ExtractRefusesNamesThatLeaveTheDirectory) {
  const std::string absolute = Path("absolute.txt");
  struct Case {
    std::string name;
    std::string reason;
    std::string escape;  // where the entry would have landed
  };
  // The target is "target" in the scratch directory, so one step up from it lands beside it: both
  // "..\evil.txt" and "lib\..\..\evil.txt" would end as evil.txt in the scratch directory. An
  // empty escape means that no landing place is checked, just the refusal and its reason.
  const std::vector<Case> cases = {
      {"..\\evil.txt", "leads out of the target directory", Path("evil.txt")},
      {"lib\\..\\..\\evil.txt", "leads out of the target directory", Path("evil.txt")},
      {"../evil.txt", "leads out of the target directory", Path("evil.txt")},
      {"\\" + absolute.substr(1), "absolute path", absolute},
      {absolute, "absolute path", absolute},
      {"C:\\evil.txt", "names a drive", ""},
      {"c:evil.txt", "names a drive", ""},
      {"lib\\\\x.txt", "empty path component", ""},
      {"lib\\", "empty path component", ""},
      {"lib\\.", "does not name a file", ""},
      {"", "the name is empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = MakeArchive("bad.bak", {{"good.txt", "good", 1}, {c.name, "evil", 1}});
    std::string target = Path("target");
    Outcome outcome = Run({"extract", archive, target});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("refusing entry " + c.name + ": "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    if (!c.escape.empty()) {
      EXPECT_FALSE(Exists(c.escape));
    }
    EXPECT_EQ(ReadBytes(target + "/good.txt"), "good") << "the other entries are still extracted";
    // Each case has to start without a target, or the good.txt of the case before would satisfy
    // the check above. That is why a failed removal ends the test.
    std::string clean = "rm -rf '" + target + "'";
    ASSERT_EQ(system(clean.c_str()), 0);
  }
}

// Restoring into a directory that someone else may write to: a link found
// there is never written through.
TEST_F(ArchiveToolTest, ExtractReplacesALinkInAFilesPlace) {
  // One entry is compressed and one stored, so both kinds are tried against a link.
  std::string archive = MakeArchive("core-1.bak", {{"top.txt", "restored top", 1}, {"lib\\a.dll", "restored a", 0}});
  std::string target = Path("target");
  WriteFile(Path("outside/top.txt"), "outside top");
  WriteFile(Path("outside/a.dll"), "outside a");
  // Gives the target a real lib directory, so that in lib/a.dll just the last component is a link,
  // and shows that a file the archive does not name is left alone.
  WriteFile(target + "/lib/kept.txt", "kept");
  ASSERT_EQ(symlink(Path("outside/top.txt").c_str(), (target + "/top.txt").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside/a.dll").c_str(), (target + "/lib/a.dll").c_str()), 0);

  Outcome outcome = Run({"extract", archive, target});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(Path("outside/top.txt")), "outside top");
  EXPECT_EQ(ReadBytes(Path("outside/a.dll")), "outside a");
  for (const char* name : {"/top.txt", "/lib/a.dll"}) {
    struct stat st;
    // lstat looks at the name itself; stat would follow a remaining link and report the regular
    // file outside.
    ASSERT_EQ(lstat((target + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is still a link";
  }
  EXPECT_EQ(ReadBytes(target + "/top.txt"), "restored top");
  EXPECT_EQ(ReadBytes(target + "/lib/a.dll"), "restored a");
  EXPECT_EQ(ReadBytes(target + "/lib/kept.txt"), "kept");
}

TEST_F(ArchiveToolTest, ExtractRefusesAnEntryWhoseDirectoryIsALink) {
  // The third entry also has a directory called lib, but a real one below conf. It must be
  // extracted, which shows that the check is on the whole path and not on the component's name.
  std::string archive = MakeArchive("core-1.bak", {{"lib\\a.dll", "restored a", 1},
                                                   {"lib\\sub\\b.txt", "restored b", 1},
                                                   {"conf\\lib\\c.txt", "restored c", 1}});
  std::string target = Path("target");
  WriteFile(Path("outside/a.dll"), "outside a");
  WriteFile(target + "/conf/lib/old.txt", "old");
  ASSERT_EQ(symlink(Path("outside").c_str(), (target + "/lib").c_str()), 0);

  Outcome outcome = Run({"extract", archive, target});
  EXPECT_EQ(outcome.exit_code, 1);
  // Both refused entries stop at the same link, since lib is the first directory on either path,
  // so their messages end alike.
  const std::string refused = ": it leads out of the target directory through the link " + target + "/lib\n";
  EXPECT_EQ(outcome.err, "kelvane-archive: refusing entry lib\\a.dll" + refused +
                             "kelvane-archive: refusing entry lib\\sub\\b.txt" + refused + "kelvane-archive: " +
                             archive + ": 2 of 3 entries not extracted\n");
  EXPECT_EQ(outcome.out, target + "/conf/lib/c.txt\n");
  // The iterator reports directories too, so a "sub" created through the link would show up here
  // even without b.txt in it.
  std::vector<std::string> outside;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("outside")))
    outside.push_back(entry.path().string());
  EXPECT_EQ(outside, std::vector<std::string>{Path("outside/a.dll")});
  EXPECT_EQ(ReadBytes(Path("outside/a.dll")), "outside a");
  EXPECT_EQ(ReadBytes(target + "/conf/lib/c.txt"), "restored c");
}

// The value for a failed stat lies outside the 07777 mask, so a missing file cannot equal an
// expected mode. Links are followed.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 077777;
  return st.st_mode & 07777;
}

// Each file comes back with the permission bits it had, also over a file
// of another mode, whatever the umask; an archive from before modes were
// kept (its flags cleared here) gives every file 0644. The listing shows
// neither.
TEST_F(ArchiveToolTest, ExtractGivesEachFileItsRecordedMode) {
  // The tool inherits this mask through fork and exec. It would turn 0755 into 0750 and 0644 into
  // 0640, so the modes expected below appear only if the tool sets them explicitly.
  const mode_t old_mask = umask(027);
  std::string tool = Path("tool.sh"), conf = Path("server.conf");
  WriteBytes(tool, "#!/bin/sh\necho status\n");
  WriteBytes(conf, "port=7100\n");
  // chmod is not subject to the umask, unlike the mode given when a file is created.
  chmod(tool.c_str(), 0755);
  chmod(conf.c_str(), 0600);
  int error = -1;
  std::string archive = Path("tools-1.bak");
  Archive* writing = ArchiveOpen(archive.c_str(), kArchiveCreate, 0, &error);
  ASSERT_NE(writing, nullptr);
  EXPECT_GT(ArchiveAddFile(writing, tool.c_str(), "tools\\status.sh", 0, 1, &error), 0);
  EXPECT_GT(ArchiveAddFile(writing, conf.c_str(), "conf\\server.conf", 0, 1, &error), 0);
  ASSERT_EQ(ArchiveClose(writing, 1, &error), 1);

  std::string target = Path("target");
  WriteFile(target + "/conf/server.conf", "older\n");
  // An existing file with wider permissions, to show that its old mode does not survive the
  // replacement.
  chmod((target + "/conf/server.conf").c_str(), 0666);
  Outcome outcome = Run({"extract", archive, target});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(ModeOf(target + "/tools/status.sh"), 0755);
  EXPECT_EQ(ModeOf(target + "/conf/server.conf"), 0600);
  EXPECT_EQ(ReadBytes(target + "/tools/status.sh"), "#!/bin/sh\necho status\n");

  Outcome listing = Run({"list", archive});
  std::vector<std::vector<std::string>> rows = TableRows(listing.out);
  ASSERT_EQ(rows.size(), 4u) << listing.out;
  // The flags read as zero although modes were recorded, because the listing masks the mode bits
  // out.
  EXPECT_EQ(rows[1].back(), "0x00000000");

  // The same archive as one written before: both flags words cleared.
  std::string bytes = ReadBytes(archive);
  // The last four bytes give the distance from the end of the file back to the start of the index;
  // the 4 added steps over the index's first word to the first entry.
  size_t at = bytes.size() - archive_fixture::U32(bytes, bytes.size() - 4) + 4;
  for (int entry = 0; entry < 2; ++entry) {
    // An entry is a 4-byte name length, the name, 12 more bytes and then the flags word. For
    // "tools\status.sh", 15 characters long, the flags are 4 + 15 + 12 = 31 bytes in, and the next
    // entry starts 4 bytes after that.
    at += 4 + archive_fixture::U32(bytes, at) + 12;
    bytes.replace(at, 4, std::string(4, '\0'));
    at += 4;
  }
  WriteBytes(Path("old.bak"), bytes);
  std::string old_target = Path("old-target");
  Outcome old = Run({"extract", Path("old.bak"), old_target});
  EXPECT_EQ(old.exit_code, 0) << old.err;
  EXPECT_EQ(ModeOf(old_target + "/tools/status.sh"), 0644);
  EXPECT_EQ(ModeOf(old_target + "/conf/server.conf"), 0644);
  // The mask belongs to the whole process, so later tests would run under it too.
  umask(old_mask);
}

TEST_F(ArchiveToolTest, DamagedMissingAndForeignFilesAreRefused) {
  std::string archive = MakeArchive("core-3.bak", {{"a.txt", Text(1000, 1), 1}});
  std::string bytes = ReadBytes(archive);
  // Cutting 3 bytes breaks the 4-byte word at the end that leads to the index.
  WriteBytes(Path("cut.bak"), bytes.substr(0, bytes.size() - 3));
  WriteBytes(Path("text.bak"), "not an archive at all\n");
  for (std::string command : {"list", "verify", "extract"}) {
    SCOPED_TRACE(command);
    for (const std::string& file : {Path("cut.bak"), Path("text.bak")}) {
      std::vector<std::string> args = {command, file};
      // Names a directory in the scratch area, so that anything wrongly extracted would land there
      // and be found by the last check.
      if (command == "extract") args.push_back(Path("out"));
      Outcome outcome = Run(args);
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.err, "kelvane-archive: " + file + ": not a backup archive, or its index is damaged\n");
      EXPECT_EQ(outcome.out, "");
    }
    Outcome missing = Run({command, Path("missing.bak")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "kelvane-archive: cannot open " + Path("missing.bak") + ": No such file or directory\n");
  }
  EXPECT_FALSE(Exists(Path("out/a.txt")));
}

}  // namespace

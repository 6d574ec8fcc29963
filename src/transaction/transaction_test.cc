#include "transaction/transaction.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_fake.h"
#include "platform/platform_fault.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const unsigned kReadOnly = 0644;  // a read-only file cannot be renamed over there
#else
const unsigned kReadOnly = 0444;
#endif

// --- the line format ---

TEST(TransactionFormat, EveryByteButNulRoundTripsThroughOneField) {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  for (const std::string& original : {bytes, std::string(), std::string("*"), std::string("%"), std::string("a b")}) {
    std::string text = TransactionEncode(original);
    EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos) << text;
    EXPECT_NE(text, "*");  // the catalog's mark
    std::string decoded;
    ASSERT_TRUE(TransactionDecode(text, &decoded)) << text;
    EXPECT_EQ(decoded, original);
  }
}

TEST(TransactionFormat, DecodeRefusesWhatEncodeNeverWrites) {
  for (const char* text : {"", "%00", "%4", "%", "%zz", "%41", "%2a", "a b", "a\tb", "*", "a*", "\x80"}) {
    std::string decoded;
    bool expected = std::string(text) == "%";  // the empty string
    EXPECT_EQ(TransactionDecode(text, &decoded), expected) << text;
  }
}

TEST(TransactionFormat, LinesEndInTheirCrc32) {
  EXPECT_EQ(TransactionCrc32("123456789", 9), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(TransactionLine("123456789"), "123456789 cbf43926\n");
  EXPECT_EQ(TransactionLine(""), " 00000000\n");
}

// --- real files ---

// Everything below a directory as it stands, links not followed.
std::string Snapshot(const fs::path& root) { return TreeText(root.string()); }

// The front end's way of writing a file: a temporary beside it, named as
// the atomic-replace helper names its own, renamed over it. All through the
// platform, so that faults and crashes reach it.
bool ReplaceFile(const std::string& path, const std::string& data, unsigned mode) {
  static int counter = 0;
  char suffix[16];
  snprintf(suffix, sizeof suffix, "%012d", ++counter);
  size_t name = path.find_last_of("\\/") + 1;
  std::string temp = path.substr(0, name) + "." + path.substr(name) + ".new-" + suffix;
  FILE* file = Plat().FileCreateExclusive(temp.c_str(), "wb", mode);
  if (!file) return false;
  bool ok = Plat().FileWrite(data.data(), data.size(), file) == data.size() && Plat().FileSync(file) == 0;
  ok = Plat().FileClose(file) == 0 && ok;
  ok = ok && Plat().FileReplace(temp.c_str(), path.c_str()) == 0;
  if (!ok) Plat().FileRemove(temp.c_str());
  return ok;
}

// What a rollback could not do, for the failure message.
std::string Failures(const TransactionOutcome& outcome) {
  std::string text;
  for (const TransactionFailure& failure : outcome.failed) text += failure.path + ": " + failure.reason + "\n";
  return text;
}

bool CanMakeSymlinks(const fs::path& dir) {
  std::error_code error, ignored;
  fs::create_symlink("target", dir / "probe-link", error);
  fs::remove(dir / "probe-link", ignored);
  return !error;
}

// A product installed, a catalog elsewhere (which no journal records), and
// a file outside both that planted links point at.
class TransactionTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { SetPlatform(nullptr); }

  void Reset() {
    std::error_code error;
    fs::remove_all(root_, error);
    fs::create_directories(root_ / "install" / "bin");
    fs::create_directories(root_ / "install" / "conf");
    fs::create_directories(root_ / "system");
    Put("install/bin/tool", "tool 1\n", 0755);
    Put("install/conf/server.conf", "port=1\n", 0640);
    Put("install/readme.txt", "readme\n", kReadOnly);
    Put("install/.manifest.hive", "manifest 1\n", 0644);
    Put("system/catalog.hive", "catalog 1\n", 0600);
    Put("victim", "victim\n", 0644);
  }

  void Put(const std::string& name, const std::string& data, unsigned mode) {
    fs::path path = root_ / name;
    std::error_code error;
    fs::permissions(path, fs::perms::owner_all, error);
    WriteBytes(path.string(), data);
    fs::permissions(path, static_cast<fs::perms>(mode));
  }

  std::string Install() { return (root_ / "install").string(); }
  std::string Catalog() { return (root_ / "system" / "catalog.hive").string(); }
  std::string In(const std::string& name) { return (root_ / "install" / name).string(); }
  std::string JournalFile() { return (root_ / "install" / ".kelvane-txn" / "journal").string(); }
  std::string State() { return Snapshot(root_); }

  // The before-state with the run's changes: what a commit must leave.
  std::string ExpectedAfter() {
    std::string before = State();
    Put("install/bin/tool", "tool 2\n", 0755);
    Put("install/conf/server.conf", "port=2\n", 0640);
    fs::create_directories(root_ / "install" / "lib" / "new");
    Put("install/lib/new/data.bin", "data\n", 0644);
    Put("install/.manifest.hive", "manifest 3\n", 0644);
    std::string after = State();
    Reset();
    EXPECT_EQ(State(), before);
    return after;
  }

  struct Run {
    bool begun = false;
    bool ok = false;
    bool reached_commit = false;
    TransactionCommitResult commit = kTransactionNotCommitted;
    std::string error;
  };

  // A run as the front end makes it: its process noted first; a batch of
  // extractions (two replaced, one new below new directories, one recorded
  // and never written); a state file announced, replaced, announced again
  // and replaced again; the sync; the commit. Stops at the first step that
  // fails, as a front end would.
  Run RunInstall(Transaction* txn, bool commit) {
    Run run;
    std::string& e = run.error;
    if (TransactionBegin(txn, Install().c_str(), Catalog().c_str(), &e) != kTransactionStarted) return run;
    run.begun = true;
    if (!TransactionRecordNotes(txn, {{kNoteProcess, "4242", "boot:17:4200"}}, &e)) return run;
    std::vector<std::string> batch = {In("bin/tool"), In("conf/server.conf"), In("lib/new/data.bin"),
                                      In("readme.txt")};
    if (!TransactionRecordFiles(txn, batch, kTransactionKeepLink, &e)) return run;
    if (!TransactionMakeDirs(txn, In("lib/new/data.bin").c_str(), &e)) return run;
    if (!ReplaceFile(In("bin/tool"), "tool 2\n", 0755)) return run;
    if (!ReplaceFile(In("conf/server.conf"), "port=2\n", 0640)) return run;
    if (!ReplaceFile(In("lib/new/data.bin"), "data\n", 0644)) return run;
    for (const char* text : {"manifest 2\n", "manifest 3\n"}) {
      if (!TransactionRecordFile(txn, In(".manifest.hive").c_str(), &e)) return run;
      if (!ReplaceFile(In(".manifest.hive"), text, 0644)) return run;
    }
    if (!TransactionSyncRecorded(txn, &e)) return run;
    if (commit) {
      run.reached_commit = true;
      run.commit = TransactionCommit(txn, &e);
      if (run.commit == kTransactionNotCommitted) return run;
    }
    run.ok = true;
    return run;
  }

  // Runs body once with links working and once on a file system without them.
  void ForEachLinkMode(const std::function<void(bool links)>& body) {
    for (bool links : {true, false}) {
      SCOPED_TRACE(links ? "with hard links" : "without hard links");
      body(links);
      if (HasFatalFailure()) return;
    }
  }
  static void Configure(FakePlatform* fake, bool links) {
    if (!links) fake->fail_calls["FileLink"] = EPERM;
  }

  // The changing platform calls of a whole run that nothing disturbs.
  int ChangingCallsOfARun(bool links) {
    Reset();
    ScopedFakePlatform fake;
    Configure(&*fake, links);
    Transaction txn;
    EXPECT_TRUE(RunInstall(&txn, true).ok);
    Reset();
    return fake->changing_calls;
  }

  TempDir scratch_;
  fs::path root_ = scratch_.path();
};

TEST_F(TransactionTest, CommitLeavesExactlyTheNewFiles) {
  std::string after = ExpectedAfter();
  ForEachLinkMode([&](bool links) {
    Reset();
    ScopedFakePlatform fake;
    Configure(&*fake, links);
    Transaction txn;
    Run run = RunInstall(&txn, true);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.commit, kTransactionCommitted);
    EXPECT_EQ(State(), after);
    std::string error;
    TransactionOutcome outcome;
    EXPECT_EQ(TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error), kJournalNone);
  });
}

// Where links fail, the old file is copied aside, synced, and stays where it
// is, for kelvane to read until its new one replaces it: a recorded
// manifest that moved away would make the run take the patch for a first
// installation.
TEST_F(TransactionTest, WithoutLinksTheOldFileIsCopiedAsideAndStaysInPlace) {
  for (int error : {EPERM, EXDEV, EMLINK, EIO}) {
    SCOPED_TRACE(strerror(error));
    Reset();
    struct stat before;
    ASSERT_EQ(stat(In(".manifest.hive").c_str(), &before), 0);
    ScopedFakePlatform fake;
    fake->fail_calls["FileLink"] = error;
    Transaction txn;
    std::string e;
    ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), Catalog().c_str(), &e), kTransactionStarted) << e;
    ASSERT_TRUE(TransactionRecordFiles(&txn, {In(".manifest.hive"), In("conf/server.conf")}, kTransactionKeepLink, &e))
        << e;
    struct stat now;
    ASSERT_EQ(stat(In(".manifest.hive").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "the manifest is the same file, in place";
    EXPECT_EQ(ReadBytes(In(".manifest.hive")), "manifest 1\n");
    std::string kept = In(".kelvane-txn/k1");
    EXPECT_EQ(ReadBytes(kept), "manifest 1\n");
    EXPECT_EQ(ReadBytes(In(".kelvane-txn/k2")), "port=1\n");
#ifndef _WIN32
    struct stat copy;
    ASSERT_EQ(stat(In(".kelvane-txn/k2").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
#endif
    EXPECT_FALSE(Exists(kept + ".part"));
    ASSERT_TRUE(ReplaceFile(In(".manifest.hive"), "manifest 2\n", 0644));
    TransactionOutcome outcome;
    ASSERT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    EXPECT_EQ(ReadBytes(In(".manifest.hive")), "manifest 1\n");
    EXPECT_EQ(ReadBytes(In("conf/server.conf")), "port=1\n");
  }
  // The copy is synced before the record counts as kept.
  Reset();
  ScopedFakePlatform fake;
  fake->fail_calls["FileLink"] = EPERM;
  Transaction txn;
  std::string e;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), Catalog().c_str(), &e), kTransactionStarted) << e;
  FaultPlatform fault(&*fake);
  SetPlatform(&fault);
  fault.FailAt(kFaultSync, 2, EIO);  // the batch's append, then the copy
  EXPECT_FALSE(TransactionRecordFiles(&txn, {In(".manifest.hive")}, kTransactionKeepLink, &e));
  EXPECT_EQ(e, "cannot sync " + WindowsPath(In(".kelvane-txn/k1.part")) + ": " + strerror(EIO));
  EXPECT_EQ(ReadBytes(In(".manifest.hive")), "manifest 1\n");
  SetPlatform(&*fake);
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
}

TEST_F(TransactionTest, RollbackPutsBackEveryFileAndModeAndRemovesWhatTheRunMade) {
  ForEachLinkMode([&](bool links) {
    Reset();
    std::string before = State();
    ScopedFakePlatform fake;
    Configure(&*fake, links);
    Transaction txn;
    Run run = RunInstall(&txn, false);
    ASSERT_TRUE(run.ok) << run.error;
    TransactionOutcome outcome;
    ASSERT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    EXPECT_EQ(State(), before);
    // The tool, the configuration and the manifest. The readme was never
    // replaced: with links it still has its file, without it gets its copy.
    EXPECT_EQ(outcome.restored, 3 + (links ? 0 : 1));
    EXPECT_EQ(outcome.removed, 1);
    EXPECT_EQ(outcome.directories_removed, 2);
    EXPECT_TRUE(outcome.failed.empty());
    EXPECT_TRUE(outcome.left.empty());
    EXPECT_TRUE(outcome.complete);
  });
}

// Each changing platform call of a whole run, failing in turn: the run stops,
// and its rollback brings back the before-state; or the failure came after
// the commit point, and the after-state stands.
TEST_F(TransactionTest, AFailureAtAnyStepIsUndoneByteForByte) {
  std::string after = ExpectedAfter();
  std::string before = State();
  ForEachLinkMode([&](bool links) {
    int calls = ChangingCallsOfARun(links);
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE("changing call " + std::to_string(n) + " fails");
      Reset();
      ScopedFakePlatform fake;
      Configure(&*fake, links);
      fake->fail_changing_at = n;
      Transaction txn;
      Run run = RunInstall(&txn, true);
      EXPECT_TRUE(n != 1 || !run.begun);  // the first: the journal directory could not be made
      if (run.ok) {
        if (run.commit == kTransactionCommittedLeftover) {
          TransactionOutcome outcome;
          std::string error;
          EXPECT_EQ(TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error), kJournalLeftover);
        }
        EXPECT_EQ(State(), after);
        continue;
      }
      // A start that failed cleared up after itself: there is nothing to roll back.
      TransactionOutcome outcome;
      if (run.begun) {
        EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome) << run.error;
      }
      EXPECT_EQ(State(), before) << run.error;
      if (HasFailure()) return;
    }
  });
}

// The process dies after each changing call in turn; a fresh recovery then
// brings back the before-state, or the after-state once the journal was gone.
TEST_F(TransactionTest, ACrashAtAnyStepIsRecoveredByteForByte) {
  std::string after = ExpectedAfter();
  std::string before = State();
  ForEachLinkMode([&](bool links) {
    int calls = ChangingCallsOfARun(links);
    for (int n = 0; n <= calls; ++n) {
      SCOPED_TRACE("dies after " + std::to_string(n) + " changing calls");
      Reset();
      Run run;
      {
        ScopedFakePlatform fake;
        Configure(&*fake, links);
        fake->crash_after = n;
        Transaction txn;
        run = RunInstall(&txn, true);
        TransactionClose(&txn);
      }
      // Only the run that no crash reached commits cleanly.
      EXPECT_EQ(run.ok && run.commit == kTransactionCommitted, n == calls);
      bool committed = run.reached_commit && !Exists(JournalFile());
      TransactionOutcome outcome;
      std::string error;
      TransactionOpenResult found = TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error);
      EXPECT_NE(found, kJournalDamaged) << error;
      EXPECT_NE(found, kJournalError) << error;
      if (found == kJournalFound || found == kJournalLeftover) {
        EXPECT_TRUE(outcome.complete) << error;
      }
      EXPECT_EQ(State(), committed ? after : before);
      if (HasFailure()) return;
    }
  });
}

// A rollback that dies after each changing call in turn, in this process or
// in a recovery, or that meets one failure there, is finished by the next
// recovery.
TEST_F(TransactionTest, AnInterruptedRollbackFinishesWhenRunAgain) {
  std::string before = State();
  enum Mode { kDiesInTheRun, kDiesInARecovery, kOneFailureInTheRun };
  for (Mode mode : {kDiesInTheRun, kDiesInARecovery, kOneFailureInTheRun}) {
    SCOPED_TRACE(mode == kDiesInTheRun ? "dies in the run" : mode == kDiesInARecovery ? "dies in a recovery"
                                                                                      : "one failure in the run");
    for (int n = 0;; ++n) {
      SCOPED_TRACE("after " + std::to_string(n) + " changing calls of the rollback");
      Reset();
      bool undisturbed = false;
      {
        ScopedFakePlatform fake;
        Transaction txn;
        ASSERT_TRUE(RunInstall(&txn, false).ok);
        if (mode == kOneFailureInTheRun) fake->fail_changing_at = n + 1;
        else fake->crash_after = fake->changing_calls + n;
        TransactionOutcome outcome;
        std::string error;
        if (mode == kDiesInARecovery) {
          TransactionClose(&txn);
          TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error);
        } else {
          TransactionRollback(&txn, &outcome);
        }
        undisturbed = mode == kOneFailureInTheRun ? fake->fail_changing_at > 0
                                                  : fake->changing_calls <= fake->crash_after;
        EXPECT_TRUE(outcome.complete || !undisturbed);
      }
      EXPECT_TRUE(n != 0 || !undisturbed);
      TransactionOutcome outcome;
      std::string error;
      TransactionOpenResult found = TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error);
      EXPECT_TRUE(found == kJournalNone || outcome.complete) << error;
      EXPECT_EQ(State(), before);
      if (HasFailure() || undisturbed) break;
    }
  }
}

// Write-ahead: while its record is not durable nothing is kept aside, and
// until the kept name is durable the caller is told not to touch the path.
TEST_F(TransactionTest, NothingIsKeptAsideBeforeItsRecordIsDurable) {
  for (std::string call : {"FileWrite", "FileSync", "DirectorySync"}) {
    SCOPED_TRACE(call);
    Reset();
    std::string before = State();
    ScopedFakePlatform fake;
    Transaction txn;
    std::string error;
    ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
    fake->fail_calls[call] = EIO;
    EXPECT_FALSE(TransactionRecordFile(&txn, In("bin/tool").c_str(), &error));
    EXPECT_TRUE(txn.broken);
    EXPECT_EQ(Exists((root_ / "install" / ".kelvane-txn" / "k1").string()), call == "DirectorySync");
    fake->fail_calls.clear();
    TransactionOutcome outcome;
    EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    EXPECT_EQ(State(), before);
  }
}

TEST_F(TransactionTest, RemovedFilesComeBackOnRollbackAndStayGoneOnCommit) {
  std::string before = State();
  fs::remove(root_ / "install" / "bin" / "tool");
  fs::remove(root_ / "install" / "conf" / "server.conf");
  std::string removed = State();
  ForEachLinkMode([&](bool links) {
    for (bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "committed" : "rolled back");
      Reset();
      ScopedFakePlatform fake;
      Configure(&*fake, links);
      Transaction txn;
      std::string error;
      ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
      // One replaced before it is removed, one removed as it is, one not there.
      ASSERT_TRUE(TransactionRecordFile(&txn, In("conf/server.conf").c_str(), &error)) << error;
      ASSERT_TRUE(ReplaceFile(In("conf/server.conf"), "port=2\n", 0640));
      ASSERT_TRUE(TransactionRemoveFiles(&txn, {In("bin/tool"), In("conf/server.conf"), In("missing.txt")}, &error))
          << error;
      EXPECT_FALSE(Exists(In("bin/tool")));
      EXPECT_FALSE(Exists(In("conf/server.conf")));
      if (commit) {
        ASSERT_TRUE(TransactionSyncRecorded(&txn, &error)) << error;
        EXPECT_EQ(TransactionCommit(&txn, &error), kTransactionCommitted) << error;
        EXPECT_EQ(State(), removed);
        continue;
      }
      TransactionOutcome outcome;
      EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
      EXPECT_EQ(outcome.restored, 2);
      EXPECT_EQ(State(), before);
    }
  });
}

TEST_F(TransactionTest, BeginFindsAnAbandonedJournalAndChangesNothing) {
  Transaction first;
  std::string error;
  ASSERT_EQ(TransactionBegin(&first, Install().c_str(), Catalog().c_str(), &error), kTransactionStarted);
  ASSERT_TRUE(TransactionRecordFile(&first, In("bin/tool").c_str(), &error)) << error;
  ASSERT_TRUE(ReplaceFile(In("bin/tool"), "tool 2\n", 0755));
  TransactionClose(&first);
  std::string journal = ReadBytes(JournalFile());
  std::string state = State();

  Transaction second;
  EXPECT_EQ(TransactionBegin(&second, Install().c_str(), Catalog().c_str(), &error), kTransactionAbandoned);
  TransactionOutcome refused;
  EXPECT_FALSE(TransactionRollback(&second, &refused));  // that journal is not this run's to clear
  EXPECT_EQ(State(), state);
  EXPECT_EQ(ReadBytes(JournalFile()), journal);

  TransactionOutcome outcome;
  EXPECT_EQ(TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error), kJournalFound);
  EXPECT_EQ(outcome.restored, 1);
  EXPECT_EQ(ReadBytes(In("bin/tool")), "tool 1\n");
  EXPECT_EQ(TransactionBegin(&second, Install().c_str(), Catalog().c_str(), &error), kTransactionStarted);
  TransactionOutcome none;
  EXPECT_TRUE(TransactionRollback(&second, &none));
}

// Appends that a crash cut short: the batch never acted, and is dropped.
TEST_F(TransactionTest, ATornLastBatchIsDropped) {
  std::string before = State();
  struct Tail {
    const char* what;
    std::function<std::string(int seq, int batch)> text;
  };
  std::vector<Tail> tails = {
      {"a line cut short", [](int seq, int batch) { return std::to_string(seq) + " " + std::to_string(batch) + " keep conf%5"; }},
      {"zeros where the page never reached the disk", [](int, int) { return std::string(40, '\0'); }},
      {"a record without its batch's end",
       [](int seq, int batch) {
         return TransactionLine(std::to_string(seq) + " " + std::to_string(batch) + " keep bin\\tool");
       }},
      {"a line that does not check, then a good one",
       [](int seq, int batch) {
         std::string bad = TransactionLine(std::to_string(seq) + " " + std::to_string(batch) + " new lib\\x");
         bad[2] ^= 1;
         return bad + TransactionLine(std::to_string(seq + 1) + " " + std::to_string(batch) + " new lib\\y");
       }},
  };
  for (const Tail& tail : tails) {
    SCOPED_TRACE(tail.what);
    Reset();
    Transaction txn;
    ASSERT_TRUE(RunInstall(&txn, false).ok);
    TransactionClose(&txn);
    FILE* journal = fopen(JournalFile().c_str(), "ab");
    ASSERT_NE(journal, nullptr);
    std::string text = tail.text(txn.next_seq, txn.batches + 1);
    fwrite(text.data(), 1, text.size(), journal);
    fclose(journal);

    Transaction found;
    std::string error;
    ASSERT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kJournalFound) << error;
    EXPECT_EQ(found.entries.size(), txn.entries.size());
    TransactionOutcome outcome;
    EXPECT_TRUE(TransactionRollback(&found, &outcome)) << Failures(outcome);
    EXPECT_EQ(State(), before);
  }
}

// A journal that a torn append cannot explain: reported with what is wrong,
// and nothing is applied.
TEST_F(TransactionTest, DamageIsReportedAndNothingIsApplied) {
  struct Case {
    const char* what;
    std::function<void(const Transaction&)> damage;
    const char* message;
  };
  auto edit_journal = [this](const std::function<void(std::string*)>& edit) {
    std::string text = ReadBytes(JournalFile());
    edit(&text);
    WriteBytes(JournalFile(), text);
  };
  auto line_start = [](const std::string& text, int line) {
    size_t at = 0;
    for (int i = 1; i < line; ++i) at = text.find('\n', at) + 1;
    return at;
  };
  auto forged_batch = [](const Transaction& txn, const std::string& place, int count = 1) {
    int seq = txn.next_seq, batch = txn.batches + 1;
    return TransactionLine(std::to_string(seq) + " " + std::to_string(batch) + " keep " + place) +
           TransactionLine(std::to_string(seq + 1) + " " + std::to_string(batch) + " end " + std::to_string(count));
  };
  std::vector<Case> cases = {
      {"a byte changed in a middle record",
       [&](const Transaction&) {
         edit_journal([&](std::string* text) { (*text)[line_start(*text, 4) + 1] ^= 0x10; });
       },
       "line 4: does not check, yet a later batch is complete"},
      {"a middle record gone",
       [&](const Transaction&) {
         edit_journal([&](std::string* text) {
           size_t at = line_start(*text, 4);
           text->erase(at, text->find('\n', at) + 1 - at);
         });
       },
       "line 4: record 4 where 3 belongs"},
      {"a kept file of an earlier batch gone",
       [&](const Transaction& txn) {
         for (const TransactionEntry& entry : txn.entries)
           if (entry.relative == "bin\\tool")
             fs::remove(root_ / "install" / ".kelvane-txn" / ("k" + std::to_string(entry.seq)));
       },
       "its kept file k3 is missing"},
      {"a kept file no durable record made",
       [&](const Transaction&) { Put("install/.kelvane-txn/k99", "x", 0644); },
       "k99 is there, but no durable record kept it"},
      {"an unknown version",
       [&](const Transaction&) {
         edit_journal([](std::string* text) {
           std::string header = TransactionLine("kelvane-journal 3 %");
           *text = header + text->substr(text->find('\n') + 1);
         });
       },
       "journal version 3 is not known"},
      {"a note of an unknown kind",
       [&](const Transaction& txn) {
         edit_journal([&](std::string* text) {
           int seq = txn.next_seq, batch = txn.batches + 1;
           *text += TransactionLine(std::to_string(seq) + " " + std::to_string(batch) + " shell rm %2Drf") +
                    TransactionLine(std::to_string(seq + 1) + " " + std::to_string(batch) + " end 1");
         });
       },
       "unknown record shell"},
      {"the catalog named, which this version never records",
       [&](const Transaction& txn) { edit_journal([&](std::string* text) { *text += forged_batch(txn, "*"); }); },
       "names the catalog, which this version never records"},
      {"a header that does not check, records after it",
       [&](const Transaction&) { edit_journal([](std::string* text) { (*text)[3] ^= 1; }); },
       "line 1: the header does not check"},
      {"a record naming the parent directory",
       [&](const Transaction& txn) {
         edit_journal([&](std::string* text) { *text += forged_batch(txn, "..\\victim"); });
       },
       "names a path outside the installation directory: ..\\victim"},
      {"a record naming an absolute path",
       [&](const Transaction& txn) {
         edit_journal([&](std::string* text) { *text += forged_batch(txn, "\\etc\\passwd"); });
       },
       "names a path outside the installation directory"},
      {"a record naming a drive",
       [&](const Transaction& txn) {
         edit_journal([&](std::string* text) { *text += forged_batch(txn, "C:\\x"); });
       },
       "names a path outside the installation directory"},
      {"a record climbing out through a subdirectory",
       [&](const Transaction& txn) {
         edit_journal([&](std::string* text) { *text += forged_batch(txn, "bin\\..\\..\\victim"); });
       },
       "names a path outside the installation directory"},
      {"a batch whose end counts more records than it has",
       [&](const Transaction& txn) { edit_journal([&](std::string* text) { *text += forged_batch(txn, "bin\\tool", 2); }); },
       "ends with 2 records, not 1"},
      {"a batch whose end counts fewer records than it has",
       [&](const Transaction& txn) { edit_journal([&](std::string* text) { *text += forged_batch(txn, "bin\\tool", 0); }); },
       "ends with 0 records, not 1"},
      {"a batch of no records",
       [&](const Transaction& txn) {
         edit_journal([&](std::string* text) {
           *text += TransactionLine(std::to_string(txn.next_seq) + " " + std::to_string(txn.batches + 1) + " end 0");
         });
       },
       "has no records"},
      {"a record naming the journal itself",
       [&](const Transaction& txn) {
         edit_journal([&](std::string* text) { *text += forged_batch(txn, ".kelvane-txn\\journal"); });
       },
       "names a path outside the installation directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Transaction txn;
    ASSERT_TRUE(RunInstall(&txn, false).ok);
    TransactionClose(&txn);
    c.damage(txn);
    std::string state = State();
    Transaction found;
    std::string error;
    EXPECT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kJournalDamaged);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(found.entries.empty());
    TransactionOutcome outcome;
    EXPECT_FALSE(TransactionRollback(&found, &outcome));
    EXPECT_EQ(State(), state);
    EXPECT_EQ(TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error), kJournalDamaged);
    EXPECT_EQ(State(), state);
  }
}

// The run's notes come back as written, in their batches, and count there.
TEST_F(TransactionTest, NotesComeBackAsTheRunWroteThem) {
  Transaction txn;
  ASSERT_TRUE(RunInstall(&txn, false).ok);
  std::string error;
  std::vector<TransactionNote> notes = {{kNoteService, "kelvane-sample", "running"},
                                        {kNoteApplication, "Lock Name %", "stopped"}};
  ASSERT_TRUE(TransactionRecordNotes(&txn, notes, &error)) << error;
  TransactionClose(&txn);
  Transaction found;
  ASSERT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kJournalFound) << error;
  EXPECT_EQ(found.version, 2);
  ASSERT_EQ(found.notes.size(), 3u);
  EXPECT_EQ(found.notes[0].kind, kNoteProcess);
  EXPECT_EQ(found.notes[0].name, "4242");
  EXPECT_EQ(found.notes[0].value, "boot:17:4200");
  EXPECT_EQ(found.notes[2].kind, kNoteApplication);
  EXPECT_EQ(found.notes[2].name, "Lock Name %");
  EXPECT_EQ(found.entries.size(), txn.entries.size());
}

// Only the last batch's actions can have been cut short by a crash, and
// kept files are made in order: a kept file missing anywhere else, or before
// a present one, was lost.
TEST_F(TransactionTest, AKeptFileMissingWhereNoCrashExplainsItIsDamage) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> batches;
  };
  std::vector<Case> cases = {
      {"before a later one of the same batch", {{"bin/tool", "conf/server.conf"}}},
      {"in a batch before the last", {{"bin/tool"}, {"new.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Transaction txn;
    std::string error;
    ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
    for (const std::vector<std::string>& names : c.batches) {
      std::vector<std::string> paths;
      for (const std::string& name : names) paths.push_back(In(name));
      ASSERT_TRUE(TransactionRecordFiles(&txn, paths, kTransactionKeepLink, &error)) << error;
    }
    TransactionClose(&txn);
    fs::remove(root_ / "install" / ".kelvane-txn" / "k1");
    std::string state = State();
    Transaction found;
    EXPECT_EQ(TransactionOpen(&found, Install().c_str(), "", &error), kJournalDamaged);
    EXPECT_NE(error.find("its kept file k1 is missing"), std::string::npos) << error;
    EXPECT_EQ(State(), state);
  }
}

TEST_F(TransactionTest, PathsThatLeaveTheInstallationAreRefusedBeforeAnythingIsWritten) {
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), Catalog().c_str(), &error), kTransactionStarted);
  std::string journal = ReadBytes(JournalFile());
  std::vector<std::string> refused = {
      Install() + "/../victim",
      (root_ / "victim").string(),
      Install() + "-other/x",
      Install(),
      Install() + "/",
      In("bin/../../victim"),
      In(".kelvane-txn/journal"),
      In(".KELVANE-TXN/k1"),
      In("bin/tool:stream"),
      In("bin/tool."),
      In("bin"),  // a directory
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(TransactionRecordFile(&txn, path.c_str(), &error));
  }
  for (const std::string& path : {Install() + "/../victim/x", In(".kelvane-txn/sub/x"), In("bin/tool/x")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(TransactionMakeDirs(&txn, path.c_str(), &error));
  }
  EXPECT_EQ(ReadBytes(JournalFile()), journal);
  EXPECT_FALSE(txn.broken);
  EXPECT_TRUE(TransactionRecordFile(&txn, In("./bin//tool").c_str(), &error)) << error;
  ASSERT_EQ(txn.entries.size(), 1u);
  EXPECT_EQ(txn.entries[0].relative, "bin\\tool");
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
}

// --- planted links ---

class TransactionLinkTest : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    if (!CanMakeSymlinks(root_)) GTEST_SKIP() << "no symbolic links here";
  }
  fs::path Victim() { return root_ / "victim"; }
};

TEST_F(TransactionLinkTest, ALinkPlantedAtAKeptNameIsNotFollowed) {
  ForEachLinkMode([&](bool links) {
    Reset();
    std::string before = State();
    ScopedFakePlatform fake;
    Configure(&*fake, links);
    Transaction txn;
    std::string error;
    ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
    fs::create_symlink(Victim(), root_ / "install" / ".kelvane-txn" / "k1");
    EXPECT_FALSE(TransactionRecordFile(&txn, In("bin/tool").c_str(), &error));
    EXPECT_NE(error.find("not followed"), std::string::npos) << error;
    EXPECT_TRUE(txn.broken);
    EXPECT_FALSE(TransactionRecordFile(&txn, In("conf/server.conf").c_str(), &error));
    TransactionOutcome outcome;
    EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    EXPECT_EQ(State(), before);
  });
}

TEST_F(TransactionLinkTest, ALinkPlantedAtTheRestoreTemporaryIsReplacedNotFollowed) {
  std::string before = State();
  Transaction txn;
  ASSERT_TRUE(RunInstall(&txn, false).ok);
  fs::create_symlink(Victim(), root_ / "install" / "bin" / "tool.kelvane-undo");
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
  EXPECT_EQ(State(), before);
}

// Kept by copy (no hard links), a file planted as a link must not bring
// what it points at into the installation's journal.
TEST_F(TransactionLinkTest, AFileThatIsALinkIsNeverKeptByCopyingWhatItPointsAt) {
  ForEachLinkMode([&](bool links) {
    Reset();
    Put("victim", "the victim's secret\n", 0600);
    fs::remove(root_ / "install" / "bin" / "tool");
    fs::create_symlink(Victim(), root_ / "install" / "bin" / "tool");
    std::string before = State();
    ScopedFakePlatform fake;
    Configure(&*fake, links);
    Transaction txn;
    std::string error;
    ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
    TransactionRecordFile(&txn, In("bin/tool").c_str(), &error);  // kept as the link, or refused
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "install")) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      EXPECT_NE(ReadBytes(entry.path().string()), "the victim's secret\n") << entry.path();
    }
    TransactionOutcome outcome;
    EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    EXPECT_EQ(State(), before);
  });
}

TEST_F(TransactionLinkTest, AJournalDirectoryOrJournalThatIsALinkIsDamaged) {
  // A forged journal elsewhere that would put the victim's bytes over the tool.
  fs::create_directories(root_ / "forged");
  WriteBytes((root_ / "forged" / "journal").string(),
             TransactionLine("kelvane-journal 1 %") + TransactionLine("1 1 keep bin\\tool") +
                 TransactionLine("2 1 end 1"));
  fs::copy_file(Victim(), root_ / "forged" / "k1");
  for (bool whole_directory : {true, false}) {
    SCOPED_TRACE(whole_directory ? "the directory" : "the journal");
    Reset();
    if (whole_directory) {
      fs::create_directory_symlink(root_ / "forged", root_ / "install" / ".kelvane-txn");
    } else {
      fs::create_directories(root_ / "install" / ".kelvane-txn");
      fs::create_symlink(root_ / "forged" / "journal", root_ / "install" / ".kelvane-txn" / "journal");
    }
    std::string state = State();
    TransactionOutcome outcome;
    std::string error;
    EXPECT_EQ(TransactionRecover(Install().c_str(), "", &outcome, &error), kJournalDamaged);
    EXPECT_NE(error.find("is a link; it is not followed"), std::string::npos) << error;
    EXPECT_EQ(State(), state);
  }
}

TEST_F(TransactionLinkTest, ADirectoryThatIsALinkIsNotGoneThrough) {
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", root_ / "install" / "lib");
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
  EXPECT_FALSE(TransactionRecordFile(&txn, In("lib/x.dll").c_str(), &error));
  EXPECT_NE(error.find("is a link; it is not followed"), std::string::npos) << error;
  EXPECT_FALSE(TransactionMakeDirs(&txn, In("lib/sub/x.dll").c_str(), &error));
  EXPECT_NE(error.find("is a link; it is not followed"), std::string::npos) << error;
  EXPECT_FALSE(txn.broken);
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// A directory swapped for a link during the run: that path is not put back
// through it, the rest is, and the journal stays for a later try.
TEST_F(TransactionLinkTest, ARollbackDoesNotRestoreThroughADirectoryTurnedLink) {
  Transaction txn;
  ASSERT_TRUE(RunInstall(&txn, false).ok);
  fs::create_directories(root_ / "outside");
  Put("outside/server.conf", "outside\n", 0644);
  fs::rename(root_ / "install" / "conf", root_ / "conf-moved");
  fs::create_directory_symlink(root_ / "outside", root_ / "install" / "conf");
  TransactionOutcome outcome;
  EXPECT_FALSE(TransactionRollback(&txn, &outcome));
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_NE(outcome.failed[0].path.find("server.conf"), std::string::npos);
  EXPECT_NE(outcome.failed[0].reason.find("is a link"), std::string::npos) << outcome.failed[0].reason;
  EXPECT_EQ(ReadBytes((root_ / "outside" / "server.conf").string()), "outside\n");
  EXPECT_EQ(ReadBytes(In("bin/tool")), "tool 1\n");
  EXPECT_TRUE(Exists(JournalFile()));
}

// --- durability ---

TEST_F(TransactionTest, TheSyncBeforeTheCommitIsOnePassOverWhatTheRunWrote) {
  ScopedFakePlatform fake;
  Transaction txn;
  ASSERT_TRUE(RunInstall(&txn, false).ok);
  fake->calls.clear();
  std::string error;
  ASSERT_TRUE(TransactionSyncRecorded(&txn, &error)) << error;
  std::map<std::string, int> synced;
  for (const std::string& call : fake->calls) ++synced[call];
  auto windows = [](const std::string& path) { return WindowsPath(path); };
  for (const char* name : {"bin/tool", "conf/server.conf", "lib/new/data.bin", ".manifest.hive"})
    EXPECT_EQ(synced["FileSyncPath " + windows(In(name))], 1) << name;
  EXPECT_EQ(synced.count("FileSyncPath " + windows(In("readme.txt"))), 0u);  // it still has its old file
  for (const std::string& dir : {In("bin"), In("conf"), In("lib"), In("lib/new"), Install()})
    EXPECT_EQ(synced["DirectorySync " + windows(dir)], 1) << dir;
  for (const auto& [call, times] : synced) EXPECT_EQ(times, 1) << call;

  fake->calls.clear();
  fake->skip_calls.insert("FileSystemSync");  // a volume flush may take rights a test lacks
  ASSERT_TRUE(TransactionSyncFileSystems(&txn, &error)) << error;
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"FileSystemSync " + windows(Install())}));

  // Where the volume cannot be flushed (Windows without an administrator's
  // rights), the files and folders are synced one by one instead.
  fake->calls.clear();
  fake->skip_calls.erase("FileSystemSync");
  fake->fail_calls["FileSystemSync"] = EPERM;
  ASSERT_TRUE(TransactionSyncFileSystems(&txn, &error)) << error;
  std::map<std::string, int> fallback;
  for (const std::string& call : fake->calls) ++fallback[call];
  EXPECT_EQ(fallback["FileSyncPath " + windows(In("bin/tool"))], 1);
  EXPECT_EQ(fallback["DirectorySync " + windows(Install())], 1);
  fake->fail_calls.erase("FileSystemSync");

  fake->fail_calls["FileSyncPath"] = EIO;
  EXPECT_FALSE(TransactionSyncRecorded(&txn, &error));
  std::string commit_error;
  EXPECT_EQ(TransactionCommit(&txn, &commit_error), kTransactionNotCommitted);
  fake->fail_calls.clear();
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
}

// A folder the run fills and removes again (kelvane's staging folder for an
// older revision's backup): the sync skips what is gone and the commit holds.
TEST_F(TransactionTest, AFolderTheRunMadeAndRemovedIsNoObstacleToTheSync) {
  std::string before = State();
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), Catalog().c_str(), &error), kTransactionStarted);
  std::string staged = In(".backups/tmp/lib/core.dat");
  ASSERT_TRUE(TransactionRecordFile(&txn, staged.c_str(), &error)) << error;
  ASSERT_TRUE(TransactionMakeDirs(&txn, staged.c_str(), &error)) << error;
  ASSERT_TRUE(ReplaceFile(staged, "staged\n", 0644));
  fs::remove_all(root_ / "install" / ".backups" / "tmp");
  ASSERT_TRUE(TransactionSyncRecorded(&txn, &error)) << error;
  ASSERT_EQ(TransactionCommit(&txn, &error), kTransactionCommitted) << error;
  // Only the empty backup folder stays: the staging folder's own parent.
  fs::remove(root_ / "install" / ".backups");
  EXPECT_EQ(State(), before);
}

// Whoever may write the installation may write its journal: the machine's
// catalog is never recorded in it. A journal of version 1 did record it
// (`*`, its copy kept as kN): such records are read, so that the caller can
// judge them, and never put back here.
TEST_F(TransactionTest, TheCatalogIsNeverRecordedAndAVersion1RecordOfItIsLeftToTheCaller) {
  std::string before = State();
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), Catalog().c_str(), &error), kTransactionStarted);
  std::string journal = ReadBytes(JournalFile());
  EXPECT_FALSE(TransactionRecordFile(&txn, Catalog().c_str(), &error));
  EXPECT_NE(error.find("is not the installation's journal's to keep"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(JournalFile()), journal);
  TransactionOutcome outcome;
  ASSERT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
  EXPECT_EQ(State(), before);

  // A run of the earlier version: the catalog kept, then a file replaced.
  std::string catalog = Catalog();
  for (char& c : catalog)
    if (c == '/') c = '\\';
  fs::create_directories(root_ / "install" / ".kelvane-txn");
  WriteBytes(JournalFile(), TransactionLine("kelvane-journal 1 " + TransactionEncode(catalog)) +
                                TransactionLine("1 1 keep *") + TransactionLine("2 1 end 1") +
                                TransactionLine("3 2 keep bin\\tool") + TransactionLine("4 2 end 1"));
  Put("install/.kelvane-txn/k1", "a copy that is not the catalog\n", 0600);
  fs::create_hard_link(root_ / "install" / "bin" / "tool", root_ / "install" / ".kelvane-txn" / "k3");
  ASSERT_TRUE(ReplaceFile(In("bin/tool"), "tool 2\n", 0755));
  Transaction found;
  ASSERT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kJournalFound) << error;
  EXPECT_EQ(found.version, 1);
  ASSERT_EQ(found.entries.size(), 2u);
  EXPECT_TRUE(found.entries[0].catalog);
  EXPECT_TRUE(found.entries[0].done);
  ASSERT_TRUE(TransactionRollback(&found, &outcome)) << Failures(outcome);
  EXPECT_EQ(outcome.restored, 1);
  EXPECT_EQ(State(), before) << "the catalog is the caller's to put back";

  // The header's catalog is the one its `*` records meant: another is damage.
  fs::create_directories(root_ / "install" / ".kelvane-txn");
  WriteBytes(JournalFile(), TransactionLine("kelvane-journal 1 \\elsewhere\\catalog.hive") +
                                TransactionLine("1 1 new *") + TransactionLine("2 1 end 1"));
  EXPECT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kJournalDamaged);
  EXPECT_NE(error.find("names the catalog \\elsewhere\\catalog.hive, but this machine's is"), std::string::npos)
      << error;
  fs::remove_all(root_ / "install" / ".kelvane-txn");
}

#ifndef _WIN32
// Names with spaces, line ends, '%' and bytes above 127 round-trip through
// the journal on hosts whose file names may hold them.
TEST_F(TransactionTest, OddNamesSurviveACrashAndRecovery) {
  const std::string odd = "odd name %41\n\t\x01\xff*.txt";
  Put("install/" + odd, "old odd\n", 0600);
  std::string before = State();
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
  ASSERT_TRUE(TransactionRecordFile(&txn, In(odd).c_str(), &error)) << error;
  ASSERT_TRUE(ReplaceFile(In(odd), "new odd\n", 0644));
  TransactionClose(&txn);
  TransactionOutcome outcome;
  ASSERT_EQ(TransactionRecover(Install().c_str(), "", &outcome, &error), kJournalFound) << error;
  EXPECT_EQ(outcome.restored, 1);
  EXPECT_EQ(State(), before);
}
#endif

// A removal's shape: files deleted, then the directories they emptied,
// the deepest first; a directory that still holds something stays. Each
// crash point recovers to the tree before, or after the commit to the tree
// without them; the rollback makes the directories again before it puts
// the files back into them.
TEST_F(TransactionTest, RemovedDirectoriesComeBackBeforeTheirFiles) {
  auto make = [this] {
    Reset();
    fs::create_directories(root_ / "install" / "lib" / "a" / "b");
    Put("install/lib/a/b/x.dat", "x\n", 0644);
    Put("install/lib/a/y.dat", "y\n", 0600);
  };
  bool reached_commit = false;
  auto remove = [&](Transaction* txn, std::vector<std::string>* gone, std::string* e) {
    reached_commit = false;
    if (TransactionBegin(txn, Install().c_str(), "", e) != kTransactionStarted) return false;
    if (!TransactionRemoveFiles(txn, {In("lib/a/b/x.dat"), In("lib/a/y.dat")}, e)) return false;
    if (!TransactionRemoveDirs(txn, {In("lib/a/b"), In("lib/a"), In("lib"), In("bin"), In("missing")}, gone, e))
      return false;
    if (!TransactionSyncRecorded(txn, e)) return false;
    reached_commit = true;
    return TransactionCommit(txn, e) == kTransactionCommitted;
  };
  make();
  std::string before = State();
  fs::remove_all(root_ / "install" / "lib");
  std::string after = State();  // lib held only what went; bin keeps its tool

  make();
  int calls = 0;
  {
    ScopedFakePlatform fake;
    Transaction txn;
    std::vector<std::string> gone;
    std::string error;
    ASSERT_TRUE(remove(&txn, &gone, &error)) << error;
    EXPECT_EQ(gone.size(), 3u);
    calls = fake->changing_calls;
  }
  EXPECT_EQ(State(), after);

  for (int n = 0; n <= calls; ++n) {
    SCOPED_TRACE("dies after " + std::to_string(n) + " changing calls");
    make();
    {
      ScopedFakePlatform fake;
      fake->crash_after = n;
      Transaction txn;
      std::vector<std::string> gone;
      std::string error;
      EXPECT_EQ(remove(&txn, &gone, &error), n == calls);
      TransactionClose(&txn);
    }
    bool committed = reached_commit && !Exists(JournalFile());
    TransactionOutcome outcome;
    std::string error;
    TransactionOpenResult found = TransactionRecover(Install().c_str(), "", &outcome, &error);
    EXPECT_NE(found, kJournalDamaged) << error;
    if (found == kJournalFound) {
      EXPECT_TRUE(outcome.complete) << Failures(outcome);
    }
    EXPECT_EQ(State(), committed ? after : before);
    if (HasFailure()) return;
  }
}

TEST_F(TransactionLinkTest, ADirectoryToRemoveThatIsALinkIsRefused) {
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", root_ / "install" / "lib");
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
  EXPECT_FALSE(TransactionRemoveDirs(&txn, {In("lib")}, nullptr, &error));
  EXPECT_NE(error.find("is a link; it is not followed"), std::string::npos) << error;
  EXPECT_FALSE(TransactionRemoveDirs(&txn, {In("lib/sub")}, nullptr, &error));
  EXPECT_TRUE(fs::is_symlink(root_ / "install" / "lib"));
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
}

}  // namespace

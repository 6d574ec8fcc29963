#include "transaction/transaction.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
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
#include "support/transaction_fixture.h"
#include "support/tree_snapshot.h"

namespace {

using namespace transaction_testing;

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
    EXPECT_EQ(TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error), kWalNone);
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
    fake->fail_calls["DirLink"] = error;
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
  fake->fail_calls["DirLink"] = EPERM;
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
          EXPECT_EQ(TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error), kWalLeftover);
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
      bool committed = run.reached_commit && !Exists(WalFile());
      TransactionOutcome outcome;
      std::string error;
      TransactionOpenResult found = TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error);
      EXPECT_NE(found, kWalDamaged) << error;
      EXPECT_NE(found, kWalError) << error;
      if (found == kWalFound || found == kWalLeftover) {
        EXPECT_TRUE(outcome.complete) << error;
      }
      EXPECT_EQ(State(), committed ? after : before);
      if (HasFailure()) return;
    }
  });
}

// Write-ahead: while its record is not durable nothing is kept aside, and
// until the kept name is durable the caller is told not to touch the path.
TEST_F(TransactionTest, NothingIsKeptAsideBeforeItsRecordIsDurable) {
  for (std::string call : {"FileWrite", "FileSync", "DirSync"}) {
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
    EXPECT_EQ(Exists((root_ / "install" / ".kelvane-txn" / "k1").string()), call == "DirSync");
    fake->fail_calls.clear();
    TransactionOutcome outcome;
    EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    EXPECT_EQ(State(), before);
  }
}

TEST_F(TransactionTest, RemovedFilesComeBackOnRollbackAndStayGoneOnCommit) {
  std::string before = State();
  // Builds the committed result by hand. Removing files leaves their directories alone, so the
  // empty conf stays in the expected tree.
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
        // The sync covers recorded paths that hold a file now, so the paths just removed must not
        // make it fail.
        ASSERT_TRUE(TransactionSyncRecorded(&txn, &error)) << error;
        EXPECT_EQ(TransactionCommit(&txn, &error), kTransactionCommitted) << error;
        EXPECT_EQ(State(), removed);
        continue;
      }
      TransactionOutcome outcome;
      EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
      // The tool and server.conf. The latter was replaced before it was removed, and what comes
      // back is the file kept at its first record, "port=1". The missing file left nothing to
      // restore.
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
  std::string journal = ReadBytes(WalFile());
  std::string state = State();

  Transaction second;
  EXPECT_EQ(TransactionBegin(&second, Install().c_str(), Catalog().c_str(), &error), kTransactionAbandoned);
  TransactionOutcome refused;
  EXPECT_FALSE(TransactionRollback(&second, &refused));  // that journal is not this run's to clear
  EXPECT_EQ(State(), state);
  EXPECT_EQ(ReadBytes(WalFile()), journal);

  TransactionOutcome outcome;
  EXPECT_EQ(TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error), kWalFound);
  EXPECT_EQ(outcome.restored, 1);
  EXPECT_EQ(ReadBytes(In("bin/tool")), "tool 1\n");
  EXPECT_EQ(TransactionBegin(&second, Install().c_str(), Catalog().c_str(), &error), kTransactionStarted);
  TransactionOutcome none;
  EXPECT_TRUE(TransactionRollback(&second, &none));
}

TEST_F(TransactionTest, PathsThatLeaveTheInstallationAreRefusedBeforeAnythingIsWritten) {
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), Catalog().c_str(), &error), kTransactionStarted);
  std::string journal = ReadBytes(WalFile());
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
  EXPECT_EQ(ReadBytes(WalFile()), journal);
  EXPECT_FALSE(txn.broken);
  EXPECT_TRUE(TransactionRecordFile(&txn, In("./bin//tool").c_str(), &error)) << error;
  ASSERT_EQ(txn.entries.size(), 1u);
  EXPECT_EQ(txn.entries[0].relative, "bin\\tool");
  // The installation's name in other letters' case: the same folder where
  // the host's names do not tell case apart, another one elsewhere.
  std::string other_case = Install();
  for (char& c : other_case) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(other_case, Install());
  other_case += "/readme.txt";
#ifdef _WIN32
  EXPECT_TRUE(TransactionRecordFile(&txn, other_case.c_str(), &error)) << error;
  ASSERT_EQ(txn.entries.size(), 2u);
  EXPECT_EQ(txn.entries[1].path, txn.install_dir + "\\readme.txt");
#else
  EXPECT_FALSE(TransactionRecordFile(&txn, other_case.c_str(), &error));
  EXPECT_EQ(txn.entries.size(), 1u);
#endif
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
}

TEST_F(TransactionLinkTest, ALinkPlantedAtAKeptNameIsNotFollowed) {
  ForEachLinkMode([&](bool links) {
    Reset();
    std::string before = State();
    ScopedFakePlatform fake;
    Configure(&*fake, links);
    Transaction txn;
    std::string error;
    ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
    // Without a catalog the first file recorded is kept as k1, so the link sits exactly where the
    // journal will want to put the tool.
    fs::create_symlink(Victim(), root_ / "install" / ".kelvane-txn" / "k1");
    EXPECT_FALSE(TransactionRecordFile(&txn, In("bin/tool").c_str(), &error));
    EXPECT_NE(error.find("not followed"), std::string::npos) << error;
    EXPECT_TRUE(txn.broken);
    // This path has nothing to do with the link, but a broken transaction accepts no further
    // records.
    EXPECT_FALSE(TransactionRecordFile(&txn, In("conf/server.conf").c_str(), &error));
    TransactionOutcome outcome;
    EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    // The root includes the victim, so this also shows that the rollback removed the link and left
    // its target alone.
    EXPECT_EQ(State(), before);
  });
}

// On a file system without hard links the old file is kept by copying it:
// a file planted as a link must not bring what it points at into the
// installation's journal.
// Copied, the outside file's bytes would land in the installation; linked,
// the kept link would be a copy no rollback may put back. Either way the
// path is refused before anything is kept, and the rollback has nothing to do.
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
    EXPECT_FALSE(TransactionRecordFile(&txn, In("bin/tool").c_str(), &error));
    EXPECT_NE(error.find("is a link; it is not followed"), std::string::npos) << error;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "install")) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      EXPECT_NE(ReadBytes(entry.path().string()), "the victim's secret\n") << entry.path();
    }
    TransactionOutcome outcome;
    EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    EXPECT_EQ(State(), before);
    EXPECT_FALSE(fs::exists(root_ / "install" / ".kelvane-txn"));
    EXPECT_EQ(ReadBytes(Victim().string()), "the victim's secret\n");
  });
}

TEST_F(TransactionLinkTest, ADirectoryThatIsALinkIsNotGoneThrough) {
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", root_ / "install" / "lib");
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
  // The file itself does not exist and would be recorded as new; it is the directory above it that
  // causes the refusal.
  EXPECT_FALSE(TransactionRecordFile(&txn, In("lib/x.dll").c_str(), &error));
  EXPECT_NE(error.find("is a link; it is not followed"), std::string::npos) << error;
  EXPECT_FALSE(TransactionMakeDirs(&txn, In("lib/sub/x.dll").c_str(), &error));
  EXPECT_NE(error.find("is a link; it is not followed"), std::string::npos) << error;
  // As with other refused paths nothing was written, so the transaction can go on.
  EXPECT_FALSE(txn.broken);
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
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
  // Recorded before its directories exist, as for data.bin in RunInstall.
  ASSERT_TRUE(TransactionRecordFile(&txn, staged.c_str(), &error)) << error;
  ASSERT_TRUE(TransactionMakeDirs(&txn, staged.c_str(), &error)) << error;
  ASSERT_TRUE(ReplaceFile(staged, "staged\n", 0644));
  // Removes the folder behind the transaction's back, so the entries for tmp, tmp/lib and the file
  // now name paths that are gone, and only .backups is still there.
  fs::remove_all(root_ / "install" / ".backups" / "tmp");
  ASSERT_TRUE(TransactionSyncRecorded(&txn, &error)) << error;
  ASSERT_EQ(TransactionCommit(&txn, &error), kTransactionCommitted) << error;
  // Only the empty backup folder stays: the staging folder's own parent.
  fs::remove(root_ / "install" / ".backups");
  EXPECT_EQ(State(), before);
}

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
    bool committed = reached_commit && !Exists(WalFile());
    TransactionOutcome outcome;
    std::string error;
    TransactionOpenResult found = TransactionRecover(Install().c_str(), "", &outcome, &error);
    EXPECT_NE(found, kWalDamaged) << error;
    if (found == kWalFound) {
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

#ifdef _WIN32
// Windows: the folder held shares no deletion, so nobody can move it away or
// put anything at its name while the run goes on; once it is over it goes.
TEST_F(TransactionTest, TheJournalFolderCannotBeMovedWhileTheRunHoldsIt) {
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted) << error;
  ASSERT_TRUE(TransactionRecordFile(&txn, In("bin/tool").c_str(), &error)) << error;
  fs::path wal_dir = root_ / "install" / ".kelvane-txn";
  std::error_code refused;
  fs::rename(wal_dir, root_ / "install" / "moved-txn", refused);
  EXPECT_TRUE(refused) << "the held folder was moved";
  EXPECT_TRUE(fs::exists(wal_dir / "journal"));
  ASSERT_TRUE(ReplaceFile(In("bin/tool"), "tool 2\n", 0755));
  ASSERT_TRUE(TransactionSyncRecorded(&txn, &error)) << error;
  EXPECT_EQ(TransactionCommit(&txn, &error), kTransactionCommitted) << error;
  EXPECT_FALSE(fs::exists(wal_dir));
  EXPECT_EQ(ReadBytes(In("bin/tool")), "tool 2\n");
}
#endif

// Whoever may write the installation may move the journal's folder away and
// put a link to a folder outside, or a folder of its own, at its name. The
// run goes no further (its journal is no longer where a recovery looks), its
// rollback puts every file back from the folder held, and neither the link's
// folder nor the planted one is touched.
TEST_F(TransactionLinkTest, AJournalFolderSwappedDuringTheRunStopsItAndTheRollbackUsesTheFolderHeld) {
  struct Case {
    const char* what;
    const char* planted;  // at .kelvane-txn: "link", "folder" or "" (nothing)
    bool at_commit;       // swapped before the commit, not before a record
  } cases[] = {
      {"a link to a folder outside, before a record", "link", false},
      {"a folder of its own, before a record", "folder", false},
      {"nothing, before a record", "", false},
      {"a link to a folder outside, before the commit", "link", true},
      {"a folder of its own, before the commit", "folder", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    fs::path outside = root_ / "outside", txn_dir = root_ / "install" / ".kelvane-txn";
    fs::create_directories(outside);
    Put("outside/journal", "not the run's\n", 0644);
    Put("outside/k1", "outside 1\n", 0644);
    Put("outside/k3", "outside 3\n", 0644);
    std::string before = State();
    Transaction txn;
    std::string error;
    ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted) << error;
    ASSERT_TRUE(TransactionRecordFiles(&txn, {In("bin/tool"), In("lib/new.bin")}, kTransactionKeepLink, &error)) << error;
    ASSERT_TRUE(TransactionMakeDirs(&txn, In("lib/new.bin").c_str(), &error)) << error;
    ASSERT_TRUE(ReplaceFile(In("bin/tool"), "tool 2\n", 0755));
    ASSERT_TRUE(ReplaceFile(In("lib/new.bin"), "new\n", 0644));

    fs::rename(txn_dir, root_ / "install" / "moved-txn");
    if (std::string(c.planted) == "link") fs::create_directory_symlink(outside, txn_dir);
    if (std::string(c.planted) == "folder") {
      fs::create_directories(txn_dir);
      Put("install/.kelvane-txn/journal", "planted\n", 0644);
      Put("install/.kelvane-txn/k3", "planted 3\n", 0644);
    }
    std::string outside_before = Snapshot(outside);
    std::string planted_before = std::string(c.planted) == "folder" ? Snapshot(txn_dir) : "";
    if (c.at_commit) {
      ASSERT_TRUE(TransactionSyncRecorded(&txn, &error)) << error;
      EXPECT_EQ(TransactionCommit(&txn, &error), kTransactionNotCommitted);
    } else {
      EXPECT_FALSE(TransactionRecordFiles(&txn, {In("conf/server.conf")}, kTransactionKeepLink, &error));
      EXPECT_TRUE(txn.broken);
    }
    EXPECT_NE(error.find("the run's journal folder was moved or replaced during the run"), std::string::npos) << error;
    EXPECT_EQ(ReadBytes(In("moved-txn/journal")).find("conf"), std::string::npos) << "nothing more recorded";

    TransactionOutcome outcome;
    EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    EXPECT_EQ(outcome.restored, 1);
    EXPECT_EQ(outcome.removed, 1);
    EXPECT_NE(outcome.wal_left.find("what stands there is left alone"), std::string::npos) << outcome.wal_left;
    EXPECT_EQ(Snapshot(outside), outside_before);
    if (std::string(c.planted) == "folder") {
      EXPECT_EQ(Snapshot(txn_dir), planted_before);
    }
    if (std::string(c.planted) == "link") {
      EXPECT_TRUE(fs::is_symlink(txn_dir));
    }
    // The run's own folder, wherever it went, is emptied and stays.
    EXPECT_TRUE(fs::is_empty(root_ / "install" / "moved-txn"));
    fs::remove(root_ / "install" / "moved-txn");
    fs::remove_all(txn_dir);
    EXPECT_EQ(State(), before);
  }
}

}  // namespace

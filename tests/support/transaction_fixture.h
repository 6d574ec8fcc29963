// The transaction's tests share this: a product installed, a catalog
// elsewhere, a file outside both for planted links to point at, and a run as
// the front end makes it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "transaction/transaction.h"

namespace transaction_testing {

namespace fs = std::filesystem;

#ifdef _WIN32
inline const unsigned kReadOnly = 0644;  // a read-only file cannot be renamed over there
#else
inline const unsigned kReadOnly = 0444;
#endif

// Everything below a directory as it stands, links not followed.
inline std::string Snapshot(const fs::path& root) { return TreeText(root.string()); }

// The front end's way of writing a file: a temporary beside it, named as
// the atomic-replace helper names its own, renamed over it. All through the
// platform, so that faults and crashes reach it.
inline bool ReplaceFile(const std::string& path, const std::string& data, unsigned mode) {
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
inline std::string Failures(const TransactionOutcome& outcome) {
  std::string text;
  for (const TransactionFailure& failure : outcome.failed) text += failure.path + ": " + failure.reason + "\n";
  return text;
}

inline bool CanMakeSymlinks(const fs::path& dir) {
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
  std::string WalFile() { return (root_ / "install" / ".kelvane-txn" / "journal").string(); }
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
    if (!links) fake->fail_calls["DirLink"] = EPERM;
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



class TransactionLinkTest : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    if (!CanMakeSymlinks(root_)) GTEST_SKIP() << "no symbolic links here";
  }
  fs::path Victim() { return root_ / "victim"; }
};

}  // namespace transaction_testing

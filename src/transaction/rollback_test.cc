// The reading of a journal left behind and its rollback: torn and damaged
// journals, kept files that are missing or planted, journals of version 1.
#include "transaction/rollback.h"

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
#include "support/transaction_fixture.h"
#include "support/tree_snapshot.h"

namespace {

using namespace transaction_testing;

// A rollback that dies after each changing call in turn, in this process or
// in a recovery, or that meets one failure there, is finished by the next
// recovery.
TEST_F(TransactionTest, AnInterruptedRollbackFinishesWhenRunAgain) {
  // The state before the run is what each round below must end with, wherever its rollback was cut
  // short.
  std::string before = State();
  // The first and last modes roll back with the run's own Transaction in memory; the middle one
  // closes it and lets TransactionRecover read everything from disk. A death stops the calls that
  // follow it, while a single failure lets the rollback go on and report it.
  enum Mode { kDiesInTheRun, kDiesInARecovery, kOneFailureInTheRun };
  for (Mode mode : {kDiesInTheRun, kDiesInARecovery, kOneFailureInTheRun}) {
    SCOPED_TRACE(mode == kDiesInTheRun ? "dies in the run" : mode == kDiesInARecovery ? "dies in a recovery"
                                                                                      : "one failure in the run");
    // The loop has no bound of its own: n grows until a rollback makes fewer changing calls than
    // it would take to reach the disturbance, so each of its calls has had its turn.
    for (int n = 0;; ++n) {
      SCOPED_TRACE("after " + std::to_string(n) + " changing calls of the rollback");
      Reset();
      bool undisturbed = false;
      {
        ScopedFakePlatform fake;
        Transaction txn;
        ASSERT_TRUE(RunInstall(&txn, false).ok);
        // The two settings count differently. The failure is counted from here, the first call
        // being 1, hence n + 1. The crash limit is a total that includes the calls RunInstall
        // already made: if those were 40, n = 3 gives a limit of 43.
        if (mode == kOneFailureInTheRun) fake->fail_changing_at = n + 1;
        else fake->crash_after = fake->changing_calls + n;
        TransactionOutcome outcome;
        std::string error;
        if (mode == kDiesInARecovery) {
          // Closing first leaves the recovery nothing but the journal on disk to work from, as
          // after a real death of the process.
          TransactionClose(&txn);
          TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error);
        } else {
          TransactionRollback(&txn, &outcome);
        }
        // A failure setting still above zero has not struck yet; a crash has not struck while the
        // count of calls is within its limit.
        undisturbed = mode == kOneFailureInTheRun ? fake->fail_changing_at > 0
                                                  : fake->changing_calls <= fake->crash_after;
        // Only an undisturbed rollback must be complete. A disturbed one may be too:
        // TransactionRollback sets complete before it clears the journal's folder, so trouble
        // during the clearing no longer counts against it.
        EXPECT_TRUE(outcome.complete || !undisturbed);
      }
      // The very first round has to be disturbed. Otherwise the loop would end at n = 0 and pass
      // without having tested an interruption.
      EXPECT_TRUE(n != 0 || !undisturbed);
      TransactionOutcome outcome;
      std::string error;
      // The fake platform went out of scope above, so this recovery runs without the disturbance.
      TransactionOpenResult found = TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error);
      // kWalNone means that the first rollback got as far as removing the folder. If only the
      // journal file was gone, the result is kWalLeftover, and a rollback without entries
      // completes by clearing the folder.
      EXPECT_TRUE(found == kWalNone || outcome.complete) << error;
      EXPECT_EQ(State(), before);
      // After a failed expectation the state can't be relied on to ever become undisturbed, so the
      // loop stops there too. The break leaves only the loop over n; the next mode still starts.
      if (HasFailure() || undisturbed) break;
    }
  }
}

// Appends that a crash cut short: the batch never acted, and is dropped.
TEST_F(TransactionTest, ATornLastBatchIsDropped) {
  std::string before = State();
  struct Tail {
    const char* what;
    // Called with the next free record number and the next batch number, so that the tail reads as
    // a true continuation of the journal. With 12 and 6 the first one appends "12 6 keep conf%5"
    // and no line end.
    std::function<std::string(int seq, int batch)> text;
  };
  std::vector<Tail> tails = {
      {"a line cut short", [](int seq, int batch) { return std::to_string(seq) + " " + std::to_string(batch) + " keep conf%5"; }},
      {"zeros where the page never reached the disk", [](int, int) { return std::string(40, '\0'); }},
      {"a record without its batch's end",
       [](int seq, int batch) {
         // This line checks by itself; what it lacks is the end record that would make its batch
         // count.
         return TransactionLine(std::to_string(seq) + " " + std::to_string(batch) + " keep bin\\tool");
       }},
      {"a line that does not check, then a good one",
       [](int seq, int batch) {
         // One flipped bit makes the first line fail its check. The good line after it has no end
         // record either, so no complete batch follows the bad line, which is what separates this
         // from the damage in the next test.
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
    // Opened for appending in binary mode, so that the journal written by the run stays as it is
    // and the tail's bytes arrive unchanged.
    FILE* journal = fopen(WalFile().c_str(), "ab");
    ASSERT_NE(journal, nullptr);
    std::string text = tail.text(txn.next_seq, txn.batches + 1);
    // Written by size, not as a C string, because one of the tails consists of zero bytes.
    fwrite(text.data(), 1, text.size(), journal);
    fclose(journal);

    Transaction found;
    std::string error;
    ASSERT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kWalFound) << error;
    // Equal counts show both that the tail added no entry and that dropping it cost none of the
    // complete batches before it.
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
    // Gets the closed transaction of the run, for its record numbers and batch count, and changes
    // the files on disk.
    std::function<void(const Transaction&)> damage;
    const char* message;
  };
  // Reads the whole journal, lets edit change the text in memory and writes it back.
  auto edit_wal = [this](const std::function<void(std::string*)>& edit) {
    std::string text = ReadBytes(WalFile());
    edit(&text);
    WriteBytes(WalFile(), text);
  };
  auto line_start = [](const std::string& text, int line) {
    size_t at = 0;
    for (int i = 1; i < line; ++i) at = text.find('\n', at) + 1;
    return at;
  };
  // A complete batch of one keep record whose lines both check, so that only its place or its
  // count can be refused. With next_seq 12 and 5 batches, the place "..\victim" gives "12 6 keep
  // ..\victim" and "13 6 end 1".
  auto forged_batch = [](const Transaction& txn, const std::string& place, int count = 1) {
    int seq = txn.next_seq, batch = txn.batches + 1;
    return TransactionLine(std::to_string(seq) + " " + std::to_string(batch) + " keep " + place) +
           TransactionLine(std::to_string(seq + 1) + " " + std::to_string(batch) + " end " + std::to_string(count));
  };
  std::vector<Case> cases = {
      {"a byte changed in a middle record",
       [&](const Transaction&) {
         edit_wal([&](std::string* text) { (*text)[line_start(*text, 4) + 1] ^= 0x10; });
       },
       "line 4: does not check, yet a later batch is complete"},
      {"a middle record gone",
       [&](const Transaction&) {
         edit_wal([&](std::string* text) {
           size_t at = line_start(*text, 4);
           text->erase(at, text->find('\n', at) + 1 - at);
         });
       },
       "line 4: record 4 where 3 belongs"},
      {"a kept file of an earlier batch gone",
       [&](const Transaction& txn) {
         // The kept file's name is "k" and its record's number, so the number is looked up by
         // path. The message expected below relies on the run recording bin\tool as record 3.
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
         // The new header is a line that checks, and the records after it are kept, so the version
         // is all there is to refuse.
         edit_wal([](std::string* text) {
           std::string header = TransactionLine("kelvane-journal 3 %");
           *text = header + text->substr(text->find('\n') + 1);
         });
       },
       "journal version 3 is not known"},
      {"a note of an unknown kind",
       [&](const Transaction& txn) {
         edit_wal([&](std::string* text) {
           // Both lines check and the end counts one record rightly; only the word shell is
           // unknown. A complete batch with an unknown record is damage, not a tail to drop.
           int seq = txn.next_seq, batch = txn.batches + 1;
           *text += TransactionLine(std::to_string(seq) + " " + std::to_string(batch) + " shell rm %2Drf") +
                    TransactionLine(std::to_string(seq + 1) + " " + std::to_string(batch) + " end 1");
         });
       },
       "unknown record shell"},
      {"the catalog named, which this version never records",
       [&](const Transaction& txn) { edit_wal([&](std::string* text) { *text += forged_batch(txn, "*"); }); },
       "names the catalog, which this version never records"},
      {"a header that does not check, records after it",
       [&](const Transaction&) { edit_wal([](std::string* text) { (*text)[3] ^= 1; }); },
       "line 1: the header does not check"},
      {"a record naming the parent directory",
       [&](const Transaction& txn) {
         // The record is well formed and would be rolled back if the path were not judged while
         // the journal is read.
         edit_wal([&](std::string* text) { *text += forged_batch(txn, "..\\victim"); });
       },
       "names a path outside the installation directory: ..\\victim"},
      {"a record naming an absolute path",
       [&](const Transaction& txn) {
         edit_wal([&](std::string* text) { *text += forged_batch(txn, "\\etc\\passwd"); });
       },
       "names a path outside the installation directory"},
      {"a record naming a drive",
       [&](const Transaction& txn) {
         edit_wal([&](std::string* text) { *text += forged_batch(txn, "C:\\x"); });
       },
       "names a path outside the installation directory"},
      {"a record climbing out through a subdirectory",
       [&](const Transaction& txn) {
         // Starts inside the installation: bin, back to the installation directory, then one above
         // it. Looking only at the first part of the path would let it pass.
         edit_wal([&](std::string* text) { *text += forged_batch(txn, "bin\\..\\..\\victim"); });
       },
       "names a path outside the installation directory"},
      {"a batch whose end counts more records than it has",
       [&](const Transaction& txn) { edit_wal([&](std::string* text) { *text += forged_batch(txn, "bin\\tool", 2); }); },
       "ends with 2 records, not 1"},
      {"a batch whose end counts fewer records than it has",
       [&](const Transaction& txn) { edit_wal([&](std::string* text) { *text += forged_batch(txn, "bin\\tool", 0); }); },
       "ends with 0 records, not 1"},
      {"a batch of no records",
       [&](const Transaction& txn) {
         // The count is right here, none given and none present, so comparing the counts alone
         // would accept it. An empty batch needs a refusal of its own.
         edit_wal([&](std::string* text) {
           *text += TransactionLine(std::to_string(txn.next_seq) + " " + std::to_string(txn.batches + 1) + " end 0");
         });
       },
       "has no records"},
      {"a record naming the journal itself",
       [&](const Transaction& txn) {
         // The journal's folder lies inside the installation directory but counts as outside,
         // since a rollback of this record would rename a kept file over the journal it is working
         // from.
         edit_wal([&](std::string* text) { *text += forged_batch(txn, ".kelvane-txn\\journal"); });
       },
       "names a path outside the installation directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Transaction txn;
    ASSERT_TRUE(RunInstall(&txn, false).ok);
    // Closed before the damage is done, so that the files are changed as they would be between two
    // processes.
    TransactionClose(&txn);
    c.damage(txn);
    // Taken after the damage, because the calls below must leave even the damaged files exactly as
    // they found them.
    std::string state = State();
    Transaction found;
    std::string error;
    EXPECT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kWalDamaged);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // OpenJournal clears the entries and notes of a damaged journal, so a caller can't act on the
    // part that was read before the fault was found.
    EXPECT_TRUE(found.entries.empty());
    TransactionOutcome outcome;
    // TransactionOpen marks a transaction finished unless its journal was found sound or is a
    // leftover. The rollback therefore returns false before it touches a path.
    EXPECT_FALSE(TransactionRollback(&found, &outcome));
    EXPECT_EQ(State(), state);
    // TransactionRecover opens the journal anew and returns its result at once, without starting a
    // rollback.
    EXPECT_EQ(TransactionRecover(Install().c_str(), Catalog().c_str(), &outcome, &error), kWalDamaged);
    EXPECT_EQ(State(), state);
  }
}

// The run's notes come back as written, in their batches, and count there.
TEST_F(TransactionTest, NotesComeBackAsTheRunWroteThem) {
  Transaction txn;
  ASSERT_TRUE(RunInstall(&txn, false).ok);
  std::string error;
  // The space and the '%' in the second name must survive the journal's line format.
  std::vector<TransactionNote> notes = {{kNoteService, "kelvane-sample", "running"},
                                        {kNoteApplication, "Lock Name %", "stopped"}};
  ASSERT_TRUE(TransactionRecordNotes(&txn, notes, &error)) << error;
  TransactionClose(&txn);
  Transaction found;
  ASSERT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kWalFound) << error;
  EXPECT_EQ(found.version, 2);
  // RunInstall recorded a process note of its own, so the two notes added here come back as the
  // second and third.
  ASSERT_EQ(found.notes.size(), 3u);
  EXPECT_EQ(found.notes[0].kind, kNoteProcess);
  EXPECT_EQ(found.notes[0].name, "4242");
  EXPECT_EQ(found.notes[0].value, "boot:17:4200");
  EXPECT_EQ(found.notes[2].kind, kNoteApplication);
  EXPECT_EQ(found.notes[2].name, "Lock Name %");
  // Notes are kept apart from the entries: the three of them add nothing to what a rollback would
  // walk through.
  EXPECT_EQ(found.entries.size(), txn.entries.size());
}

// Only the last batch's actions can have been cut short by a crash, and
// kept files are made in order: a kept file missing anywhere else, or before
// a present one, was lost.
TEST_F(TransactionTest, AKeptFileMissingWhereNoCrashExplainsItIsDamage) {
  struct Case {
    const char* what;
    // Each inner list is recorded by one call and so makes one batch.
    std::vector<std::vector<std::string>> batches;
  };
  // Both cases record bin/tool first, so k1 is the file to lose. In the first case k2 is present
  // although k1 is made before it; in the second a later batch was begun, so the first one's files
  // must all have been there.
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
    // A crash is not simulated here: the journal is whole, and only the kept file disappears.
    fs::remove(root_ / "install" / ".kelvane-txn" / "k1");
    std::string state = State();
    Transaction found;
    EXPECT_EQ(TransactionOpen(&found, Install().c_str(), "", &error), kWalDamaged);
    EXPECT_NE(error.find("its kept file k1 is missing"), std::string::npos) << error;
    EXPECT_EQ(State(), state);
  }
}

// Restore removes whatever stands at its temporary name before it links or copies the kept file
// there. Writing through a planted link would change the file it points to.
TEST_F(TransactionLinkTest, ALinkPlantedAtTheRestoreTemporaryIsReplacedNotFollowed) {
  std::string before = State();
  Transaction txn;
  ASSERT_TRUE(RunInstall(&txn, false).ok);
  // The name is the recorded file's with the restore suffix of rollback.cc. The two must stay the
  // same, or the link stands where the rollback never looks.
  fs::create_symlink(Victim(), root_ / "install" / "bin" / "tool.kelvane-undo");
  TransactionOutcome outcome;
  EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
  EXPECT_EQ(State(), before);
}

// Both the journal's folder and the journal file are examined without following links, and a link
// at either is damage, however sound the journal it leads to.
TEST_F(TransactionLinkTest, AJournalDirectoryOrJournalThatIsALinkIsDamaged) {
  // A forged journal elsewhere that would put the victim's bytes over the tool.
  fs::create_directories(root_ / "forged");
  // This journal is well formed: record 1 keeps bin\tool and the end counts one record. Only the
  // refusal of the link stands between it and being applied.
  WriteBytes((root_ / "forged" / "journal").string(),
             TransactionLine("kelvane-journal 1 %") + TransactionLine("1 1 keep bin\\tool") +
                 TransactionLine("2 1 end 1"));
  // Record 1 has its kept file k1, so a missing kept file can't be the reason for the refusal.
  fs::copy_file(Victim(), root_ / "forged" / "k1");
  for (bool whole_directory : {true, false}) {
    SCOPED_TRACE(whole_directory ? "the directory" : "the journal");
    Reset();
    if (whole_directory) {
      fs::create_directory_symlink(root_ / "forged", root_ / "install" / ".kelvane-txn");
    } else {
      // Here the folder is a real one and passes its checks; the link is met only when the journal
      // inside it is examined.
      fs::create_directories(root_ / "install" / ".kelvane-txn");
      fs::create_symlink(root_ / "forged" / "journal", root_ / "install" / ".kelvane-txn" / "journal");
    }
    std::string state = State();
    TransactionOutcome outcome;
    std::string error;
    EXPECT_EQ(TransactionRecover(Install().c_str(), "", &outcome, &error), kWalDamaged);
    EXPECT_NE(error.find("is a link; it is not followed"), std::string::npos) << error;
    EXPECT_EQ(State(), state);
  }
}

// A directory swapped for a link during the run: that path is not put back
// through it, the rest is, and the journal stays for a later try.
TEST_F(TransactionLinkTest, ARollbackDoesNotRestoreThroughADirectoryTurnedLink) {
  Transaction txn;
  ASSERT_TRUE(RunInstall(&txn, false).ok);
  fs::create_directories(root_ / "outside");
  Put("outside/server.conf", "outside\n", 0644);
  // The real folder is moved away, not deleted, and a link takes its name, so the recorded path
  // conf\server.conf now leads to a file outside.
  fs::rename(root_ / "install" / "conf", root_ / "conf-moved");
  fs::create_directory_symlink(root_ / "outside", root_ / "install" / "conf");
  TransactionOutcome outcome;
  EXPECT_FALSE(TransactionRollback(&txn, &outcome));
  // Exactly one failure shows that the link stopped the restore of its own path only.
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_NE(outcome.failed[0].path.find("server.conf"), std::string::npos);
  EXPECT_NE(outcome.failed[0].reason.find("is a link"), std::string::npos) << outcome.failed[0].reason;
  EXPECT_EQ(ReadBytes((root_ / "outside" / "server.conf").string()), "outside\n");
  // The tool was put back all the same: Restore notes a failure and returns, and the loop goes on
  // to the other entries.
  EXPECT_EQ(ReadBytes(In("bin/tool")), "tool 1\n");
  // With a failure noted, the rollback returns before it removes the journal, which a later try
  // still needs.
  EXPECT_TRUE(Exists(WalFile()));
}

// The same swap made after the rollback's check of the folders and before
// their files are put back: the files go back into the folders checked,
// wherever they were moved, and nothing reaches the folder outside.
TEST_F(TransactionLinkTest, ARollbackRestoresIntoTheFolderItCheckedWhenItIsSwappedForALinkMeanwhile) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "with hard links" : "without hard links");
    Reset();
    fs::create_directories(root_ / "outside");
    // The files outside bear the names of the replaced ones, so a restore that went through the
    // link would overwrite them and show in the snapshot.
    Put("outside/server.conf", "outside\n", 0644);
    Put("outside/tool", "outside\n", 0755);
    std::string outside = Snapshot(root_ / "outside");
    Transaction txn;
    ASSERT_TRUE(RunInstall(&txn, false).ok);
    // Put in place after the install, so that the hook sees the rollback's calls only.
    ScopedFakePlatform fake;
    Configure(&*fake, links);
    bool swapped = false;
    // At the first restore's link in a folder: every folder the run
    // replaced files in.
    fake->before_change = [&](const char* call, const char* to_name) {
      std::string name = to_name;
      // Cuts the name to its last part. Without a separator find_last_of gives npos, npos + 1 is
      // 0, and the whole name stays.
      name = name.substr(name.find_last_of("\\/") + 1);
      // Restore tries a link first even where links don't work and copies only after that fails,
      // so this call comes in both rounds.
      if (swapped || std::string(call) != "DirLink" || (name != "tool.kelvane-undo" && name != "server.conf.kelvane-undo"))
        return;
      swapped = true;
      // Both folders are swapped at the first link, when the other one has no file restored yet.
      // RemoveTemporaries has looked at both by then, so both are already held.
      for (const char* folder : {"bin", "conf"}) {
        fs::rename(root_ / "install" / folder, root_ / (std::string(folder) + "-moved"));
        fs::create_directory_symlink(root_ / "outside", root_ / "install" / folder);
      }
    };
    TransactionOutcome outcome;
    // The folders are held from the rollback's first look at them.
    EXPECT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
    // Without this check a changed temporary name or call order would leave the swap undone and
    // the test would pass for nothing.
    ASSERT_TRUE(swapped);
    EXPECT_EQ(Snapshot(root_ / "outside"), outside) << "nothing outside is read or changed";
    EXPECT_EQ(ReadBytes((root_ / "bin-moved" / "tool").string()), "tool 1\n");
    EXPECT_EQ(ReadBytes((root_ / "conf-moved" / "server.conf").string()), "port=1\n");
    EXPECT_TRUE(fs::is_symlink(root_ / "install" / "bin")) << "what the account put there is left alone";
    // txn is declared before fake and so outlives it; it is closed here while the fake is still in
    // place.
    TransactionClose(&txn);
  }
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
  std::string journal = ReadBytes(WalFile());
  // The refusal must come before anything is written: the journal is compared with its bytes from
  // before the call.
  EXPECT_FALSE(TransactionRecordFile(&txn, Catalog().c_str(), &error));
  EXPECT_NE(error.find("is not the installation's journal's to keep"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(WalFile()), journal);
  TransactionOutcome outcome;
  ASSERT_TRUE(TransactionRollback(&txn, &outcome)) << Failures(outcome);
  EXPECT_EQ(State(), before);

  // A run of the earlier version: the catalog kept, then a file replaced.
  std::string catalog = Catalog();
  // The journal spells paths with '\', and the header's catalog is compared with the one given to
  // TransactionOpen.
  for (char& c : catalog)
    if (c == '/') c = '\\';
  fs::create_directories(root_ / "install" / ".kelvane-txn");
  // End records take numbers too: 1 keeps the catalog, 2 ends that batch, 3 keeps bin\tool and 4
  // ends the second. The kept files are therefore k1 and k3, and there is no k2.
  WriteBytes(WalFile(), TransactionLine("kelvane-journal 1 " + TransactionEncode(catalog)) +
                                TransactionLine("1 1 keep *") + TransactionLine("2 1 end 1") +
                                TransactionLine("3 2 keep bin\\tool") + TransactionLine("4 2 end 1"));
  Put("install/.kelvane-txn/k1", "a copy that is not the catalog\n", 0600);
  // The link must be made before the tool is replaced, so that k3 goes on naming the old file.
  fs::create_hard_link(root_ / "install" / "bin" / "tool", root_ / "install" / ".kelvane-txn" / "k3");
  ASSERT_TRUE(ReplaceFile(In("bin/tool"), "tool 2\n", 0755));
  Transaction found;
  ASSERT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kWalFound) << error;
  EXPECT_EQ(found.version, 1);
  // The two end records close their batches and are not entries.
  ASSERT_EQ(found.entries.size(), 2u);
  EXPECT_TRUE(found.entries[0].catalog);
  EXPECT_TRUE(found.entries[0].done);
  ASSERT_TRUE(TransactionRollback(&found, &outcome)) << Failures(outcome);
  // Only the tool counts. Restore returns at once for a catalog entry, even one that is marked
  // done.
  EXPECT_EQ(outcome.restored, 1);
  EXPECT_EQ(State(), before) << "the catalog is the caller's to put back";

  // The header's catalog is the one its `*` records meant: another is damage.
  fs::create_directories(root_ / "install" / ".kelvane-txn");
  WriteBytes(WalFile(), TransactionLine("kelvane-journal 1 \\elsewhere\\catalog.hive") +
                                TransactionLine("1 1 new *") + TransactionLine("2 1 end 1"));
  EXPECT_EQ(TransactionOpen(&found, Install().c_str(), Catalog().c_str(), &error), kWalDamaged);
  EXPECT_NE(error.find("names the catalog \\elsewhere\\catalog.hive, but this machine's is"), std::string::npos)
      << error;
  // A damaged journal is left in place by the open, so the test takes it away itself.
  fs::remove_all(root_ / "install" / ".kelvane-txn");
}

// A kept file made a link (or a folder) while the run was dead would be put
// back as it is, a link in the product's place: that journal is damaged,
// and nothing of it is applied.
TEST_F(TransactionLinkTest, AKeptFileThatIsALinkOrAFolderIsDamage) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a folder");
    Reset();
    Transaction txn;
    std::string error;
    ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
    ASSERT_TRUE(TransactionRecordFile(&txn, In("bin/tool").c_str(), &error)) << error;
    ASSERT_TRUE(ReplaceFile(In("bin/tool"), "tool 2\n", 0755));
    TransactionClose(&txn);
    fs::path kept = root_ / "install" / ".kelvane-txn" / "k1";
    fs::remove(kept);
    if (link) fs::create_symlink(Victim(), kept);
    else fs::create_directory(kept);
    // Taken with the planted object in place and the tool already replaced: the refused recovery
    // must neither restore the tool nor remove what was planted.
    std::string planted = State();
    TransactionOutcome outcome;
    EXPECT_EQ(TransactionRecover(Install().c_str(), "", &outcome, &error), kWalDamaged);
    // Messages spell paths with '\', so the host's path is converted before the comparison. A link
    // has a wording of its own; a folder falls under "not a plain file".
    EXPECT_NE(error.find(WindowsPath(kept.string()) + (link ? " is a link; it is not followed" : " is not a plain file")),
              std::string::npos)
        << error;
    EXPECT_EQ(State(), planted);
  }
}

#ifndef _WIN32
// Names with spaces, line ends, '%' and bytes above 127 round-trip through
// the journal on hosts whose file names may hold them.
TEST_F(TransactionTest, OddNamesSurviveACrashAndRecovery) {
  // The characters %41 are part of the name and must come back as these three, not as an encoded
  // letter. The '*' must not be taken for a version 1 catalog record.
  const std::string odd = "odd name %41\n\t\x01\xff*.txt";
  Put("install/" + odd, "old odd\n", 0600);
  std::string before = State();
  Transaction txn;
  std::string error;
  ASSERT_EQ(TransactionBegin(&txn, Install().c_str(), "", &error), kTransactionStarted);
  ASSERT_TRUE(TransactionRecordFile(&txn, In(odd).c_str(), &error)) << error;
  ASSERT_TRUE(ReplaceFile(In(odd), "new odd\n", 0644));
  // From here on the name exists only in the journal, so the recovery has to decode it to find the
  // path.
  TransactionClose(&txn);
  TransactionOutcome outcome;
  ASSERT_EQ(TransactionRecover(Install().c_str(), "", &outcome, &error), kWalFound) << error;
  // One file restored shows that the decoded name led to the file; the state below shows that it
  // is the old one again.
  EXPECT_EQ(outcome.restored, 1);
  EXPECT_EQ(State(), before);
}
#endif

}  // namespace

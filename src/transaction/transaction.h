// The write-ahead log ("wal" in the code: apart from the dialogue's JOURNAL
// tag and the front end's --journal copies) that makes a run's changes to an
// installation all or nothing. Before a file is replaced or created it is
// recorded, durably, in the log's file .kelvane-txn\journal inside the
// installation directory; the old file is then kept aside in .kelvane-txn as
// a hard link (the path keeps its file until the new one is renamed over
// it), or as a synced copy where the file system has no links (the path
// keeps its file then too). Removing the log's file commits the run; until
// then a rollback, in this process or a later one, puts every path back.
//
// Nothing outside the installation directory is kept here: whoever may write
// the directory may write the log. The run's notes of the machine (the
// product's service, its processes) are only what the run saw; what may be
// acted on outside lives beside the catalog (run_record.h). A log of
// version 1 recorded the catalog itself (`*`): such records are read, never
// applied here, and left to the caller.
//
// Callers replace recorded files only by writing a new file and renaming it
// over the path (or after asking for kTransactionKeepMove): a file written in
// place would change the kept link too.
//
// Paths are platform paths; '/' and '\' both separate, and every path the
// log hands back uses '\'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

// The log's folder's name inside the installation directory.
extern const char kTransactionDirName[];  // ".kelvane-txn"

enum TransactionAction {
  kTransactionKeep,       // the path had a file: it is kept aside and put back
  kTransactionNew,        // the path had nothing: what the run puts there is removed
  kTransactionDirectory,  // the run created this directory: removed when empty
  kTransactionDirectoryGone,  // the run removed this empty directory: made again
};

// One recorded change, in journal order.
struct TransactionEntry {
  int seq = 0;    // its record number; the kept file is .kelvane-txn\k<seq>
  int batch = 0;  // the records made durable together
  TransactionAction action = kTransactionKeep;
  bool catalog = false;  // version 1: the catalog named at the start, not a path inside
  std::string relative;  // below the installation directory (empty for the catalog)
  std::string path;      // the whole path
  bool done = false;     // its action (keeping aside, creating) may have happened
  bool deleted = false;  // removed through TransactionRemoveFiles (this process only)
};

// What a run notes of the machine besides its files: the product's service
// or application and whether it ran before the run, and each process group
// of the run. Later notes of a name stand over earlier ones.
enum TransactionNoteKind {
  kNoteService,      // name: the service; value: "running" or "stopped"
  kNoteApplication,  // name: the lock; value: "running" or "stopped"
  kNoteProcess,      // name: the group (ProcessMark id, decimal); value: its start
};
struct TransactionNote {
  TransactionNoteKind kind = kNoteService;
  std::string name;
  std::string value;
};

struct DirectoryHandleTag;

// The log's folder, held open from the run's begin (or the recovery's
// look) to its end: its files are made, renamed and removed in the folder
// itself, never again by a name that someone could point elsewhere. Closed
// when replaced or dropped, as a dead process's handles go.
class TransactionFolder {
 public:
  TransactionFolder() = default;
  TransactionFolder(const TransactionFolder&) = delete;
  TransactionFolder& operator=(const TransactionFolder&) = delete;
  TransactionFolder(TransactionFolder&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  TransactionFolder& operator=(TransactionFolder&& other) noexcept;
  ~TransactionFolder() { Close(); }
  DirectoryHandleTag* get() const { return handle_; }
  void Hold(DirectoryHandleTag* handle);
  void Close();

 private:
  DirectoryHandleTag* handle_ = nullptr;
};

struct Transaction {
  std::string install_dir;   // separators '\', no trailing one
  std::string catalog;       // the catalog's path; empty when there is none
  std::string wal_dir;       // install_dir\.kelvane-txn
  std::string wal_path;      // wal_dir\journal, the log's file
  TransactionFolder folder;  // wal_dir, held
  TransactionFolder install;  // install_dir, held alongside
  // Folders of the installation opened from install for one step (a batch,
  // a rollback), by their path below it; a bounded number at once.
  std::map<std::string, TransactionFolder> parents;
  FILE* wal_file = nullptr;  // wal_path, open for appending while the run goes on
  int version = 2;  // of the log read; a run writes the current one
  std::vector<TransactionEntry> entries;
  std::vector<TransactionNote> notes;
  std::set<std::string> recorded;  // paths of the entries: each is recorded once
  int next_seq = 1;
  int batches = 0;
  bool broken = false;    // a step failed: only a rollback may follow
  bool finished = false;  // committed or rolled back
};

struct TransactionFailure {
  std::string path;
  std::string reason;
};

// What a rollback did, for the caller's message.
struct TransactionOutcome {
  int restored = 0;             // kept files put back
  int removed = 0;              // files the run had created, removed
  int directories_removed = 0;  // directories the run had created, removed
  std::vector<std::string> left;  // directories left in place because something else is in them
  // Complete, but the log's folder could not be cleared (why): a leftover
  // that the next run clears.
  std::string wal_left;
  std::vector<TransactionFailure> failed;  // paths that could not be put back or removed
  bool complete = false;  // everything was undone and the journal is gone
};

enum TransactionBeginResult {
  kTransactionStarted,
  kTransactionAbandoned,  // a journal directory is there: recover first
  kTransactionBeginFailed,
};

// Creates the journal directory, exclusively, and its journal; the catalog
// (empty: none) is the machine's, named in the header and never recorded.
// The installation directory must exist. On failure nothing is left behind
// unless the cleanup failed too, which a later recovery clears.
TransactionBeginResult TransactionBegin(Transaction* txn, const char* install_dir, const char* catalog,
                                        std::string* error);

enum TransactionKeepMode {
  kTransactionKeepLink,  // a hard link where the file system has them, else a synced copy
  kTransactionKeepMove,  // always a move: for a writer that would truncate the file in place
};

// Records that each path is about to be replaced or created: one durable
// append for the whole list, then each existing file is kept aside. A path
// recorded before is skipped. A path outside the installation directory
// (other than the catalog), inside the journal directory, below a link, or
// naming a directory is refused before anything is written. False with
// *error set; after a failure past that check the transaction is broken:
// none of these paths may be touched, and it must be rolled back.
bool TransactionRecordFiles(Transaction* txn, const std::vector<std::string>& paths, TransactionKeepMode mode,
                            std::string* error);
bool TransactionRecordFile(Transaction* txn, const char* path, std::string* error);

// Appends the notes as one durable batch; nothing is kept or changed.
bool TransactionRecordNotes(Transaction* txn, const std::vector<TransactionNote>& notes, std::string* error);

// Removes each file, recorded first: it is moved into the journal, so that
// a rollback puts it back. A path with nothing there is skipped; one the run
// recorded before is simply removed. Fails as TransactionRecordFiles does.
bool TransactionRemoveFiles(Transaction* txn, const std::vector<std::string>& paths, std::string* error);

// Removes each directory that is there and empty, recorded first, so that
// a rollback makes it again (with the default mode) before it puts back
// the files below it. A directory that holds something, or is missing, is
// skipped; *removed (may be null) gets those removed. A link is refused, not
// followed. Fails as TransactionRecordFiles does.
bool TransactionRemoveDirs(Transaction* txn, const std::vector<std::string>& paths, std::vector<std::string>* removed,
                           std::string* error);

// Creates the missing directories above the file path, each recorded first.
// A link or a file on the way is refused, not followed.
bool TransactionMakeDirs(Transaction* txn, const char* path, std::string* error);

// Makes the run's new files durable before the commit, as one pass at the
// end rather than a sync per write: every recorded path that holds a file
// now, then once each directory that holds one or that the run created.
// Until the commit a crash rolls back anyway, so writers need not sync
// each file; one that did (and synced its directory) needs neither call.
bool TransactionSyncRecorded(Transaction* txn, std::string* error);
// The same with one sync of the installation's file system (and the
// catalog's): cheaper for many files where the platform offers it. Where it
// does not (Windows flushes a volume only for an administrator), the
// recorded paths are synced one by one instead.
bool TransactionSyncFileSystems(Transaction* txn, std::string* error);

enum TransactionCommitResult {
  kTransactionCommitted,
  kTransactionCommittedLeftover,  // committed; the journal directory stays for the next run to clear
  kTransactionNotCommitted,       // nothing committed: roll back
};

// Removes the journal (the commit point) and syncs its directory, then
// clears the kept files and the directory. A recorded file that was moved
// aside and never written (nor removed through TransactionRemoveFiles) gets
// its old file back first.
TransactionCommitResult TransactionCommit(Transaction* txn, std::string* error);

// Puts everything back, last change first: each kept file is linked (or
// copied) to a temporary beside its path and renamed over it, each created
// file removed, then each created directory that is empty. Only when all of
// it is done and durable is the journal removed; otherwise it stays and a
// later recovery finishes the job. Running it again after an interruption
// is safe. True when outcome->complete.
bool TransactionRollback(Transaction* txn, TransactionOutcome* outcome);

// Closes the journal and its folder and leaves everything as it is, as a
// crash would.
void TransactionClose(Transaction* txn);

enum TransactionOpenResult {
  kWalNone,      // no log folder: nothing to do
  kWalLeftover,  // no change recorded (a finished run, or one that died starting): only clearing
  kWalFound,     // an abandoned log, read and checked: roll it back
  kWalDamaged,   // the log contradicts itself or the disk (*error says how): apply nothing
  kWalError,     // it could not be read (*error says why)
};

// Reads and checks the journal a run left in install_dir. catalog is where
// this machine's catalog is: a journal naming another is damaged. A torn
// last append (that batch never acted) is dropped; anything else wrong is
// damage. With kWalFound or kWalLeftover, *txn is ready for
// TransactionRollback.
TransactionOpenResult TransactionOpen(Transaction* txn, const char* install_dir, const char* catalog,
                                      std::string* error);
// TransactionOpen, then TransactionRollback when there is something to do.
TransactionOpenResult TransactionRecover(const char* install_dir, const char* catalog, TransactionOutcome* outcome,
                                         std::string* error);

// The journal's line format, shared with the tests.
uint32_t TransactionCrc32(const void* data, size_t size);
// Bytes outside '!'..'~', '%' and '*' become %XX; the empty string is "%".
std::string TransactionEncode(const std::string& bytes);
// False for text TransactionEncode would not give, or a NUL.
bool TransactionDecode(const std::string& text, std::string* bytes);
// body, a space, its CRC-32 in 8 lowercase hex digits and a line end.
std::string TransactionLine(const std::string& body);

// What the vendor signed, checked before anything stops: the minisign
// signature of the digest list beside the spec file (SPEC.sha256.minisig)
// against the trusted keys, then every file the run uses against the list.
// The spec file is checked on a private copy, which kelvane then reads; the
// package files on their staged copies (VerifyStaged), which the run
// installs; so nothing can be swapped between the check and the use.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/digest_list.h"
#include "common/patch_files.h"
#include "common/staged_digests.h"
#include "frontend_tool.h"

struct VerifyFinding {
  bool error = true;
  std::string where;  // a path, or a name of the list
  std::string what;
};

struct SignedPatch {
  bool in_force = false;  // a digest list was read: every file is checked against it
  DigestList list;
  std::string list_path, signature_path;
  std::string spec_copy;  // the checked copy of the spec file; empty: none made
  std::vector<PatchFile> files;  // what the list must cover
  std::vector<VerifyFinding> findings;
  std::vector<std::string> notes;  // for the run's log: who signed, what was checked
  StagedDigests staged;  // the staged copies' digests, for the record of the installed files
  int Errors() const;
};

enum VerifyMode {
  kVerifyRun,      // the spec file copied while checked; the package files left to the staging
  kVerifyInPlace,  // --plan, a run without a transaction: the package files where they lie
  kVerifyCheck,    // --check: in place, and an unsigned patch where no key is configured is no finding
};

// Checks the signature and the list, the spec file (copied in kVerifyRun)
// and the scripts; in kVerifyInPlace the package files too. The findings say
// what refuses the run (errors) and what it goes on with (warnings); a patch
// with no list (unsigned, and allowed) has in_force false and nothing more
// is checked. A file that is no spec file, and has neither list nor
// signature, is left to kelvane, which says why it cannot read it.
void VerifyPatch(const FrontEndOptions& options, VerifyMode mode, SignedPatch* patch);

// Hashes staged copies on threads of its own while the staging goes on:
// Add as each copy is written, then Finish once all are.
class StagedHasher {
 public:
  // threads 0: every copy is hashed by Finish, on the caller's thread.
  explicit StagedHasher(unsigned threads);
  ~StagedHasher();
  StagedHasher(const StagedHasher&) = delete;
  StagedHasher& operator=(const StagedHasher&) = delete;
  void Add(const std::string& source, const std::string& staged);
  // Waits until every copy is hashed: source -> its digest, or empty with
  // errors[source] set; kept, when given, gets each digest with the copy's
  // identity for the record at the commit.
  void Finish(std::map<std::string, std::string>* digests, std::map<std::string, std::string>* errors,
              StagedDigests* kept = nullptr);

 private:
  struct State;
  State* state_;
};

// The hashing threads for the staging: one for each processor (the
// staging's own thread mostly waits on the disk), at most 8.
unsigned StagedHashThreads();

// The staged copies' digests (package file, as a host path below the
// package -> its digest; errors where it could not be taken) against the
// list; false with the findings added.
bool VerifyStaged(SignedPatch* patch, const std::map<std::string, std::string>& digests,
                  const std::map<std::string, std::string>& errors);

// --check and --plan: the same check with the package files where they
// lie, as lines "error: WHERE: WHAT" and "warning: WHERE: WHAT".
struct CheckResult;
void VerifyForCheck(const FrontEndOptions& options, CheckResult* result);
std::vector<std::string> VerifyForPlan(const FrontEndOptions& options, std::vector<std::string>* warnings);

// Removes the private copy of the spec file.
void SignedPatchRemoveCopy(SignedPatch* patch);

#include "verify.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>

#include "check.h"
#include "common/sha256.h"
#include "common/signature.h"
#include "common/trusted_keys.h"
#include "hive/hive.h"
#include "patch/spec_check.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// A list or signature this long is no list of a patch's files.
const size_t kListMax = 64u << 20;
const size_t kSignatureMax = 8192;
// Hashing threads: the staging's own disk and memory are the bound after a few.
const unsigned kHashThreadsMax = 8;

// A finding or a note is one line of the report and the log, whatever names
// the list or the package brought into it; a tab (minisign's trusted
// comments hold one) breaks no line.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
  return line;
}
void Error(SignedPatch* p, const std::string& where, const std::string& what) {
  p->findings.push_back({true, OneLine(where), OneLine(what)});
}
void Warning(SignedPatch* p, const std::string& where, const std::string& what) {
  p->findings.push_back({false, OneLine(where), OneLine(what)});
}

bool Exists(const std::string& path) { return Plat().PathKindFollow(path.c_str()) != kPathMissing; }

std::string Environment(const char* name) {
  char value[4096];
  return Plat().EnvironmentValue(name, value, sizeof value) ? std::string(value) : std::string();
}

// The user's own folder of temporary files, where nobody else can replace
// what this user creates in it.
std::string TemporaryDirectory() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    std::string dir = Environment(name);
    if (!dir.empty()) return dir;
  }
  return kHostPathSeparator == '\\' ? std::string(".") : std::string("/tmp");
}

// A new file of this user's alone, created exclusively under a name nobody
// can foresee.
FILE* CreatePrivateFile(std::string* path) {
  static const char letters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[12];
    if (!Plat().RandomBytes(random, sizeof random)) return nullptr;
    std::string name = "kelvane-spec-";
    for (unsigned char r : random) name += letters[r % 36];
    *path = PathHostJoined(TemporaryDirectory(), name + ".hive");
    FILE* file = Plat().FileCreateExclusive(path->c_str(), "wb", 0600);
    if (file || errno != EEXIST) return file;
  }
  return nullptr;
}

// Copies the spec file to a private file while hashing what it copies.
bool CopySpec(const std::string& spec, std::string* copy, std::string* hex, std::string* error) {
  FILE* in = Plat().FileOpen(spec.c_str(), "rb");
  if (!in) {
    *error = std::string("cannot be read: ") + strerror(errno);
    return false;
  }
  FILE* out = CreatePrivateFile(copy);
  if (!out) {
    *error = "cannot be copied to " + *copy + ": " + strerror(errno);
    Plat().FileClose(in);
    return false;
  }
  Sha256 sha;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    size_t n = Plat().FileRead(buffer, sizeof buffer, in);
    if (n == 0) break;
    sha.Update(buffer, n);
    if (Plat().FileWrite(buffer, n, out) != n) ok = false;
  }
  if (Plat().FileError(in)) {
    *error = std::string("cannot be read: ") + strerror(errno);
    ok = false;
  } else if (!ok || Plat().FileClose(out) != 0) {
    *error = "cannot be copied to " + *copy + ": " + strerror(errno);
    out = nullptr;
    ok = false;
  } else {
    out = nullptr;
  }
  if (out) Plat().FileClose(out);
  Plat().FileClose(in);
  if (!ok) {
    Plat().FileRemove(copy->c_str());
    copy->clear();
    return false;
  }
  *hex = sha.Finish();
  return true;
}

// The signature and the policy; false when the run is refused by them.
bool IsSpecFile(const std::string& path) {
  Hive hive = nullptr;
  if (!HiveCreate(&hive)) return false;
  int includes = 0;
  bool spec = HiveLoadWithoutIncludes(hive, path.c_str(), &includes) == 0 && SpecIsSpecFile(hive);
  HiveFree(hive);
  return spec;
}

bool CheckSignature(const FrontEndOptions& options, VerifyMode mode, bool has_list, const std::string& list,
                    SignedPatch* p) {
  TrustedKeys keys = TrustedKeysLoad(options.trusted_keys);
  for (const std::string& problem : keys.problems) Error(p, "trusted key", problem);
  if (!keys.problems.empty()) return false;
  const std::string& sig = p->signature_path;
  if (!Exists(sig)) {
    std::string checked = has_list ? "its files are checked against " + p->list_path + " only"
                                   : "its files are not checked";
    if (keys.Configured() && !options.allow_unsigned) {
      Error(p, options.spec, "not signed (there is no " + sig + ") while trusted keys are configured (" +
                                 keys.IdList() + "); --allow-unsigned installs it anyway");
      return false;
    }
    if (keys.Configured()) Warning(p, options.spec, "not signed, installed as --allow-unsigned allows; " + checked);
    else if (mode != kVerifyCheck) Warning(p, options.spec, "not signed, and no trusted key is configured; " + checked);
    return true;
  }
  std::string text, error;
  MinisignSignature signature;
  if (!ReadSmallFile(sig, kSignatureMax, &text, &error)) {
    Error(p, sig, error);
    return false;
  }
  if (!MinisignSignatureParse(text, &signature, &error)) {
    Error(p, sig, "not a minisign signature: " + error);
    return false;
  }
  if (!has_list) {
    Error(p, sig, "the digest list it signs, " + p->list_path + ", is missing");
    return false;
  }
  if (!keys.Configured()) {
    Warning(p, sig, "no trusted key is configured, so the signature is not checked; the files are checked against " +
                        p->list_path + " only");
    return true;
  }
  const TrustedKey* key = keys.Find(signature.key_id);
  if (!key) {
    Error(p, sig, "signed by the key " + MinisignKeyIdText(signature.key_id) + ", which is not trusted (trusted: " +
                      keys.IdList() + ")");
    return false;
  }
  if (!MinisignVerify(key->key, signature, list, &error)) {
    Error(p, sig, error + " with the trusted key " + MinisignKeyIdText(key->key.id) + " (" + key->file +
                      "): " + p->list_path + " is not what was signed");
    return false;
  }
  p->notes.push_back(OneLine("signature " + sig + " verified with the trusted key " + MinisignKeyIdText(key->key.id) +
                             " (" + key->file + "); trusted comment: " + signature.trusted_comment));
  return true;
}

void CompareDigest(SignedPatch* p, const PatchFile& file, const std::string& hex, const char* which) {
  auto listed = p->list.digests.find(file.name);
  if (listed->second == hex) return;
  Error(p, file.name, std::string(PatchFileKindText(file.kind)) + which + " does not match " + p->list_path +
                          ": its SHA-256 is " + hex + ", the list says " + listed->second);
}

}  // namespace

int SignedPatch::Errors() const {
  int errors = 0;
  for (const VerifyFinding& finding : findings) errors += finding.error ? 1 : 0;
  return errors;
}

void VerifyPatch(const FrontEndOptions& options, VerifyMode mode, SignedPatch* p) {
  p->list_path = options.spec + kDigestListSuffix;
  p->signature_path = options.spec + kSignatureSuffix;
  // Read once: the bytes whose signature is checked are the bytes parsed.
  bool has_list = Exists(p->list_path);
  std::string text, error;
  if (has_list && !ReadSmallFile(p->list_path, kListMax, &text, &error)) {
    Error(p, p->list_path, error);
    return;
  }
  if (!has_list && !Exists(p->signature_path) && !IsSpecFile(options.spec)) return;
  if (!CheckSignature(options, mode, has_list, text, p) || !has_list) return;
  if (!DigestListParse(text, &p->list, &error)) {
    Error(p, p->list_path, "not a digest list as sha256sum writes it: " + error);
    return;
  }
  p->in_force = true;

  // The spec file: its copy is what is checked and then read.
  std::string read = options.spec, hex;
  if (mode == kVerifyRun) {
    if (!CopySpec(options.spec, &p->spec_copy, &hex, &error)) {
      Error(p, options.spec, error);
      return;
    }
    read = p->spec_copy;
  } else {
    int64_t size = 0;
    if (!Sha256File(options.spec, &hex, &size, &error)) {
      Error(p, options.spec, error);
      return;
    }
  }
  if (!PatchFiles(read, options.spec, options.package, &p->files, &error)) {
    Error(p, options.spec, error);
    return;
  }
  // The spec file is listed by its name seen from the package directory. A
  // spec file moved with its list, away from the package (a bundle that
  // puts them in folders of their own), is still known by its file name
  // when exactly one name from outside the package ends in it.
  PatchFile& spec_file = p->files[0];
  if (!p->list.digests.count(spec_file.name)) {
    std::string base = spec_file.name.substr(spec_file.name.rfind('/') + 1), found;
    int matches = 0;
    for (const auto& [name, digest] : p->list.digests)
      if (name.compare(0, 3, "../") == 0 && name.size() > base.size() &&
          name.compare(name.size() - base.size() - 1, base.size() + 1, "/" + base) == 0) {
        found = name;
        ++matches;
      }
    if (matches == 1) spec_file.name = found;
  }
  // Every file the run uses is listed; the spec file is first.
  for (const PatchFile& file : p->files)
    if (!p->list.digests.count(file.name))
      Error(p, file.name, std::string(PatchFileKindText(file.kind)) + " is not in " + p->list_path);
  if (p->list.digests.count(p->files[0].name)) CompareDigest(p, p->files[0], hex, "");
  if (p->Errors() > 0) return;
  // kelvane reads the copy as it is, include lines and all: the files they
  // name are not the list's.
  Hive hive = nullptr;
  int includes = 0;
  if (HiveCreate(&hive)) {
    HiveLoadWithoutIncludes(hive, read.c_str(), &includes);
    HiveFree(hive);
  }
  if (includes > 0) {
    Error(p, options.spec, "it has include lines, which read files that its digest list cannot cover");
    return;
  }
  std::vector<std::string> paths;
  std::vector<const PatchFile*> hashed;
  for (const PatchFile& file : p->files) {
    bool in_place = file.kind == PatchFile::kScript ||
                    (file.kind == PatchFile::kPackageFile && mode != kVerifyRun);
    // A missing package file is the package check's to report.
    if (!in_place || Plat().PathKindFollow(file.path.c_str()) != kPathFile) continue;
    paths.push_back(file.path);
    hashed.push_back(&file);
  }
  std::vector<std::string> digests, errors;
  Sha256Files(paths, std::min(kHashThreadsMax, Plat().ProcessorCount()), &digests, &errors);
  for (size_t i = 0; i < hashed.size(); ++i) {
    if (digests[i].empty()) Error(p, hashed[i]->name, errors[i]);
    else CompareDigest(p, *hashed[i], digests[i], "");
  }
  if (p->Errors() == 0)
    p->notes.push_back("digests of " + std::to_string(p->files.size()) + " file(s) listed in " + p->list_path +
                       (mode == kVerifyRun ? "; the package files are checked on their staged copies" : " checked"));
}

struct StagedHasher::State {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::pair<std::string, std::string>> queue;  // source, staged
  bool finishing = false;
  std::map<std::string, std::string> digests, errors;
  std::map<std::string, StagedDigest> identified;
  std::vector<std::thread> threads;

  // Takes copies off the queue until it is empty and the staging is done.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return !queue.empty() || finishing; });
      if (queue.empty()) return;
      std::pair<std::string, std::string> next = queue.front();
      queue.pop_front();
      lock.unlock();
      StagedDigest digest;
      std::string error;
      bool ok = StagedDigestTake(next.second, &digest, &error);
      lock.lock();
      digests[next.first] = ok ? digest.sha256 : std::string();
      if (ok) identified[next.first] = digest;
      else errors[next.first] = error;
    }
  }
};

StagedHasher::StagedHasher(unsigned threads) : state_(new State) {
  for (unsigned i = 0; i < threads; ++i) state_->threads.emplace_back([this] { state_->Run(); });
}

StagedHasher::~StagedHasher() {
  std::map<std::string, std::string> ignored, also_ignored;
  Finish(&ignored, &also_ignored);
  delete state_;
}

void StagedHasher::Add(const std::string& source, const std::string& staged) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.emplace_back(source, staged);
  }
  state_->work.notify_one();
}

void StagedHasher::Finish(std::map<std::string, std::string>* digests, std::map<std::string, std::string>* errors,
                          StagedDigests* kept) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finishing = true;
  }
  state_->work.notify_all();
  if (state_->threads.empty()) state_->Run();  // no threads: the caller hashes
  for (std::thread& thread : state_->threads) thread.join();
  state_->threads.clear();
  *digests = state_->digests;
  *errors = state_->errors;
  if (kept) kept->hashed = state_->identified;
}

unsigned StagedHashThreads() {
  unsigned processors = Plat().ProcessorCount();
  return std::min(kHashThreadsMax, processors);
}

bool VerifyStaged(SignedPatch* p, const std::map<std::string, std::string>& digests,
                  const std::map<std::string, std::string>& errors) {
  // Each staged copy by the list's name of its package file.
  std::map<std::string, const PatchFile*> by_name;
  for (const PatchFile& file : p->files) by_name[file.name] = &file;
  int before = p->Errors();
  for (const auto& [source, hex] : digests) {
    auto found = by_name.find(DigestName(source));
    if (found == by_name.end()) continue;  // every listed file is in p->files; nothing else is staged
    if (hex.empty()) {
      auto error = errors.find(source);
      Error(p, found->second->name, error == errors.end() ? std::string("cannot be read") : error->second);
    } else {
      CompareDigest(p, *found->second, hex, ", as staged,");
    }
  }
  return p->Errors() == before;
}

void SignedPatchRemoveCopy(SignedPatch* p) {
  if (p->spec_copy.empty()) return;
  Plat().FileRemove(p->spec_copy.c_str());
  p->spec_copy.clear();
}

void VerifyForCheck(const FrontEndOptions& options, CheckResult* result) {
  SignedPatch patch;
  VerifyPatch(options, kVerifyCheck, &patch);
  for (const VerifyFinding& finding : patch.findings) {
    result->findings.push_back(
        {finding.error, std::string(finding.error ? "error: " : "warning: ") + finding.where + ": " + finding.what});
    ++(finding.error ? result->errors : result->warnings);
  }
}

std::vector<std::string> VerifyForPlan(const FrontEndOptions& options, std::vector<std::string>* warnings) {
  SignedPatch patch;
  VerifyPatch(options, kVerifyInPlace, &patch);
  std::vector<std::string> problems;
  for (const VerifyFinding& finding : patch.findings)
    (finding.error ? problems : *warnings).push_back(finding.where + ": " + finding.what);
  return problems;
}

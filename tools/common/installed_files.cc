/*
 * Holds the installed files in a map and turns that map into tab-separated text and back. Reading
 * splits, decodes and checks one line at a time, and the first bad line fails the whole read.
 * Names are brought to one form before they become keys, so two spellings of one place meet in the
 * same entry. The measuring functions are separate from the record: they fill in digest, size and
 * mode from a file on disk and leave name, patch, component and revision to the caller.
 */
#include "common/installed_files.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/sha256.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "removal/paths.h"
#include "transaction/transaction.h"

namespace {

// The calling thread counts towards this limit too.
const unsigned kMeasureThreadsMax = 8;

// Put, Remove and Find share this key, so they agree on what one name is. With a backslash as host
// separator, Lib\A.dat and lib\a.dat are one entry; elsewhere they are two. The entry keeps its
// own spelling in name.
std::string Key(const std::string& name) {
  std::string key = name;
  if (kHostPathSeparator == '\\')
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// Empty fields are kept, so the caller's count is exact: "a", tab, tab, "b" gives three fields,
// and an empty line gives one.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = line.find('\t', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Takes digits only, with no sign or space, and sets *value only on success. "0644" in base 8
// gives 420.
bool Number(const std::string& text, int base, int64_t max, int64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  int64_t n = 0;
  for (char c : text) {
    // 99 is above either base in use, so the one comparison below refuses a letter as well as an 8
    // in an octal number.
    int digit = c >= '0' && c <= '9' ? c - '0' : 99;
    if (digit >= base) return false;
    // Tested before multiplying, so n cannot overflow. With base 8 and max 07777 (4095), n = 511
    // and digit 7 just pass, while n = 512 is refused.
    if (n > (max - digit) / base) return false;
    n = n * base + digit;
  }
  *value = n;
  return true;
}

// Writes to *file only after every check has passed, so a refused line leaves it unchanged.
bool ReadLine(const std::string& line, InstalledFile* file, std::string* why) {
  std::vector<std::string> fields = Fields(line);
  if (fields.size() != 7) {
    *why = "it has " + std::to_string(fields.size()) + " fields, not 7";
    return false;
  }
  // Decoding comes after the split: a tab inside a name is still %09 while columns are being
  // counted.
  std::string decoded[7];
  for (int i = 0; i < 7; ++i) {
    if (!TransactionDecode(fields[i], &decoded[i])) {
      *why = "a field is not encoded as the record encodes its fields";
      return false;
    }
  }
  RemovalName name;
  // A null result means the name is good; otherwise it is the text of the problem.
  if (const char* problem = RemovalNameRead(decoded[0], &name)) {
    *why = "the name " + RemovalPrintable(decoded[0]) + " does not lie in the installation: " + problem;
    return false;
  }
  int64_t size = 0, mode = 0, revision = 0;
  if (!IsSha256Hex(decoded[1]) || !Number(decoded[2], 10, INT64_MAX, &size) || !Number(decoded[3], 8, 07777, &mode) ||
      !Number(decoded[6], 10, INT32_MAX, &revision)) {
    *why = "a digest, size, mode or revision that is not one";
    return false;
  }
  // As the runs write it and look it up: one name for one place.
  file->name = name.path;
  file->sha256 = decoded[1];
  file->size = size;
  file->mode = static_cast<uint32_t>(mode);
  file->patch = decoded[4];
  file->component = decoded[5];
  file->revision = static_cast<int>(revision);
  return true;
}

// The record of a run is small next to what it installed; a record far
// larger than any installation's is not one.
const int64_t kRecordMax = int64_t{1} << 30;

}  // namespace

// Replaces an entry of the same key without notice, so a caller that minds duplicates has to call
// Find first.
void InstalledFiles::Put(const InstalledFile& file) { files[Key(file.name)] = file; }

void InstalledFiles::Remove(const std::string& name) { files.erase(Key(name)); }

// The pointer leads into the map: it holds until that entry is removed or the map is cleared.
const InstalledFile* InstalledFiles::Find(const std::string& name) const {
  auto found = files.find(Key(name));
  return found == files.end() ? nullptr : &found->second;
}

std::string InstalledFilesPath(const std::string& manifest_path) {
  size_t dot = manifest_path.rfind('.');
  // Needed so that a dot in a folder's name is not taken for an extension: in /srv/p.d/manifest
  // the last dot stands before the last slash, and ".files" is added.
  size_t slash = manifest_path.find_last_of("/\\");
  // ".manifest.hive" -> ".manifest.files"; a name without an extension
  // (or only a leading dot) gets ".files" added.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return manifest_path.substr(0, dot) + ".files";
  return manifest_path + ".files";
}

// After a failure past the header, *record may hold the lines before the bad one, so it is of use
// only when true is returned.
bool InstalledFilesRead(const std::string& path, InstalledFiles* record, bool* exists, std::string* error) {
  *exists = false;
  record->files.clear();
  PathKind kind = Plat().PathKindNoFollow(path.c_str());
  if (kind == kPathMissing) return true;
  *exists = true;
  if (kind == kPathLink) {
    *error = "the record " + path + " is a link, which is never followed";
    return false;
  }
  FILE* file = Plat().FileOpenNoFollow(path.c_str());
  if (!file) {
    *error = "cannot read the record " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    size_t n = Plat().FileRead(buffer, sizeof buffer, file);
    if (n == 0) break;
    text.append(buffer, n);
    // Stops a huge file from filling memory: text passes the limit by at most one buffer.
    if (static_cast<int64_t>(text.size()) > kRecordMax) break;
  }
  bool failed = Plat().FileError(file);
  // Kept here because closing the file may change errno.
  int saved = errno;
  Plat().FileClose(file);
  if (failed || static_cast<int64_t>(text.size()) > kRecordMax) {
    *error = "cannot read the record " + path + ": " + (failed ? strerror(saved) : "it is too large");
    return false;
  }
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line needs its newline too. Otherwise a record cut off in its last column, say
    // revision 12 cut to 1, would pass as whole.
    if (end == std::string::npos) {
      *error = "the record " + path + " ends inside a line";
      return false;
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (++number == 1) {
      if (line == kInstalledFilesHeader) continue;
      *error = "the record " + path + " does not begin with its header line";
      return false;
    }
    InstalledFile entry;
    std::string why;
    if (!ReadLine(line, &entry, &why)) {
      *error = "the record " + path + " cannot be read at line " + std::to_string(number) + ": " + why;
      return false;
    }
    // entry.name is already in its normal form here, so this also finds a place listed under two
    // spellings.
    if (record->Find(entry.name)) {
      *error = "the record " + path + " cannot be read at line " + std::to_string(number) + ": it lists " +
               RemovalPrintable(entry.name) + " again";
      return false;
    }
    record->Put(entry);
  }
  if (number == 0) {
    *error = "the record " + path + " is empty";
    return false;
  }
  return true;
}

// Lines come out in key order, so equal records give equal text whatever order they were filled
// in. The digest is written unencoded, since a hex string has no byte that needs it.
std::string InstalledFilesText(const InstalledFiles& record) {
  std::string text = std::string(kInstalledFilesHeader) + "\n";
  for (const auto& [key, f] : record.files) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode & 07777));
    text += TransactionEncode(f.name) + "\t" + f.sha256 + "\t" + std::to_string(f.size) + "\t" + mode + "\t" +
            TransactionEncode(f.patch) + "\t" + TransactionEncode(f.component) + "\t" + std::to_string(f.revision) +
            "\n";
  }
  return text;
}

bool InstalledFileMeasure(const std::string& path, InstalledFile* file, bool* missing, std::string* error,
                          FileIdentity* identity) {
  *missing = false;
  FileStatusInfo info;
  // ENOTDIR means that a parent of the path is not a folder, so nothing can stand at the path:
  // that counts as missing, not as a read error.
  if (Plat().FileStatus(path.c_str(), &info) != 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    *error = *missing ? path + " is missing" : "cannot look at " + path + ": " + strerror(errno);
    return false;
  }
  if (info.kind != kFileKindRegular) {
    *error = path + (info.kind == kFileKindLink ? " is a link, which is never followed" : " is not a file");
    return false;
  }
  FILE* in = Plat().FileOpenNoFollow(path.c_str());
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  // An identity that cannot be read is no failure: it is set back to the default and the measuring
  // goes on.
  if (identity && Plat().FileIdentifyOpen(in, identity) != 0) *identity = FileIdentity();
  int64_t size = 0;
  bool read = Sha256Open(in, &file->sha256, &size);
  int saved = errno;
  Plat().FileClose(in);
  if (!read) {
    *error = "cannot read " + path + ": " + strerror(saved);
    return false;
  }
  // The size comes from the hashing, not from the earlier status, so it belongs to the same read
  // as the digest.
  file->size = size;
  file->mode = info.mode & 07777;
  return true;
}

void InstalledFilesMeasure(const std::vector<std::string>& paths, std::vector<InstalledFile>* files,
                           std::vector<bool>* ok, std::vector<bool>* missing, std::vector<std::string>* errors,
                           std::vector<FileIdentity>* identities) {
  size_t n = paths.size();
  files->assign(n, InstalledFile());
  if (identities) identities->assign(n, FileIdentity());
  ok->assign(n, false);
  missing->assign(n, false);
  errors->assign(n, std::string());
  // vector<bool> packs its bits: each thread writes its own plain flags.
  std::vector<char> ok_flags(n, 0), missing_flags(n, 0);
  // Each index is handed out once, so no two threads touch the same slot. The vectors have their
  // full size before the threads start and must not grow while they run.
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      bool gone = false;
      ok_flags[i] = InstalledFileMeasure(paths[i], &(*files)[i], &gone, &(*errors)[i],
                                         identities ? &(*identities)[i] : nullptr);
      missing_flags[i] = gone;
    }
  };
  // Three paths on a 16-processor host give three threads: two in the pool and the caller. The
  // caller works in any case, so a count of 0 or 1 just means no pool.
  unsigned threads = std::min<unsigned>(std::min(kMeasureThreadsMax, Plat().ProcessorCount()),
                                        static_cast<unsigned>(std::max<size_t>(n, 1)));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The flags are read only after every thread has ended.
  for (std::thread& thread : pool) thread.join();
  for (size_t i = 0; i < n; ++i) {
    (*ok)[i] = ok_flags[i] != 0;
    (*missing)[i] = missing_flags[i] != 0;
  }
}

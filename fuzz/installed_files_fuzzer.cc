// The installed-files record (tools/common/installed_files.h), where the
// product's own account may have written it: the input is the record beside
// an installation's manifest. kelvane-query verify reads it and looks at
// every file it names; a run reads it, writes it again and reads it back.
//
// The installation (\inst in the jail) holds lib\core.dat, a folder web that
// is a link to a folder outside holding help.html, and conf\server.conf, a
// link to a file outside. The first byte is the scene: bit 0 makes the
// record itself a link to a file outside holding the rest, bit 1 asks verify
// for JSON.
//
// Checks: a reading is deterministic; every entry read names a file below
// the installation in its regular form, once, with a digest, size, mode and
// revision in range; written again it reads back the same and writes the
// same text. verify looks at no path but the installation's, opens no file
// outside it, reports an entry at or below a link as missing, and prints
// one line per file that differs and a closing line, or one error line, with
// no control character in them; its exit code is one verify gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/installed_files.h"
#include "jail_platform.h"
#include "platform/path.h"
#include "query.h"
#include "removal/paths.h"
#include "support/temp_dir.h"

namespace {

enum : uint8_t {
  kSceneRecordIsALink = 1,
  kSceneJson = 2,
};

const char kInstall[] = "\\inst";
const char kManifest[] =
    "Components\n"
    ".core\n..CurrentRevision=1\n..Revisions\n...1\n....RefCount=1\n....Files\n"
    ".....lib\\core.dat=lib\\core.dat\n.....conf\\server.conf=conf\\server.conf\n"
    ".web\n..CurrentRevision=1\n..Revisions\n...1\n....RefCount=1\n....Files\n"
    ".....web\\help.html=web\\help.html\n"
    "Patches\n.Base\n..Uses\n...core=1\n...web=1\n"
    "Product\n.InstallDir=\\inst\n.BackupDir=\\inst\\.backups\n.LongName=Kelvane Sample Server\n.Base=Base\n"
    ".Version=7.1.0.3\n";

// While verify's streams go to files, the ones to report on.
int saved_out = -1, saved_err = -1;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  if (saved_err >= 0) {
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
  }
  fprintf(stderr, "installed_files_fuzzer: %s\n--- \n%s\n---\n", what, detail.c_str());
  abort();
}

const TempDir& Scratch() {
  static TempDir scratch;
  return scratch;
}

void WriteHost(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) abort();
}

std::string ReadHost(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return text;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

struct Outside {
  dev_t dev;
  ino_t ino;
};

// The scratch tree, made once: the installation and what lies outside it.
std::vector<Outside>& OutsideFiles() {
  static std::vector<Outside> files;
  return files;
}

void MakeTree() {
  namespace fs = std::filesystem;
  const std::string root = Scratch().path();
  fs::create_directories(root + "/inst/lib");
  fs::create_directories(root + "/inst/conf");
  fs::create_directories(root + "/outside/web");
  WriteHost(root + "/inst/.manifest.hive", kManifest);
  WriteHost(root + "/inst/lib/core.dat", "core 1\n");
  WriteHost(root + "/outside/web/help.html", "not the installation's\n");
  WriteHost(root + "/outside/server.conf", "not the installation's\n");
  WriteHost(root + "/outside/record", "");
  fs::create_directory_symlink(root + "/outside/web", root + "/inst/web");
  fs::create_symlink(root + "/outside/server.conf", root + "/inst/conf/server.conf");
  for (const char* name : {"/outside/web/help.html", "/outside/server.conf", "/outside/record"}) {
    struct stat st;
    if (stat((root + name).c_str(), &st) != 0) abort();
    OutsideFiles().push_back({st.st_dev, st.st_ino});
  }
}

// The jail, watching what is looked at and opened.
class WatchedPlatform : public JailPlatform {
 public:
  using JailPlatform::JailPlatform;

  FILE* FileOpen(const char* path, const char* mode) override {
    Look(path);
    return Opened(JailPlatform::FileOpen(path, mode), path);
  }
  FILE* FileOpenNoFollow(const char* path) override {
    Look(path);
    return Opened(JailPlatform::FileOpenNoFollow(path), path);
  }
  int FileStatus(const char* path, FileStatusInfo* info) override {
    Look(path);
    return JailPlatform::FileStatus(path, info);
  }
  PathKind PathKindNoFollow(const char* path) override {
    Look(path);
    return JailPlatform::PathKindNoFollow(path);
  }
  PathKind PathKindFollow(const char* path) override {
    Look(path);
    return JailPlatform::PathKindFollow(path);
  }
  int64_t FileSize(const char* path) override {
    Look(path);
    return JailPlatform::FileSize(path);
  }
  int FileIdentify(const char* path, FileIdentity* identity) override {
    Look(path);
    return FakePlatform::FileIdentify(HostPath(path).c_str(), identity);
  }

  // The run's own files, read by the fuzzer itself, are not looked at.
  bool watching = true;

 private:
  void Look(const char* path) {
    if (!watching) return;
    std::string text(path ? path : "");
    std::string normal = RemovalDirNormal(text);
    RemovalName below;
    if (!PathSame(normal, kInstall) && !RemovalPathBelow(kInstall, normal, &below))
      Fail("a path outside the installation was looked at", text);
    // Lexically below is below only without a part that climbs back.
    size_t start = 0;
    for (;;) {
      size_t end = text.find_first_of("\\/", start);
      if (text.substr(start, end == std::string::npos ? std::string::npos : end - start) == "..")
        Fail("a path with a .. part was looked at", text);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  FILE* Opened(FILE* file, const char* path) {
    if (!file || !watching) return file;
    struct stat st;
    if (fstat(fileno(file), &st) != 0) abort();
    for (const Outside& outside : OutsideFiles())
      if (st.st_dev == outside.dev && st.st_ino == outside.ino) Fail("a file outside the installation was opened", path);
    return file;
  }
};

bool Same(const InstalledFile& a, const InstalledFile& b) {
  return a.name == b.name && a.sha256 == b.sha256 && a.size == b.size && a.mode == b.mode && a.patch == b.patch &&
         a.component == b.component && a.revision == b.revision;
}

bool SameRecord(const InstalledFiles& a, const InstalledFiles& b) {
  if (a.files.size() != b.files.size()) return false;
  for (auto i = a.files.begin(), j = b.files.begin(); i != a.files.end(); ++i, ++j)
    if (i->first != j->first || !Same(i->second, j->second)) return false;
  return true;
}

size_t Lines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

void CheckEntries(const InstalledFiles& record, const std::string& text) {
  // The header and one line per entry: a name is listed once.
  if (record.files.size() + 1 != Lines(text)) Fail("entries and lines do not agree", text);
  for (const auto& [key, file] : record.files) {
    RemovalName name;
    if (RemovalNameRead(file.name, &name) != nullptr) Fail("an entry whose name does not lie below", file.name);
    if (name.path != file.name) Fail("an entry whose name is not in its regular form", file.name);
    if (file.sha256.size() != 64 || file.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
      Fail("an entry whose digest is not one", file.sha256);
    if (file.size < 0 || file.mode > 07777 || file.revision < 0) Fail("an entry out of range", file.name);
  }
}

void CheckRoundTrip(const InstalledFiles& record) {
  std::string text = InstalledFilesText(record);
  WriteHost(Scratch() / "again.files", text);
  InstalledFiles again;
  bool exists = false;
  std::string error;
  if (!InstalledFilesRead("/again.files", &again, &exists, &error)) Fail("the record written again does not read", error);
  if (!SameRecord(record, again)) Fail("the record written again reads otherwise", text);
  if (InstalledFilesText(again) != text) Fail("the record read back writes another text", text);
}

// Standard output and error of a call, through files.
struct Captured {
  std::string out, err;
};

template <typename Call>
int Capture(Call call, Captured* captured) {
  fflush(stdout);
  fflush(stderr);
  saved_out = dup(1);
  saved_err = dup(2);
  std::string out_path = Scratch() / "stdout", err_path = Scratch() / "stderr";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved_out < 0 || saved_err < 0 || out < 0 || err < 0) abort();
  dup2(out, 1);
  dup2(err, 2);
  int code = call();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(out);
  close(err);
  close(saved_out);
  close(saved_err);
  saved_out = saved_err = -1;
  captured->out = ReadHost(out_path);
  captured->err = ReadHost(err_path);
  return code;
}

void CheckPrintable(const std::string& text, const char* what) {
  for (char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) Fail(what, text);
}

bool AtOrBelow(const std::string& path, const std::string& link) {
  return path == link || path.compare(0, link.size() + 1, link + "\\") == 0;
}

void CheckVerify(const InstalledFiles& record, bool readable, bool json, int code, const Captured& c) {
  CheckPrintable(c.out, "verify printed a control character");
  CheckPrintable(c.err, "verify's error holds a control character");
  if (!readable) {
    if (code != kExitUndone || !c.out.empty() || Lines(c.err) != 1 || c.err.compare(0, 15, "kelvane-query: ") != 0)
      Fail("a record that does not read ends otherwise than with its one error line", c.err);
    return;
  }
  if (!c.err.empty()) Fail("verify complained of a record that reads", c.err);
  if (code != kExitSucceeded && code != kExitWarnings) Fail("an exit code verify does not give", std::to_string(code));
  if (json) {
    // The top object's members stand at its indentation, where no string
    // can put a line of its own: every control character is escaped.
    size_t at = c.out.find("\n  \"drift\": ");
    if (c.out.compare(0, 2, "{\n") != 0 || c.out.find("\n}\n") == std::string::npos || at == std::string::npos)
      Fail("verify's JSON is not one object", c.out);
    long drift = strtol(c.out.c_str() + at + 12, nullptr, 10);
    size_t listed = 0;
    for (size_t i = c.out.find("\n      \"codes\": "); i != std::string::npos;
         i = c.out.find("\n      \"codes\": ", i + 1))
      ++listed;
    if ((code == kExitSucceeded) != (drift == 0) || drift < 0 || static_cast<size_t>(drift) != listed ||
        listed > record.files.size())
      Fail("the JSON's drift, its files and the exit code disagree", c.out);
    return;
  }
  size_t lines = Lines(c.out);
  if (lines < 1 || c.out.back() != '\n') Fail("verify's text does not end with its closing line", c.out);
  if ((code == kExitSucceeded) != (lines == 1)) Fail("lines of files that differ, and the exit code, disagree", c.out);
  if (lines - 1 > record.files.size()) Fail("more files differ than are recorded", c.out);
  // Every entry at or below a link is missing: nothing is read through one.
  for (const auto& [key, file] : record.files) {
    if (!AtOrBelow(file.name, "web") && !AtOrBelow(file.name, "conf\\server.conf")) continue;
    std::string line = "missing  " + RemovalPrintable(file.name) + "  (";
    if (c.out.compare(0, line.size(), line) != 0 && c.out.find("\n" + line) == std::string::npos)
      Fail("an entry at or below a link is not reported missing", file.name + "\n" + c.out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool made = (MakeTree(), true);
  (void)made;
  if (size == 0) return 0;
  uint8_t scene = data[0];
  std::string record_bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string root = Scratch().path();
  std::string record_host = root + "/inst/.manifest.files";
  remove(record_host.c_str());
  if (scene & kSceneRecordIsALink) {
    WriteHost(root + "/outside/record", record_bytes);
    std::filesystem::create_symlink(root + "/outside/record", record_host);
  } else {
    WriteHost(record_host, record_bytes);
  }

  WatchedPlatform platform(root);
  platform.current_directory = "\\";
  SetPlatform(&platform);

  InstalledFiles first, second;
  bool exists = false, exists_again = false;
  std::string error, error_again;
  const std::string record_path = PathToHost(std::string(kInstall) + "\\.manifest.files");
  bool read = InstalledFilesRead(record_path, &first, &exists, &error);
  bool read_again = InstalledFilesRead(record_path, &second, &exists_again, &error_again);
  if (read != read_again || exists != exists_again || error != error_again || !SameRecord(first, second))
    Fail("two readings differ", error + "\n" + error_again);
  if (!exists) Fail("a record that is there is not found", error);
  if ((scene & kSceneRecordIsALink) && read) Fail("a record that is a link was read", record_bytes);
  if (read) {
    CheckEntries(first, record_bytes);
    platform.watching = false;
    CheckRoundTrip(first);
    platform.watching = true;
  }

  bool json = scene & kSceneJson;
  Captured captured;
  int code = Capture([&] { return QueryVerify(kInstall, json); }, &captured);
  CheckVerify(first, read, json, code, captured);
  SetPlatform(nullptr);
  return 0;
}

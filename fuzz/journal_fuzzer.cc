// The transaction journal's reader and recovery (src/transaction/
// transaction.h) on what a run, a crash or the product's own account may
// leave in .kelvane-txn. The input: a scene byte (what else stands there), a
// flags byte, then the journal's bytes; with flag 1 every line gets its
// checksum made right, so that the checks behind the checksums are reached.
//
// Scene bits: 0 k1 there, 1 k2 there, 2 k1 a link to a file outside,
// 3 the journal a link to a file outside (holding the bytes), 4 a folder k4
// in the journal's directory, 5 lib a link to a folder outside, 6 the
// catalog there, 7 a k5.part there. Flag 2: the journal's directory is
// itself a link to a folder outside.
//
// Checks, all in the jail platform: nothing outside the installation
// directory and the catalog changes; a journal found damaged or unreadable
// changes nothing at all; the catalog never becomes a link; a recovery that
// says it is complete leaves no journal, and a second one finds nothing and
// changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "jail_platform.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "transaction/transaction.h"

namespace {

namespace fs = std::filesystem;

const char kInstall[] = "\\inst";
const char kCatalog[] = "\\sys\\catalog.hive";

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "journal_fuzzer: %s\n%s\n", what, detail.c_str());
  abort();
}

const TempDir& Scratch() {
  static TempDir scratch;
  return scratch;
}

void Put(const std::string& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) abort();
  fwrite(data.data(), 1, data.size(), file);
  fclose(file);
  chmod(path.c_str(), mode);
}

// Each line ended in its right checksum (one added where a line has none
// that could be one).
std::string WithChecksums(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool complete = end != std::string::npos;
    std::string line = text.substr(start, complete ? end - start : std::string::npos);
    size_t space = line.rfind(' ');
    if (space != std::string::npos && line.size() - space - 1 == 8) line.erase(space);
    std::string fixed = TransactionLine(line);
    out += complete ? fixed : fixed.substr(0, fixed.size() - 1);
    if (!complete) break;
    start = end + 1;
  }
  return out;
}

struct Places {
  std::string root, install, wal_dir, outside, catalog_dir;
};

Places Scene(uint8_t scene, uint8_t flags, const std::string& journal) {
  Places p;
  p.root = Scratch().path() + "/jail";
  fs::remove_all(p.root);
  p.install = p.root + "/inst";
  p.wal_dir = p.install + "/.kelvane-txn";
  p.outside = p.root + "/outside";
  p.catalog_dir = p.root + "/sys";
  Put(p.install + "/bin/tool", "tool 2\n", 0755);
  Put(p.install + "/conf/a.conf", "conf 2\n", 0640);
  Put(p.install + "/lib/new/data.bin", "data\n");
  Put(p.outside + "/victim", "victim\n");
  Put(p.outside + "/dir/x", "outside x\n");
  Put(p.outside + "/journal", journal);
  fs::create_directories(p.catalog_dir);
  if (scene & 64) Put(p.catalog_dir + "/catalog.hive", "catalog 2\n", 0600);
  fs::create_directories(p.wal_dir);
  if (scene & 8) {
    symlink((p.outside + "/journal").c_str(), (p.wal_dir + "/journal").c_str());
  } else {
    Put(p.wal_dir + "/journal", journal);
  }
  if (scene & 4) symlink((p.outside + "/victim").c_str(), (p.wal_dir + "/k1").c_str());
  else if (scene & 1) Put(p.wal_dir + "/k1", "catalog 1\n", 0600);
  if (scene & 2) Put(p.wal_dir + "/k2", "tool 1\n", 0755);
  if (scene & 16) fs::create_directories(p.wal_dir + "/k4");
  if (scene & 128) Put(p.wal_dir + "/k5.part", "half\n");
  if (scene & 32) {
    fs::remove_all(p.install + "/lib");
    symlink((p.outside + "/dir").c_str(), (p.install + "/lib").c_str());
  }
  if (flags & 2) {
    fs::rename(p.wal_dir, p.outside + "/txn");
    symlink((p.outside + "/txn").c_str(), p.wal_dir.c_str());
  }
  return p;
}

// Everything but the installation directory and the catalog.
std::string Around(const Places& p) {
  return TreeText(p.outside) + "== sys ==\n" + TreeText(p.catalog_dir, {"catalog.hive"});
}

std::string All(const Places& p) { return TreeText(p.root); }

void CatalogNoLink(const Places& p) {
  std::error_code ignored;
  if (fs::is_symlink(fs::symlink_status(p.catalog_dir + "/catalog.hive", ignored)))
    Fail("the catalog became a link");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t scene = data[0], flags = data[1];
  std::string journal(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (flags & 1) journal = WithChecksums(journal);
  Places p = Scene(scene, flags, journal);
  std::string around = Around(p), all = All(p);

  JailPlatform jail(p.root);
  SetPlatform(&jail);
  TransactionOutcome outcome;
  std::string error;
  TransactionOpenResult found = TransactionRecover(kInstall, kCatalog, &outcome, &error);
  std::string after_around = Around(p), after_all = All(p);
  TransactionOutcome again;
  std::string again_error;
  TransactionOpenResult second = kWalNone;
  std::string after_second;
  if (outcome.complete && outcome.wal_left.empty()) {
    second = TransactionRecover(kInstall, kCatalog, &again, &again_error);
    after_second = All(p);
  }
  SetPlatform(nullptr);

  if (after_around != around) Fail("something outside the installation changed", around + "----\n" + after_around);
  CatalogNoLink(p);
  if ((found == kWalDamaged || found == kWalError) && after_all != all)
    Fail("a journal not applied changed the disk", error + "\n" + all + "----\n" + after_all);
  if (found == kWalNone && after_all != all) Fail("no journal, yet something changed");
  if (outcome.complete && outcome.wal_left.empty()) {
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(p.wal_dir, ignored))) Fail("a complete recovery left the journal directory");
    if (second != kWalNone) Fail("a second recovery found something", again_error);
    if (after_second != after_all) Fail("a second recovery changed the disk");
  }
  return 0;
}

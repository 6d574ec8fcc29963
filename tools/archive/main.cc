// kelvane-archive: lists, verifies and extracts kelvane's backup archives.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "common/exit_codes.h"
#include "common/help_option.h"
#include "digest.h"
#include "common/version.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/platform_fault.h"

namespace {

const char kSeparator = kHostPathSeparator;

const char kUsage[] =
    "Usage: kelvane-archive list ARCHIVE\n"
    "   or: kelvane-archive verify ARCHIVE\n"
    "   or: kelvane-archive extract ARCHIVE [DIR]\n"
    "   or: kelvane-archive digest [--package DIR] [--output FILE] SPEC\n"
    "\n"
    "Reads the backup archives (NAME-REVISION.bak) that kelvane writes before it\n"
    "replaces a component's files.\n"
    "\n"
    "  list       shows every entry: name, size, stored size, data offset and\n"
    "             flags (attributes and storage; the permission bits are left out)\n"
    "  verify     decompresses every entry and checks it against its recorded size\n"
    "  extract    restores every entry under DIR (default: the current directory);\n"
    "             the backslashes of a name become directories, existing files\n"
    "             are replaced, and a name that would lead out of DIR is refused;\n"
    "             links below DIR are never followed: one in a file's place is\n"
    "             replaced, one in a directory's place refuses the entry; a file\n"
    "             gets the permission bits that the archive records for it\n"
    "  digest     writes SPEC.sha256, the SHA-256 digests of the spec file, of\n"
    "             every package file its lists name (below DIR, default: the\n"
    "             current directory) and of every script in DIR that it runs, in\n"
    "             the form of sha256sum, names relative to DIR; sign it with\n"
    "             minisign -Sm SPEC.sha256 (kelvane-frontend checks both);\n"
    "             --output writes the list to FILE instead\n"
    "  --help     shows this text\n"
    "  --version  shows the version of kelvane-archive\n"
    "\n"
    "Exit status (the same table for every kelvane program, " KELVANE_EXIT_CODES_DOC "):\n"
    "0 success; 1 the archive cannot be read, an entry is damaged or refused,\n"
    "or a file cannot be written (what extract wrote before stays); 64 usage\n"
    "error.\n";

// The archive's own codes are picked out first; any other value is passed on as a system error
// number.
std::string ErrorText(int error) {
  if (error == kArchiveErrorDamaged) return "data damaged, or not of the recorded size";
  // The bzip2 library's failures are EIO's number too.
  if (error == kArchiveErrorBzip2) return Plat().ErrorText(error) + " (reading the file, or in the bzip2 library)";
  return Plat().ErrorText(error);
}

// Names come from the archive: control characters are not sent to the
// terminal as they are.
std::string Printable(const std::string& name) {
  // One byte becomes one '?', so the length stays the same: an escape byte followed by "[2J"
  // prints as "?[2J". Bytes from 0x80 up pass unchanged, and the cast keeps them from comparing as
  // negative.
  std::string out = name;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Reports a failure itself, so on null a caller just returns its exit code. An archive that is
// returned must go to CloseArchive.
Archive* OpenArchive(const char* path) {
  int error = 0;
  Archive* archive = ArchiveOpenForReading(path, 0, &error);
  if (archive) return archive;
  if (error == kArchiveErrorDamaged)
    fprintf(stderr, "kelvane-archive: %s: not a backup archive, or its index is damaged\n", path);
  else
    fprintf(stderr, "kelvane-archive: cannot open %s: %s\n", path, strerror(error));
  return nullptr;
}

// The archive was opened for reading, and the callers here drop the returned error.
int CloseArchive(Archive* archive) {
  int error = 0;
  ArchiveClose(archive, 0, &error);
  return error;
}

// Goes over the entries twice: once for the widest name, then to print, so that the columns line
// up.
int List(const char* path) {
  Archive* archive = OpenArchive(path);
  if (!archive) return kExitUndone;
  uint32_t count = ArchiveEntryCount(archive);
  // The length of the heading "Name", which is the least width even when all the names are shorter
  // or there are no entries.
  size_t width = 4;
  for (uint32_t i = 0; i < count; ++i) width = std::max(width, Printable(ArchiveEntryAt(archive, i)->name).size());
  // The '*' in a printf format takes an int, not a size_t.
  int w = static_cast<int>(width);
  printf("%-*s  %10s  %10s  %10s  %s\n", w, "Name", "Size", "Stored", "Offset", "Flags");
  // The sizes of single entries are 32-bit, so their sums are kept in 64 bits.
  uint64_t total = 0, stored = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ArchiveEntry* entry = ArchiveEntryAt(archive, i);
    // The mode is left out so that the listings of one backup made on
    // Windows and on POSIX hosts read the same.
    printf("%-*s  %10u  %10u  %10u  0x%08x%s\n", w, Printable(entry->name).c_str(), entry->source_size,
           entry->stored_size, entry->data_offset, entry->flags & ~uint32_t{kArchiveModeFlags},
           (entry->flags & kArchiveFlagStored) ? " (stored)" : "");
    total += entry->source_size;
    stored += entry->stored_size;
  }
  printf("%u %s, %llu bytes, %llu stored\n", count, count == 1 ? "entry" : "entries",
         static_cast<unsigned long long>(total), static_cast<unsigned long long>(stored));
  if (!archive->comment.empty()) printf("Comment: %s\n", Printable(archive->comment).c_str());
  CloseArchive(archive);
  return kExitSucceeded;
}

// Goes on after a damaged entry, so that one run names them all. The state of each entry goes to
// stdout and the reason for a failure to stderr. An archive without entries counts as intact.
int Verify(const char* path) {
  Archive* archive = OpenArchive(path);
  if (!archive) return kExitUndone;
  uint32_t count = ArchiveEntryCount(archive);
  uint32_t damaged = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ArchiveEntry* entry = ArchiveEntryAt(archive, i);
    int error = 0;
    if (ArchiveReadEntry(archive, i, nullptr, &error)) {
      printf("OK       %s\n", Printable(entry->name).c_str());
    } else {
      printf("DAMAGED  %s\n", Printable(entry->name).c_str());
      fprintf(stderr, "kelvane-archive: %s: entry %s: %s\n", path, Printable(entry->name).c_str(),
              ErrorText(error).c_str());
      ++damaged;
    }
  }
  CloseArchive(archive);
  if (damaged > 0) {
    fprintf(stderr, "kelvane-archive: %s: %u of %u %s damaged\n", path, damaged, count,
            count == 1 ? "entry" : "entries");
    return kExitUndone;
  }
  printf("%s: %u %s intact\n", path, count, count == 1 ? "entry" : "entries");
  return kExitSucceeded;
}

// Splits an entry name into the directories and file below the target
// directory. Refuses (with the reason) what would lead elsewhere.
bool SplitEntryName(const std::string& name, std::vector<std::string>* parts, const char** why) {
  *why = nullptr;
  // The first test that matches gives the reason. A NUL has to be refused because the path is
  // later passed on as a C string, which would end there and name another file. A drive letter is
  // refused without a backslash too, since "c:evil.txt" on Windows is relative to that drive's
  // current directory. The cast keeps isalpha defined for bytes above 0x7f.
  if (name.empty()) *why = "the name is empty";
  else if (name.find('\0') != std::string::npos) *why = "the name holds a NUL byte";
  else if (name[0] == '\\' || name[0] == '/') *why = "it is an absolute path";
  else if (name.size() >= 2 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
    *why = "it names a drive";
  if (*why) return false;
  parts->clear();
  size_t start = 0;
  std::string part;
  // Both separators split the name on any host. "lib\.\a.dll" gives {"lib", "a.dll"}; "lib\\x.txt"
  // and "lib\" give an empty part and are refused.
  while (true) {
    size_t end = name.find_first_of("\\/", start);
    part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Refused wherever it stands, even in "a\..\b", which would stay inside; so no depth has to be
    // tracked.
    if (part == "..") *why = "it leads out of the target directory (\"..\")";
    else if (part.empty()) *why = "it has an empty path component";
    if (*why) return false;
    if (part != ".") parts->push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The loop leaves the last component in part. For "lib\." the dropped dot would leave {"lib"},
  // and the directory would be taken for the file. With this check a successful split has at least
  // one part, and its last one is the file's name.
  if (part == ".") {
    *why = "it does not name a file";
    return false;
  }
  return true;
}

// Extract comes here again for directories that earlier entries made, so it relies on PathMakeDir
// returning true for one that is already there.
bool MakeDirectory(const std::string& path) {
  if (PathMakeDir(path)) return true;
  fprintf(stderr, "kelvane-archive: cannot create directory %s: %s\n", path.c_str(), Plat().ErrorText(errno).c_str());
  return false;
}

// A directory of an entry's path below the target directory. A link there
// could lead anywhere (whoever may write below the target could have put it
// there), so the entry is refused rather than followed.
bool EnterDirectory(const ArchiveEntry& entry, const std::string& path) {
  // Has to come before the directory is made, as an existing link to a directory could pass for
  // the directory itself.
  if (Plat().PathKindNoFollow(path.c_str()) == kPathLink) {
    fprintf(stderr, "kelvane-archive: refusing entry %s: it leads out of the target directory through the link %s\n",
            Printable(entry.name).c_str(), Printable(path).c_str());
    return false;
  }
  return MakeDirectory(path);
}

// Restores what it can: a refused or failed entry is counted and the loop goes on, while the final
// status still reports failure. The directory given by the user may itself be a link, because just
// the components below it are checked.
int Extract(const char* path, const char* dir) {
  Archive* archive = OpenArchive(path);
  if (!archive) return kExitUndone;
  std::string base = dir;
  if (!MakeDirectory(base)) {
    CloseArchive(archive);
    return kExitUndone;
  }
  uint32_t count = ArchiveEntryCount(archive);
  uint32_t failed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ArchiveEntry* entry = ArchiveEntryAt(archive, i);
    std::vector<std::string> parts;
    const char* why;
    if (!SplitEntryName(entry->name, &parts, &why)) {
      fprintf(stderr, "kelvane-archive: refusing entry %s: %s\n", Printable(entry->name).c_str(), why);
      ++failed;
      continue;
    }
    // Grows by one component at a time, so each directory is checked before anything below it is
    // touched. With base "out" and the parts {"lib", "sub", "b.txt"}, out/lib and then out/lib/sub
    // are entered, and out/lib/sub/b.txt is left as the file to write.
    std::string target = base;
    bool ok = true;
    for (size_t p = 0; p < parts.size() && ok; ++p) {
      // A base that already ends in a separator gets no second one: "/" and "lib" give "/lib".
      if (!target.empty() && target.back() != kSeparator && target.back() != '/') target += kSeparator;
      target += parts[p];
      // The last part is the file and must not be made as a directory. A refusal ends the loop
      // through ok and also skips the extraction below.
      if (p + 1 < parts.size()) ok = EnterDirectory(*entry, target);
    }
    int error = 0;
    if (ok && !ArchiveExtractFile(archive, i, target.c_str(), &error)) {
      fprintf(stderr, "kelvane-archive: cannot extract %s to %s: %s\n", Printable(entry->name).c_str(),
              target.c_str(), ErrorText(error).c_str());
      ok = false;
    }
    // Only restored files are listed on stdout; the reasons for the others have gone to stderr by
    // now.
    if (ok) printf("%s\n", target.c_str());
    else ++failed;
  }
  CloseArchive(archive);
  if (failed > 0) {
    fprintf(stderr, "kelvane-archive: %s: %u of %u %s not extracted\n", path, failed, count,
            count == 1 ? "entry" : "entries");
    return kExitUndone;
  }
  return kExitSucceeded;
}

// The problem comes first and the full usage text after it, both on stderr, so stdout stays empty
// for a script that reads it.
int Usage(const char* problem) {
  fprintf(stderr, "kelvane-archive: %s\n\n%s", problem, kUsage);
  return kExitUsage;
}

}  // namespace

// The help and version options count only as the first argument, and are handled before the number
// of arguments is checked.
int main(int argc, char** argv) {
  FaultSwitchInstall("kelvane-archive");
  if (argc >= 2 && IsHelpOption(argv[1])) {
    fputs(kUsage, stdout);
    return kExitSucceeded;
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    PrintVersionLine("kelvane-archive");
    return kExitSucceeded;
  }
  if (argc < 2) return Usage("no command given");
  std::string command = argv[1];
  if (command == "list" || command == "verify") {
    if (argc != 3) return Usage((command + " takes one archive").c_str());
    return command == "list" ? List(argv[2]) : Verify(argv[2]);
  }
  // Shifted by one so that argv[0] is "digest", since DigestCommand starts reading at index 1.
  if (command == "digest") return DigestCommand(argc - 1, argv + 1);
  if (command == "extract") {
    if (argc != 3 && argc != 4) return Usage("extract takes an archive and at most one directory");
    return Extract(argv[2], argc == 4 ? argv[3] : ".");
  }
  return Usage(("unknown command '" + command + "'").c_str());
}

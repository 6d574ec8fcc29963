/*
 * Hashes the files that a spec file depends on and writes the digests as a list in the form of
 * sha256sum. DigestCommand reads its arguments, has PatchFiles gather the files, turns down a spec
 * with include lines and then hashes the whole set in one call. Problems with single files are
 * counted rather than ending the run at once, so one run names them all. The text is built in
 * memory and the output is begun only when that count is zero.
 */
#include "digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/digest_list.h"
#include "common/exit_codes.h"
#include "common/host_paths.h"
#include "common/patch_files.h"
#include "common/sha256.h"
#include "hive/hive.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"

namespace {

// sha256sum escapes two bytes only; a name with any other control
// character would not read back the same everywhere.
bool Listable(const std::string& name) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters, which would refuse UTF-8 names.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// Returns the exit code so that a caller can report and leave in one statement.
int Fail(const std::string& text) {
  fprintf(stderr, "kelvane-archive: %s\n", text.c_str());
  return kExitUndone;
}

}  // namespace

int DigestCommand(int argc, char** argv) {
  std::string package, spec, output;
  for (int i = 1; i < argc; ++i) {
    // An option without its value, such as a final "--output", matches no branch above the
    // unknown-option one and ends as a usage error. A lone "-" is taken as the spec's name.
    std::string arg = argv[i];
    if (arg == "--package" && i + 1 < argc) {
      package = AbsolutePath(argv[++i]);
    } else if (arg.compare(0, 10, "--package=") == 0) {
      package = AbsolutePath(arg.substr(10));
    } else if (arg == "--output" && i + 1 < argc) {
      output = AbsolutePath(argv[++i]);
    } else if (arg.compare(0, 9, "--output=") == 0) {
      output = AbsolutePath(arg.substr(9));
    } else if (arg.size() > 1 && arg[0] == '-') {
      fprintf(stderr, "kelvane-archive: digest: unknown option %s\n", arg.c_str());
      return kExitUsage;
    } else if (spec.empty()) {
      spec = AbsolutePath(arg);
    } else {
      fprintf(stderr, "kelvane-archive: digest takes one spec file\n");
      return kExitUsage;
    }
  }
  if (spec.empty()) {
    fprintf(stderr, "kelvane-archive: digest takes one spec file\n");
    return kExitUsage;
  }
  std::vector<PatchFile> files;
  std::string error;
  if (!PatchFiles(spec, spec, package, &files, &error)) return Fail(error);
  Hive hive = nullptr;
  int includes = 0;
  if (HiveCreate(&hive)) {
    // Loaded just for the count of include lines; the hive is freed straight away.
    HiveLoadWithoutIncludes(hive, spec.c_str(), &includes);
    HiveFree(hive);
  }
  if (includes > 0) return Fail(spec + " has include lines: the files they read cannot be listed, and a run refuses it");
  std::vector<std::string> paths;
  int failed = 0;
  for (const PatchFile& file : files) {
    // Added even for a name that cannot be listed, so that digests[i] and errors[i] keep belonging
    // to files[i].
    paths.push_back(file.path);
    if (!Listable(file.name)) {
      fprintf(stderr, "kelvane-archive: %s %s cannot be listed: its name holds a control character\n",
              PatchFileKindText(file.kind), file.name.c_str());
      ++failed;
    }
  }
  std::vector<std::string> digests, errors;
  Sha256Files(paths, Plat().ProcessorCount(), &digests, &errors);
  std::string text;
  // Indexed by the file's kind, so a further kind needs a larger array.
  int counts[3] = {0, 0, 0};
  for (size_t i = 0; i < files.size(); ++i) {
    // An empty digest marks a file that could not be hashed.
    if (digests[i].empty()) {
      fprintf(stderr, "kelvane-archive: %s %s: %s\n", PatchFileKindText(files[i].kind), files[i].name.c_str(),
              errors[i].c_str());
      ++failed;
      continue;
    }
    text += DigestListLine(digests[i], files[i].name);
    ++counts[files[i].kind];
  }
  if (failed > 0) return Fail("no digest list written: " + std::to_string(failed) + " file(s) cannot be listed");
  std::string list = output.empty() ? spec + kDigestListSuffix : output;
  AtomicFile out;
  if (!AtomicFileBegin(&out, list.c_str(), "wb", 0644) || Plat().FileWrite(text.data(), text.size(), out.file) != text.size()) {
    // Saved first, because the abort may change errno before the message is made.
    int saved = errno;
    if (out.file) AtomicFileAbort(&out);
    return Fail("cannot write " + list + ": " + strerror(saved));
  }
  if (AtomicFileCommit(&out) != 0) return Fail("cannot write " + list + ": " + strerror(errno));
  printf("%s: the spec file, %d package file%s and %d script%s\n", list.c_str(), counts[PatchFile::kPackageFile],
         counts[PatchFile::kPackageFile] == 1 ? "" : "s", counts[PatchFile::kScript],
         counts[PatchFile::kScript] == 1 ? "" : "s");
  return kExitSucceeded;
}

// Small installations for the removal planner's tests: a manifest put
// together record by record and saved as kelvane saves it, and backup
// archives written by the archive writer from files of given contents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "hive/hive.h"
#include "support/files.h"

namespace installation_fixture {

class ManifestBuilder {
 public:
  ManifestBuilder() { HiveCreate(&hive_); }
  ~ManifestBuilder() { HiveFree(hive_); }
  ManifestBuilder(const ManifestBuilder&) = delete;
  ManifestBuilder& operator=(const ManifestBuilder&) = delete;

  ManifestBuilder& Product(const std::string& install_dir, const std::string& backup_dir) {
    Set("/Product/LongName", "Kelvane Sample Server");
    Set("/Product/Version", "7.1.0.3");
    Set("/Product/Base", "Base");
    Set("/Product/InstallDir", install_dir);
    Set("/Product/BackupDir", backup_dir);
    Set("/Product/ServiceName", "kelvane-sample");
    Set("/Product/LockName", "KelvaneSampleServer");
    return *this;
  }

  // A revision record with its files (destinations, recorded under their
  // own names, or under pkg\ and the name where a line cannot begin with
  // it) and its reference count.
  ManifestBuilder& Revision(const std::string& component, int revision, int ref_count,
                            const std::vector<std::string>& files) {
    std::string key = "/Components/" + component + "/Revisions/" + std::to_string(revision);
    Set(key + "/RefCount", std::to_string(ref_count));
    HiveSection record = HiveMakeSection(hive_, nullptr, "%s/Files", key.c_str());
    for (const std::string& file : files) {
      std::string source = file[0] == '.' ? "pkg\\" + file : file;
      HiveSetChildString(hive_, record, file.c_str(), "%s", source.c_str());
    }
    return *this;
  }

  ManifestBuilder& Current(const std::string& component, int revision) {
    Set("/Components/" + component + "/CurrentRevision", std::to_string(revision));
    return *this;
  }

  // The patch's uses, in this order (the hive lists a section's first child
  // first, then the next four newest first).
  ManifestBuilder& Patch(const std::string& name, const std::vector<std::pair<std::string, int>>& uses) {
    HiveSection patches = HiveMakeSection(hive_, nullptr, "/Patches");
    HiveSection patch = HiveMakeChildSection(hive_, patches, "%s", name.c_str());
    HiveSection section = HiveMakeChildSection(hive_, patch, "Uses");
    for (const auto& [component, revision] : uses)
      HiveSetChildString(hive_, section, std::to_string(revision).c_str(), "%s", component.c_str());
    return *this;
  }

  ManifestBuilder& Script(const std::string& component, const std::string& kind, const std::string& entry,
                          const std::string& command) {
    HiveSection list = HiveMakeSection(hive_, nullptr, "/Components/%s/%s", component.c_str(), kind.c_str());
    HiveSetChildString(hive_, list, command.c_str(), "%s", entry.c_str());
    return *this;
  }

  ManifestBuilder& Set(const std::string& key, const std::string& value) {
    HiveSetString(hive_, nullptr, value.c_str(), "%s", key.c_str());
    return *this;
  }

  void Save(const std::string& path) { EXPECT_EQ(HiveSave(hive_, path.c_str()), 0) << path; }
  Hive hive() const { return hive_; }

 private:
  Hive hive_ = nullptr;
};

struct ArchivedFile {
  std::string name;
  std::string data;
};

// Writes an archive of the files through the archive writer; the sources
// are made beside it and removed again.
inline void WriteArchive(const std::string& path, const std::vector<ArchivedFile>& files) {
  int error = -1;
  Archive* archive = ArchiveOpen(path.c_str(), kArchiveCreate, 0, &error);
  ASSERT_NE(archive, nullptr) << path;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string source = path + ".source" + std::to_string(i);
    WriteBytes(source, files[i].data);
    EXPECT_GE(ArchiveAddFile(archive, source.c_str(), files[i].name.c_str(), 0, 1, &error), 0) << files[i].name;
    remove(source.c_str());
  }
  EXPECT_EQ(ArchiveClose(archive, 1, &error), 1) << path;
}

// Lines of a hive dump in sorted order: two hives with the same content
// compare equal whatever order their children were made in.
inline std::vector<std::string> SortedLines(const std::string& dump) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    lines.push_back(dump.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace installation_fixture

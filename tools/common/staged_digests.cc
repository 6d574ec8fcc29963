#include "common/staged_digests.h"

#include <cerrno>

#include "common/sha256.h"

namespace {

// Everything but the change time, which a rename moves on.
bool SameBytes(const FileIdentity& a, const FileIdentity& b) {
  return a.kind == b.kind && a.size == b.size && a.modified_ns == b.modified_ns && a.volume == b.volume &&
         a.file_id == b.file_id && a.mode == b.mode && a.has_mode == b.has_mode && a.link == b.link;
}

bool Known(const FileIdentity& identity) { return identity.modified_ns != 0 && identity.kind == kFileKindRegular; }

}  // namespace

bool StagedDigestTake(const std::string& path, StagedDigest* digest, std::string* error) {
  *digest = StagedDigest();
  FILE* in = Plat().FileOpenNoFollow(path.c_str());
  if (!in) {
    *error = "cannot read " + path + ": " + Plat().ErrorText(errno);
    return false;
  }
  FileIdentity before, after;
  bool identified = Plat().FileIdentifyOpen(in, &before) == 0;
  int64_t size = 0;
  bool read = Sha256Open(in, &digest->sha256, &size);
  int saved = errno;
  identified = identified && Plat().FileIdentifyOpen(in, &after) == 0;
  Plat().FileClose(in);
  if (!read) {
    *error = "cannot read " + path + ": " + Plat().ErrorText(saved);
    return false;
  }
  if (identified && before == after && after.size == size) digest->identity = after;
  return true;
}

void StagedDigestPlaced(StagedDigests* digests, const std::string& source, const std::string& destination) {
  digests->placed.erase(destination);
  auto hashed = digests->hashed.find(source);
  if (hashed == digests->hashed.end() || !Known(hashed->second.identity)) return;
  FileIdentity now;
  if (Plat().FileIdentify(destination.c_str(), &now) != 0 || !SameBytes(now, hashed->second.identity)) return;
  // Dated after the copy's last write, the rename makes any later write
  // move the modification time, however coarse the file system's clock; a
  // rename of the same tick, or no change time at all, proves nothing.
  if (now.changed_ns == 0 || now.modified_ns >= now.changed_ns) return;
  digests->placed[destination] = {hashed->second.sha256, now};
}

bool StagedDigestFor(const StagedDigests& digests, const std::string& path, InstalledFile* file) {
  auto placed = digests.placed.find(path);
  if (placed == digests.placed.end()) return false;
  FileIdentity now;
  FileStatusInfo info;
  if (Plat().FileIdentify(path.c_str(), &now) != 0 || !(now == placed->second.identity)) return false;
  if (Plat().FileStatus(path.c_str(), &info) != 0 || info.kind != kFileKindRegular || info.size != now.size)
    return false;
  file->sha256 = placed->second.sha256;
  file->size = now.size;
  file->mode = info.mode & 07777;
  return true;
}

// Win32: a folder held open, and the names in it used through it.
#include "platform/win32/win32.h"

using namespace win32_platform;

namespace {

// Accepts a single path component and sets errno to EINVAL for the rest: null, empty, "." and
// "..", and a name with a separator or a colon. Joined to a folder's path, such a name can't climb
// out of it, and "a.txt:s" can't reach a named stream.
bool DirNameValid(const char* name) {
  if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strpbrk(name, "/\\:")) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// A name in a held directory, or a whole path where there is none.
bool PlaceValid(DirectoryHandle dir, const char* name) {
  // With a held directory the name must be one component. Without one, any non-empty path passes,
  // separators and drive included, and an empty or null one gives ENOENT.
  if (dir) return DirNameValid(name);
  if (name && *name) return true;
  errno = ENOENT;
  return false;
}

std::string InDirectory(DirectoryHandle dir, const char* name) {
  return dir ? dir->path + "\\" + name : std::string(name);
}

// The name itself opened (a reparse point not followed) for the access
// given; INVALID_HANDLE_VALUE with errno set.
HANDLE OpenName(const std::string& path, DWORD access, DWORD share) {
  // Backup semantics are what let CreateFileA open a folder at all.
  HANDLE handle = CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) FailWithLastError();
  return handle;
}

void FillStatus(const BY_HANDLE_FILE_INFORMATION& information, FileStatusInfo* info) {
  DWORD attributes = information.dwFileAttributes;
  // The reparse attribute is tested first because a link to a folder carries the directory
  // attribute as well, and must count as a link.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) info->kind = kFileKindLink;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY) info->kind = kFileKindDirectory;
  else if (attributes & FILE_ATTRIBUTE_DEVICE) info->kind = kFileKindOther;
  else info->kind = kFileKindRegular;
  info->mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // The halves are joined unsigned: high 1 and low 5 give 4294967301.
  info->size = static_cast<int64_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
  info->volume = information.dwVolumeSerialNumber;
  info->file_id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
}

// The path in the wide characters a rename by handle takes.
std::wstring Wide(const std::string& text) {
  // The length -1 makes the count include the terminator, which the resize below drops: 13
  // characters are reported as 14.
  int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
  wide.resize(static_cast<size_t>(size - 1));
  return wide;
}

}  // namespace

// The affinity mask, so that a process limited to some processors counts
// only those.
DirectoryHandle Win32Platform::DirOpen(DirectoryHandle parent, const char* name) {
  if (parent && !DirNameValid(name)) return nullptr;
  // Trailing separators are trimmed, so "C:\data\" becomes "C:\data", but a path of three
  // characters such as "C:\" keeps its own, since "C:" would mean the drive's current folder.
  std::string path = InDirectory(parent, name ? name : "");
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // Delete sharing is left out on purpose: while this handle is open the folder can't be renamed
  // or removed, so the stored path goes on naming it for the methods that work by path.
  HANDLE handle = OpenName(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION information;
  int error = 0;
  if (!GetFileInformationByHandle(handle, &information)) error = ErrnoFromWindowsError(KeepLastError());
  else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) error = ELOOP;
  else if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) error = ENOTDIR;
  // errno is set after CloseHandle, so that closing can't disturb it.
  if (error) {
    CloseHandle(handle);
    errno = error;
    return nullptr;
  }
  // The caller owns the result, handle included, and gives it back through DirClose.
  return new DirectoryHandleTag{handle, path};
}

void Win32Platform::DirClose(DirectoryHandle dir) {
  if (!dir) return;
  CloseHandle(dir->handle);
  delete dir;
}

int Win32Platform::DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) {
  BY_HANDLE_FILE_INFORMATION information;
  // An empty name asks about the held folder itself, answered from its open handle without a new
  // lookup.
  if (dir && name && !*name) {
    if (!GetFileInformationByHandle(dir->handle, &information)) return FailWithLastError();
    FillStatus(information, info);
    return 0;
  }
  if (!DirNameValid(name)) return -1;
  HANDLE handle = OpenName(InDirectory(dir, name), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  bool got = GetFileInformationByHandle(handle, &information) != 0;
  // The error is taken before CloseHandle, which may replace the thread's last error.
  if (!got) FailWithLastError();
  CloseHandle(handle);
  if (!got) return -1;
  FillStatus(information, info);
  return 0;
}

int Win32Platform::DirMake(DirectoryHandle dir, const char* name, unsigned) {
  if (!DirNameValid(name)) return -1;
  // An existing name fails with EEXIST; the permissions argument is not used.
  if (CreateDirectoryA(InDirectory(dir, name).c_str(), nullptr)) return 0;
  return FailWithLastError();
}

FILE* Win32Platform::DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) {
  if (!DirNameValid(name)) return nullptr;
  return FileCreateExclusive(InDirectory(dir, name).c_str(), mode, permissions);
}

// The file itself is opened and renamed by its handle: what was checked
// is what moves.
int Win32Platform::DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                             const FileStatusInfo* expected) {
  if (!PlaceValid(from, from_name) || !PlaceValid(to, to_name)) return -1;
  // Renaming through a handle needs DELETE access on it.
  HANDLE handle = OpenName(InDirectory(from, from_name), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // A null expected skips the identity check. Otherwise the open file must be a regular one with
  // the same volume and file id, or nothing is moved and errno is kErrnoNotTheFile.
  if (expected) {
    BY_HANDLE_FILE_INFORMATION information;
    FileStatusInfo found;
    if (!GetFileInformationByHandle(handle, &information)) {
      FailWithLastError();
      CloseHandle(handle);
      return -1;
    }
    FillStatus(information, &found);
    if (found.kind != kFileKindRegular || found.volume != expected->volume || found.file_id != expected->file_id) {
      CloseHandle(handle);
      errno = kErrnoNotTheFile;
      return -1;
    }
  }
  std::wstring target = Wide(InDirectory(to, to_name));
  // The structure ends in a variable-length name, so the buffer is sized for the whole target and
  // its terminator.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
  FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // An existing file at the target is replaced.
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  // Counted in bytes without the terminator: "C:\data\a.txt", 13 characters, gives 26, while 28
  // bytes are copied.
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  memcpy(rename->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  bool renamed = SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != 0;
  if (!renamed) FailWithLastError();
  CloseHandle(handle);
  return renamed ? 0 : -1;
}

int Win32Platform::DirRemove(DirectoryHandle dir, const char* name, bool directory) {
  if (!DirNameValid(name)) return -1;
  std::string path = InDirectory(dir, name);
  // RemoveDirectoryA takes only an empty folder; one with entries fails with ENOTEMPTY.
  if (directory ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str())) return 0;
  return FailWithLastError();
}

int Win32Platform::DirList(DirectoryHandle dir, std::vector<std::string>* names) {
  // Without a held directory the current one is listed.
  return DirectoryList(dir ? dir->path.c_str() : ".", names);
}

// As DirectorySync: a rename here is on disk once it returns.
int Win32Platform::DirSync(DirectoryHandle) { return 0; }

// The held directory keeps its path naming it, so the link is made by path.
int Win32Platform::DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) {
  if (!PlaceValid(from, from_name) || !PlaceValid(to, to_name)) return -1;
  return FileLink(InDirectory(from, from_name).c_str(), InDirectory(to, to_name).c_str());
}

FILE* Win32Platform::DirOpenFile(DirectoryHandle dir, const char* name) {
  if (!DirNameValid(name)) return nullptr;
  FILE* file = FileOpenNoFollow(InDirectory(dir, name).c_str());
  // A folder refuses to open as a file: told as POSIX tells it.
  FileStatusInfo info;
  // EACCES also stands for a sharing or permission refusal, so the kind is looked up before the
  // error is changed to EINVAL.
  if (!file && errno == EACCES && DirStatus(dir, name, &info) == 0 && info.kind == kFileKindDirectory) errno = EINVAL;
  return file;
}

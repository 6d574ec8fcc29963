#include "platform/platform_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string JoinKey(const std::string& parent, const char* sub_key) {
  std::string sub(sub_key ? sub_key : "");
  while (!sub.empty() && sub.back() == '\\') sub.pop_back();
  if (parent.empty()) return sub;
  if (sub.empty()) return parent;
  return parent + "\\" + sub;
}

uint16_t kFakeTranslation[2] = {0x0409, 0x04b0};

}  // namespace

void FakePlatform::AddRegistryKey(const std::string& path, bool readable) {
  std::string parent;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('\\', start);
    std::string full = path.substr(0, slash);
    if (FindKey(full) == registry.end()) {
      registry[full] = RegistryKeyData{};
      if (!parent.empty()) FindKey(parent)->second.subkeys.push_back(full.substr(parent.size() + 1));
    }
    if (slash == std::string::npos) break;
    parent = full;
    start = slash + 1;
  }
  FindKey(path)->second.readable = readable;
}

void FakePlatform::SetRegistryString(const std::string& key_path, const std::string& name,
                                     const std::string& value, uint32_t type) {
  if (FindKey(key_path) == registry.end()) AddRegistryKey(key_path);
  FindKey(key_path)->second.values[Lower(name)] = RegistryValue{type, value};
}

std::map<std::string, FakePlatform::RegistryKeyData>::iterator FakePlatform::FindKey(const std::string& path) {
  std::string wanted = Lower(path);
  for (auto it = registry.begin(); it != registry.end(); ++it)
    if (Lower(it->first) == wanted) return it;
  return registry.end();
}

PlatformHandle FakePlatform::NewHandle(Handle handle) {
  PlatformHandle h = reinterpret_cast<PlatformHandle>(next_handle_);
  next_handle_ += 4;
  handles_[h] = handle;
  ++open_handles;
  return h;
}

bool FakePlatform::Faulted(const char* call, bool changing) {
  auto named = fail_calls.find(call);
  if (named != fail_calls.end()) {
    errno = named->second;
    return true;
  }
  if (!changing) return false;
  ++changing_calls;
  bool crashed = crash_after >= 0 && changing_calls > crash_after;
  bool failed = fail_changing_at > 0 && --fail_changing_at == 0;
  if (!crashed && !failed) return false;
  errno = EIO;
  return true;
}

void FakePlatform::PrepareStandardStreams() { calls.push_back("PrepareStandardStreams"); }

FILE* FakePlatform::FileOpen(const char* path, const char* mode) {
  if (fail_open.count(path)) {
    errno = EACCES;
    return nullptr;
  }
  if (Faulted("FileOpen", strpbrk(mode, "wa+") != nullptr)) return nullptr;
  FILE* file = RealPlatform().FileOpen(path, mode);
  if (file) {
    std::lock_guard<std::mutex> lock(files_mutex_);
    opened_[file] = path;
  }
  return file;
}

int FakePlatform::FileClose(FILE* file) {
  std::unique_lock<std::mutex> lock(files_mutex_);
  opened_.erase(file);
  lock.unlock();
  int result = RealPlatform().FileClose(file);
  lock.lock();
  if (fail_close_at > 0 && --fail_close_at == 0) {
    errno = EIO;
    return EOF;
  }
  return result;
}

size_t FakePlatform::FileRead(void* buffer, size_t size, FILE* file) {
  size_t n = RealPlatform().FileRead(buffer, size, file);
  std::lock_guard<std::mutex> lock(files_mutex_);
  auto opened = opened_.find(file);
  if (opened != opened_.end()) bytes_read[opened->second] += n;
  return n;
}

char* FakePlatform::FileGets(char* buffer, int size, FILE* file) {
  return RealPlatform().FileGets(buffer, size, file);
}

size_t FakePlatform::FileWrite(const void* buffer, size_t size, FILE* file) {
  if (uncounted_streams.count(file)) return RealPlatform().FileWrite(buffer, size, file);
  {
    std::lock_guard<std::mutex> lock(files_mutex_);
    ++writes;
    if (fail_write_at > 0 && --fail_write_at == 0) {
      errno = ENOSPC;
      return 0;
    }
  }
  if (Faulted("FileWrite", true)) return 0;
  return RealPlatform().FileWrite(buffer, size, file);
}

bool FakePlatform::FileEof(FILE* file) { return RealPlatform().FileEof(file); }
bool FakePlatform::FileError(FILE* file) { return RealPlatform().FileError(file); }
void FakePlatform::FileClearError(FILE* file) { RealPlatform().FileClearError(file); }
int FakePlatform::FileSeek(FILE* file, int64_t offset, int whence) {
  return RealPlatform().FileSeek(file, offset, whence);
}
int64_t FakePlatform::FileTell(FILE* file) { return RealPlatform().FileTell(file); }
int FakePlatform::FileTruncate(FILE* file, int64_t size) {
  if (Faulted("FileTruncate", true)) return -1;
  return RealPlatform().FileTruncate(file, size);
}

int FakePlatform::FileSync(FILE* file) {
  if (fail_sync) {
    errno = EIO;
    return -1;
  }
  if (Faulted("FileSync", true)) return -1;
  int synced = RealPlatform().FileSync(file);
  if (synced == 0 && durability) durability->FileSynced(file);
  return synced;
}

int64_t FakePlatform::FileSize(const char* path) { return RealPlatform().FileSize(path); }

PathKind FakePlatform::PathKindNoFollow(const char* path) { return RealPlatform().PathKindNoFollow(path); }

int FakePlatform::FileReplace(const char* from, const char* to) {
  if (fail_replace) {
    errno = EXDEV;
    return -1;
  }
  if (Faulted("FileReplace", true)) return -1;
  return RealPlatform().FileReplace(from, to);
}

int FakePlatform::FileRemove(const char* path) {
  if (Faulted("FileRemove", true)) return -1;
  return RealPlatform().FileRemove(path);
}

FILE* FakePlatform::FileCreateExclusive(const char* path, const char* mode, unsigned permissions) {
  if (Faulted("FileCreateExclusive", true)) return nullptr;
  if (fail_create) {
    errno = EACCES;
    return nullptr;
  }
  return RealPlatform().FileCreateExclusive(path, mode, permissions);
}

int FakePlatform::FileFlush(FILE* file) {
  if (fail_flush && !uncounted_streams.count(file)) {
    errno = EFBIG;
    return -1;
  }
  return RealPlatform().FileFlush(file);
}

int FakePlatform::DirectorySync(const char* path) {
  calls.push_back(std::string("DirectorySync ") + path);
  if (Faulted("DirectorySync", true)) return -1;
  directory_syncs.push_back(path);
  if (fail_directory_sync) {
    errno = EINVAL;
    return -1;
  }
  int synced = RealPlatform().DirectorySync(path);
  if (synced == 0 && durability) durability->DirectorySynced(path);
  return synced;
}

int FakePlatform::FileGetMode(const char* path, uint32_t* mode) {
  if (Faulted("FileGetMode", false)) return -1;
  return RealPlatform().FileGetMode(path, mode);
}

bool FakePlatform::RandomBytes(void* buffer, size_t size) {
  size_t scripted = std::min(size, random_bytes.size());
  memcpy(buffer, random_bytes.data(), scripted);
  random_bytes.erase(0, scripted);
  return RealPlatform().RandomBytes(static_cast<unsigned char*>(buffer) + scripted, size - scripted);
}

namespace {

// A scripted failure of CreateDirectory sets errno too, as the real ones
// do; false.
bool DirectoryFailed(uint32_t code) {
  switch (code) {
    case kErrorAlreadyExists: errno = EEXIST; break;
    case kErrorFileNotFound:
    case kErrorPathNotFound: errno = ENOENT; break;
    case kErrorAccessDenied: errno = EACCES; break;
    default: errno = EIO;
  }
  return false;
}

}  // namespace

bool FakePlatform::CreateDirectory(const char* path, uint32_t* error) {
  calls.push_back(std::string("CreateDirectory ") + path);
  if (on_create_directory) {
    bool created = on_create_directory(path, error);
    last_error = created ? 0 : *error;
    return created || DirectoryFailed(*error);
  }
  auto it = create_directory_results.find(path);
  if (it != create_directory_results.end()) {
    *error = it->second;
    last_error = it->second;
    return it->second == 0 || DirectoryFailed(it->second);
  }
  if (directories_are_fake) {
    *error = last_error = kErrorPathNotFound;
    return DirectoryFailed(*error);
  }
  if (Faulted("CreateDirectory", true)) {
    *error = last_error = kErrorAccessDenied;
    return DirectoryFailed(*error);
  }
  return RealPlatform().CreateDirectory(path, error);
}

bool FakePlatform::RemoveTree(const char* path) {
  calls.push_back(std::string("RemoveTree ") + path);
  if (on_remove_tree) return on_remove_tree(path);
  return RealPlatform().RemoveTree(path);
}

bool FakePlatform::GetCurrentDirectory(char* buffer, uint32_t size) {
  if (current_directory.empty()) return RealPlatform().GetCurrentDirectory(buffer, size);
  if (current_directory.size() >= size) return false;
  strcpy(buffer, current_directory.c_str());
  return true;
}

bool FakePlatform::SetCurrentDirectory(const char* path) {
  calls.push_back(std::string("SetCurrentDirectory ") + path);
  if (current_directory.empty()) return RealPlatform().SetCurrentDirectory(path);
  if (!path[0]) return false;  // as Windows: no directory of that name
  current_directory = path;
  return true;
}

bool FakePlatform::GetSystemDirectory(char* buffer, uint32_t size) {
  if (system_directory.empty()) return RealPlatform().GetSystemDirectory(buffer, size);
  if (system_directory.size() >= size) return false;
  strcpy(buffer, system_directory.c_str());
  return true;
}

uint32_t FakePlatform::GetVersion() { return version; }

int FakePlatform::FileStatus(const char* path, FileStatusInfo* info) {
  if (Faulted("FileStatus", false)) return -1;
  return RealPlatform().FileStatus(path, info);
}

int FakePlatform::FileLink(const char* existing, const char* link_path) {
  calls.push_back(std::string("FileLink ") + existing + " " + link_path);
  if (Faulted("FileLink", true)) return -1;
  return RealPlatform().FileLink(existing, link_path);
}

FILE* FakePlatform::FileOpenNoFollow(const char* path) {
  if (Faulted("FileOpenNoFollow", false)) return nullptr;
  return RealPlatform().FileOpenNoFollow(path);
}

int FakePlatform::FileSyncPath(const char* path) {
  calls.push_back(std::string("FileSyncPath ") + path);
  if (Faulted("FileSyncPath", true)) return -1;
  int synced = RealPlatform().FileSyncPath(path);
  if (synced == 0 && durability) durability->PathSynced(path);
  return synced;
}

int FakePlatform::FileSystemSync(const char* path) {
  calls.push_back(std::string("FileSystemSync ") + path);
  if (Faulted("FileSystemSync", true)) return -1;
  if (skip_calls.count("FileSystemSync")) return 0;
  int synced = RealPlatform().FileSystemSync(path);
  if (synced == 0 && durability) durability->AllSynced();
  return synced;
}

int FakePlatform::DirectoryRemove(const char* path) {
  if (Faulted("DirectoryRemove", true)) return -1;
  return RealPlatform().DirectoryRemove(path);
}

int FakePlatform::DirectoryList(const char* path, std::vector<std::string>* names) {
  if (Faulted("DirectoryList", false)) return -1;
  return RealPlatform().DirectoryList(path, names);
}

bool FakePlatform::StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                                uint32_t* exit_code) {
  calls.push_back(std::string("StartAndWait ") + command_line + " in " + (work_dir ? work_dir : "(none)"));
  if (on_start_and_wait) return on_start_and_wait(command_line, work_dir, exit_code);
  return RealPlatform().StartAndWait(command_line, work_dir, no_window, exit_code);
}

bool FakePlatform::StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) {
  calls.push_back(std::string("StartDetached ") + command_line + " in " + (work_dir ? work_dir : "(none)"));
  if (on_start_detached) return on_start_detached(command_line, work_dir, process_id);
  *process_id = 4242;
  return true;
}

int FakePlatform::CommandFirstLine(const char* command_line, char* line, int size, int* error) {
  calls.push_back(std::string("CommandFirstLine ") + command_line);
  if (on_command_first_line) return on_command_first_line(command_line, line, size, error);
  return RealPlatform().CommandFirstLine(command_line, line, size, error);
}

void FakePlatform::Sleep(uint32_t milliseconds) {
  calls.push_back("Sleep " + std::to_string(milliseconds));
  ++sleeps;
  now_ms += milliseconds;
  if (on_sleep) on_sleep(milliseconds);
}

long FakePlatform::RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) {
  std::string base;
  if (parent != kRegistryLocalMachine) {
    auto it = keys_.find(parent);
    if (it == keys_.end()) return kErrorAccessDenied;
    base = it->second;
  }
  std::string path = JoinKey(base, sub_key);
  calls.push_back("RegistryOpen " + path);
  auto found = FindKey(path);
  if (path.empty()) {
    // Opening the root again yields a new handle on it.
  } else if (found == registry.end()) {
    return kErrorFileNotFound;
  } else if (!found->second.readable) {
    return kErrorAccessDenied;
  }
  RegistryKey handle = reinterpret_cast<RegistryKey>(next_handle_);
  next_handle_ += 4;
  keys_[handle] = found == registry.end() ? std::string() : found->first;
  ++open_registry_keys;
  *key = handle;
  return 0;
}

long FakePlatform::RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) {
  std::vector<std::string> subkeys;
  if (key != kRegistryLocalMachine && !keys_.count(key)) return kErrorAccessDenied;
  if (key == kRegistryLocalMachine || keys_[key].empty()) {
    for (auto& [path, data] : registry)
      if (path.find('\\') == std::string::npos) subkeys.push_back(path);
  } else {
    auto it = FindKey(keys_[key]);
    if (it == registry.end()) return kErrorFileNotFound;
    subkeys = it->second.subkeys;
  }
  if (index >= subkeys.size()) return kErrorNoMoreItems;
  const std::string& sub = subkeys[index];
  if (sub.size() + 1 > *name_length) return kErrorMoreData;
  memcpy(name, sub.c_str(), sub.size() + 1);
  *name_length = static_cast<uint32_t>(sub.size());
  return 0;
}

long FakePlatform::RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type,
                                      unsigned char* data, uint32_t* size) {
  auto handle = keys_.find(key);
  if (handle == keys_.end()) return kErrorAccessDenied;
  auto it = FindKey(handle->second);
  if (it == registry.end()) return kErrorFileNotFound;
  std::string name = Lower(value_name ? value_name : "");
  auto value = it->second.values.find(name);
  if (value == it->second.values.end()) return kErrorFileNotFound;
  bool text = value->second.type == kRegSz || value->second.type == kRegExpandSz;
  uint32_t needed = static_cast<uint32_t>(value->second.data.size() + (text ? 1 : 0));
  if (type) *type = value->second.type;
  if (!data) {
    *size = needed;
    return 0;
  }
  if (needed > *size) {
    *size = needed;
    return kErrorMoreData;
  }
  memcpy(data, value->second.data.data(), value->second.data.size());
  if (text) data[value->second.data.size()] = 0;
  *size = needed;
  return 0;
}

void FakePlatform::RegistryClose(RegistryKey key) {
  if (key == kRegistryLocalMachine) {
    calls.push_back("RegistryClose of the root");
    return;
  }
  if (keys_.erase(key)) --open_registry_keys;
}

uint32_t FakePlatform::VersionInfoSize(const char* path) {
  calls.push_back(std::string("VersionInfoSize ") + path);
  auto it = version_strings.find(path);
  if (it == version_strings.end()) return RealPlatform().VersionInfoSize(path);
  return static_cast<uint32_t>(strlen(path) + 1);
}

bool FakePlatform::VersionInfoRead(const char* path, uint32_t size, void* block) {
  if (version_strings.find(path) == version_strings.end()) return RealPlatform().VersionInfoRead(path, size, block);
  if (strlen(path) + 1 > size) return false;
  memcpy(block, path, strlen(path) + 1);
  return true;
}

bool FakePlatform::VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) {
  auto it = version_strings.find(static_cast<const char*>(block));
  if (it == version_strings.end()) return RealPlatform().VersionInfoQuery(block, sub_block, item, length);
  std::string sub(sub_block);
  std::vector<uint16_t> translation(kFakeTranslation, kFakeTranslation + 2);
  auto own = version_translations.find(it->first);
  if (own != version_translations.end()) translation = own->second;
  if (sub == "\\VarFileInfo\\Translation") {
    if (translation.empty()) return false;
    translation_out_ = translation;
    *item = translation_out_.data();
    *length = static_cast<uint32_t>(translation_out_.size() * sizeof(uint16_t));
    return true;
  }
  if (translation.size() < 2) return false;
  char table[32];
  snprintf(table, sizeof table, "%04x%04x", translation[0], translation[1]);
  const std::string prefix = std::string("\\StringFileInfo\\") + table + "\\";
  if (sub.compare(0, prefix.size(), prefix) != 0) return false;
  auto text = it->second.find(sub.substr(prefix.size()));
  if (text == it->second.end()) return false;
  *item = const_cast<char*>(text->second.c_str());
  *length = static_cast<uint32_t>(text->second.size() + 1);
  return true;
}

int FakePlatform::LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                                  LockFileStep* step) {
  calls.push_back(std::string("LockFileAcquire ") + path);
  *was_stale = false;
  auto held = lock_files_held_elsewhere.find(path);
  if (held != lock_files_held_elsewhere.end()) {
    *holder = held->second;
    return 0;
  }
  if (Faulted("LockFileAcquire", true)) {
    *step = lock_file_fail_step;
    return -1;
  }
  int result = RealPlatform().LockFileAcquire(path, lock, holder, was_stale, step);
  if (result > 0) ++open_handles;
  return result;
}

bool FakePlatform::LockFileRelease(PlatformHandle lock) {
  calls.push_back("LockFileRelease");
  --open_handles;
  return RealPlatform().LockFileRelease(lock);
}

bool FakePlatform::StreamIsConsole(int stream) { return RealPlatform().StreamIsConsole(stream); }

int FakePlatform::ConsoleColumns() { return RealPlatform().ConsoleColumns(); }

bool FakePlatform::ConsoleLineControl() { return RealPlatform().ConsoleLineControl(); }

void FakePlatform::CancelRequestsCatch(void (*on_cancel)(int request)) {
  calls.push_back("CancelRequestsCatch");
  cancel_handler = on_cancel;
}

bool FakePlatform::ChildStart(const char* program, const char* argument, const char* work_dir,
                              ChildHandle* child, std::string* error) {
  calls.push_back(std::string("ChildStart ") + program + " " + argument);
  if (Faulted("ChildStart", false)) {
    *error = std::string("cannot start ") + program + ": " + strerror(errno);
    return false;
  }
  return RealPlatform().ChildStart(program, argument, work_dir, child, error);
}

long FakePlatform::ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) {
  return RealPlatform().ChildRead(child, stream, buffer, size);
}

bool FakePlatform::ChildWrite(ChildHandle child, const char* data, size_t size) {
  return RealPlatform().ChildWrite(child, data, size);
}

unsigned FakePlatform::ChildWait(ChildHandle child, unsigned streams, int timeout_ms) {
  return RealPlatform().ChildWait(child, streams, timeout_ms);
}

void FakePlatform::ChildGather(ChildHandle child) { RealPlatform().ChildGather(child); }

bool FakePlatform::ChildEnded(ChildHandle child, ChildEnd* end) { return RealPlatform().ChildEnded(child, end); }

void FakePlatform::ChildKill(ChildHandle child) {
  calls.push_back("ChildKill");
  RealPlatform().ChildKill(child);
}

bool FakePlatform::ChildEndGroup(ChildHandle child, int wait_ms) {
  calls.push_back("ChildEndGroup");
  return RealPlatform().ChildEndGroup(child, wait_ms);
}

void FakePlatform::ChildClose(ChildHandle child) { RealPlatform().ChildClose(child); }

int FakePlatform::InputWait() { return RealPlatform().InputWait(); }

void FakePlatform::CancelRequestsHold() { calls.push_back("CancelRequestsHold"); }

int64_t FakePlatform::MonotonicMilliseconds() { return static_cast<int64_t>(now_ms); }

bool FakePlatform::LocalTimeNow(LocalTime* now) {
  *now = local_time;
  uint64_t ms = static_cast<uint64_t>(local_time.millisecond) + now_ms;
  now->millisecond = static_cast<int>(ms % 1000);
  uint64_t seconds = static_cast<uint64_t>(local_time.second) + ms / 1000;
  now->second = static_cast<int>(seconds % 60);
  uint64_t minutes = static_cast<uint64_t>(local_time.minute) + seconds / 60;
  now->minute = static_cast<int>(minutes % 60);
  now->hour = static_cast<int>((static_cast<uint64_t>(local_time.hour) + minutes / 60) % 24);  // the day stays
  return true;
}

uint32_t FakePlatform::ChildProcessId(ChildHandle child) { return RealPlatform().ChildProcessId(child); }

bool FakePlatform::ChildMark(ChildHandle child, ProcessMark* mark) { return RealPlatform().ChildMark(child, mark); }

int FakePlatform::MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) {
  return RealPlatform().MarkedProcesses(mark, end, wait_ms, left);
}

std::string FakePlatform::SignalText(int number) { return RealPlatform().SignalText(number); }

bool FakePlatform::ProgramPath(char* buffer, size_t size) {
  if (Faulted("ProgramPath", false)) return false;
  return RealPlatform().ProgramPath(buffer, size);
}

PathKind FakePlatform::PathKindFollow(const char* path) {
  if (Faulted("PathKindFollow", false)) return kPathUnknown;
  return RealPlatform().PathKindFollow(path);
}

ProgramState FakePlatform::ProgramCheck(const char* path) {
  if (Faulted("ProgramCheck", false)) return kProgramMissing;
  return RealPlatform().ProgramCheck(path);
}

FILE* FakePlatform::FileAppendNoFollow(const char* path) {
  if (fail_open.count(path)) {
    errno = EACCES;
    return nullptr;
  }
  if (Faulted("FileAppendNoFollow", true)) return nullptr;
  return RealPlatform().FileAppendNoFollow(path);
}

PlatformHandle FakePlatform::EventOpen(const char* name) {
  calls.push_back(std::string("EventOpen ") + name);
  if (!events.count(name)) return nullptr;
  return NewHandle(Handle{Handle::kEvent, name});
}

bool FakePlatform::EventSet(PlatformHandle event) {
  auto it = handles_.find(event);
  if (it == handles_.end() || it->second.kind != Handle::kEvent) return false;
  std::string name = it->second.name;
  calls.push_back("EventSet " + name);
  ++event_sets[name];
  if (on_event_set) on_event_set(name);
  return true;
}

void FakePlatform::HandleClose(PlatformHandle handle) {
  if (handles_.erase(handle)) --open_handles;
}

PlatformHandle FakePlatform::ServiceManagerOpen(bool full_access) {
  calls.push_back(full_access ? "ServiceManagerOpen all" : "ServiceManagerOpen read");
  if (host_services) {
    PlatformHandle manager = RealPlatform().ServiceManagerOpen(full_access);
    if (!manager) last_error = RealPlatform().GetLastError();
    else ++open_handles;
    return manager;
  }
  if (manager_open_error) {
    last_error = manager_open_error;
    return nullptr;
  }
  if (full_access && manager_full_open_error) {
    last_error = manager_full_open_error;
    return nullptr;
  }
  return NewHandle(Handle{Handle::kManager, ""});
}

PlatformHandle FakePlatform::ServiceOpen(PlatformHandle manager, const char* name, bool full_access) {
  calls.push_back(std::string(full_access ? "ServiceOpen all " : "ServiceOpen read ") + name);
  if (host_services) {
    PlatformHandle service = RealPlatform().ServiceOpen(manager, name, full_access);
    if (!service) last_error = RealPlatform().GetLastError();
    else ++open_handles;
    return service;
  }
  if (!handles_.count(manager)) {
    last_error = 6;  // invalid handle
    return nullptr;
  }
  if (service_open_denied.count(name) || (full_access && service_full_open_denied.count(name))) {
    last_error = kErrorAccessDenied;
    return nullptr;
  }
  if (!services.count(name)) {
    last_error = kErrorServiceDoesNotExist;
    return nullptr;
  }
  return NewHandle(Handle{Handle::kService, name});
}

bool FakePlatform::ServiceQueryState(PlatformHandle service, uint32_t* state) {
  if (host_services) {
    calls.push_back("ServiceQueryState");
    bool queried = RealPlatform().ServiceQueryState(service, state);
    if (!queried) last_error = RealPlatform().GetLastError();
    return queried;
  }
  auto it = handles_.find(service);
  if (it == handles_.end()) return false;
  Service& s = services[it->second.name];
  calls.push_back("ServiceQueryState " + it->second.name);
  if (s.query_fails) {
    last_error = kErrorAccessDenied;
    return false;
  }
  // The scripted states after a stop or start apply only once it was sent.
  std::vector<uint32_t>* pending = nullptr;
  if (!s.query_states.empty()) pending = &s.query_states;
  else if (s.stop_sent && !s.states_after_stop.empty()) pending = &s.states_after_stop;
  else if (s.start_sent && !s.states_after_start.empty()) pending = &s.states_after_start;
  if (pending) {
    s.state = pending->front();
    pending->erase(pending->begin());
  }
  *state = s.state;
  return true;
}

bool FakePlatform::ServiceControlStop(PlatformHandle service) {
  if (host_services) {
    calls.push_back("ServiceControlStop");
    bool stopped = RealPlatform().ServiceControlStop(service);
    if (!stopped) last_error = RealPlatform().GetLastError();
    return stopped;
  }
  auto it = handles_.find(service);
  if (it == handles_.end()) return false;
  Service& s = services[it->second.name];
  calls.push_back("ServiceControlStop " + it->second.name);
  if (s.stop_error) {
    last_error = s.stop_error;
    return false;
  }
  if (s.state == kServiceStopped) {
    last_error = kErrorServiceNotActive;
    return false;
  }
  s.stop_sent = true;
  if (s.states_after_stop.empty()) s.state = kServiceStopped;
  else s.state = kServiceStopPending;
  return true;
}

bool FakePlatform::ServiceStart(PlatformHandle service) {
  if (host_services) {
    calls.push_back("ServiceStart");
    bool started = RealPlatform().ServiceStart(service);
    if (!started) last_error = RealPlatform().GetLastError();
    return started;
  }
  auto it = handles_.find(service);
  if (it == handles_.end()) return false;
  Service& s = services[it->second.name];
  calls.push_back("ServiceStart " + it->second.name);
  if (!s.start_results.empty()) {
    uint32_t result = s.start_results.front();
    s.start_results.erase(s.start_results.begin());
    if (result != 0) {
      last_error = result;
      return false;
    }
    s.start_sent = true;
    s.state = s.states_after_start.empty() ? kServiceRunning : kServiceStartPending;
    return true;
  }
  if (s.start_error) {
    last_error = s.start_error;
    return false;
  }
  if (s.state != kServiceStopped) {
    last_error = kErrorServiceAlreadyRunning;
    return false;
  }
  s.start_sent = true;
  s.state = s.states_after_start.empty() ? kServiceRunning : kServiceStartPending;
  return true;
}

void FakePlatform::ServiceClose(PlatformHandle handle) {
  if (host_services) {
    calls.push_back("ServiceClose");
    if (handle) --open_handles;
    RealPlatform().ServiceClose(handle);
    return;
  }
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  calls.push_back(it->second.kind == Handle::kManager ? "ServiceClose manager" : "ServiceClose " + it->second.name);
  handles_.erase(it);
  --open_handles;
}

uint32_t FakePlatform::GetLastError() { return last_error; }

void* FakePlatform::BlockAlloc(size_t size) {
  ++block_allocs;
  if (fail_alloc_at > 0 && --fail_alloc_at == 0) return nullptr;
  return RealPlatform().BlockAlloc(size);
}

void FakePlatform::BlockFree(void* block) { RealPlatform().BlockFree(block); }

void FakePlatform::KeepFreedMemory() {}

unsigned FakePlatform::ProcessorCount() { return processor_count; }

DirectoryHandle FakePlatform::DirOpen(DirectoryHandle parent, const char* name) {
  if (Faulted("DirOpen", false)) return nullptr;
  return RealPlatform().DirOpen(parent, name);
}

void FakePlatform::DirClose(DirectoryHandle dir) { RealPlatform().DirClose(dir); }

int FakePlatform::DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) {
  if (Faulted("DirStatus", false)) return -1;
  return RealPlatform().DirStatus(dir, name, info);
}

int FakePlatform::DirMake(DirectoryHandle dir, const char* name, unsigned permissions) {
  calls.push_back(std::string("DirMake ") + name);
  if (Faulted("DirMake", true)) return -1;
  return RealPlatform().DirMake(dir, name, permissions);
}

FILE* FakePlatform::DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) {
  if (Faulted("DirCreateFile", true)) return nullptr;
  return RealPlatform().DirCreateFile(dir, name, mode, permissions);
}

int FakePlatform::DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                            const FileStatusInfo* expected) {
  calls.push_back(std::string("DirRename ") + from_name + " " + to_name);
  if (Faulted("DirRename", true)) return -1;
  return RealPlatform().DirRename(from, from_name, to, to_name, expected);
}

int FakePlatform::DirRemove(DirectoryHandle dir, const char* name, bool directory) {
  if (Faulted("DirRemove", true)) return -1;
  return RealPlatform().DirRemove(dir, name, directory);
}

int FakePlatform::DirList(DirectoryHandle dir, std::vector<std::string>* names) {
  if (Faulted("DirList", false)) return -1;
  return RealPlatform().DirList(dir, names);
}

int FakePlatform::DirSync(DirectoryHandle dir) {
  if (Faulted("DirSync", true)) return -1;
  int synced = RealPlatform().DirSync(dir);
  if (synced == 0 && durability) durability->HandleSynced(dir);
  return synced;
}

int FakePlatform::DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) {
  calls.push_back(std::string("DirLink ") + from_name + " " + to_name);
  if (Faulted("DirLink", true)) return -1;
  return RealPlatform().DirLink(from, from_name, to, to_name);
}

FILE* FakePlatform::DirOpenFile(DirectoryHandle dir, const char* name) {
  if (Faulted("DirOpenFile", false)) return nullptr;
  return RealPlatform().DirOpenFile(dir, name);
}

std::string FakePlatform::ErrorText(int error) { return RealPlatform().ErrorText(error); }

std::string FakePlatform::LastErrorText(uint32_t code) { return RealPlatform().LastErrorText(code); }

bool FakePlatform::EnvironmentValue(const char* name, char* buffer, size_t size) {
  auto it = environment.find(name);
  if (it == environment.end() || it->second.size() >= size) return false;
  memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return true;
}

int FakePlatform::FileIdentify(const char* path, FileIdentity* identity) {
  // What FileOpen refuses, the look that stands for the open refuses too.
  if (fail_open.count(path)) {
    errno = EACCES;
    return -1;
  }
  if (Faulted("FileIdentify", false) || RealPlatform().FileIdentify(path, identity) != 0) return -1;
  if (on_identify) on_identify(identity);
  return 0;
}

int FakePlatform::FileIdentifyOpen(FILE* file, FileIdentity* identity) {
  if (Faulted("FileIdentifyOpen", false) || RealPlatform().FileIdentifyOpen(file, identity) != 0) return -1;
  if (on_identify) on_identify(identity);
  return 0;
}

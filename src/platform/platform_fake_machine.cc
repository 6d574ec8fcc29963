// The machine the fake platform scripts (platform_fake.h): processes, the
// registry and version resources, lock files, events and services, the
// clock and the console; its files and folders are platform_fake.cc.
#include "platform/platform_fake.h"

#include <cerrno>
#include <cstring>

namespace {

// Only ASCII letters change, whatever the locale, so the bytes of accented names pass through
// untouched. FindKey and the value names both rely on it for comparing without regard to case.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A null sub key counts as an empty one, and trailing backslashes are dropped: "A" and "B\\" with
// its final slash both join cleanly. When either side is empty the other is returned alone, so
// opening an empty sub key names the parent itself and no path starts or ends with a stray
// separator.
std::string JoinKey(const std::string& parent, const char* sub_key) {
  std::string sub(sub_key ? sub_key : "");
  while (!sub.empty() && sub.back() == '\\') sub.pop_back();
  if (parent.empty()) return sub;
  if (sub.empty()) return parent;
  return parent + "\\" + sub;
}

// Used for a scripted file without an entry in version_translations. VersionInfoQuery prints the
// pair as the table name "040904b0".
uint16_t kFakeTranslation[2] = {0x0409, 0x04b0};

}  // namespace

// Walks the path one component at a time and makes each key that is missing, so "A\B\C" leaves
// "A", "A\B" and "A\B\C" in the registry. Keys already there keep their values and subkeys. The
// readable flag goes to the last key alone, also when it existed before.
void FakePlatform::AddRegistryKey(const std::string& path, bool readable) {
  std::string parent;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('\\', start);
    // In the last round slash is npos, so substr takes the whole path and the loop ends after it.
    std::string full = path.substr(0, slash);
    if (FindKey(full) == registry.end()) {
      registry[full] = RegistryKeyData{};
      // The parent was found or made in the round before, so this lookup can't return end. Only
      // the last component is listed, as RegistryEnumKey hands it out. A top-level key has no
      // parent to be listed in and is found there by having no backslash.
      if (!parent.empty()) FindKey(parent)->second.subkeys.push_back(full.substr(parent.size() + 1));
    }
    if (slash == std::string::npos) break;
    parent = full;
    start = slash + 1;
  }
  FindKey(path)->second.readable = readable;
}

// The value name is stored in lower case because RegistryQueryValue looks it up that way; setting
// the same name again in other case replaces the value. A missing key is made first, with its
// parents.
void FakePlatform::SetRegistryString(const std::string& key_path, const std::string& name,
                                     const std::string& value, uint32_t type) {
  if (FindKey(key_path) == registry.end()) AddRegistryKey(key_path);
  FindKey(key_path)->second.values[Lower(name)] = RegistryValue{type, value};
}

// The map is ordered by the exact spelling, so a find() would miss a path in other case; hence the
// scan. The keys keep the spelling they were added with, which enumeration then returns.
std::map<std::string, FakePlatform::RegistryKeyData>::iterator FakePlatform::FindKey(const std::string& path) {
  std::string wanted = Lower(path);
  for (auto it = registry.begin(); it != registry.end(); ++it)
    if (Lower(it->first) == wanted) return it;
  return registry.end();
}

// Logged first, then the script decides if there is one, else the host really runs the command.
// The script is not told no_window. A null work_dir is allowed and shows as "(none)" in the log,
// but command_line must not be null.
bool FakePlatform::StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                                uint32_t* exit_code) {
  calls.push_back(std::string("StartAndWait ") + command_line + " in " + (work_dir ? work_dir : "(none)"));
  if (on_start_and_wait) return on_start_and_wait(command_line, work_dir, exit_code);
  return RealPlatform().StartAndWait(command_line, work_dir, no_window, exit_code);
}

// Unlike StartAndWait this does not fall back to the host: without a script nothing is started,
// and the call succeeds with the fixed process id 4242.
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

// No real time passes. Sleep(250) moves now_ms on by 250, which MonotonicMilliseconds and
// LocalTimeNow then show. The hook runs last, so it sees the clock already moved.
void FakePlatform::Sleep(uint32_t milliseconds) {
  calls.push_back("Sleep " + std::to_string(milliseconds));
  ++sleeps;
  now_ms += milliseconds;
  if (on_sleep) on_sleep(milliseconds);
}

// A handle stands for a full path kept in keys_; the root has an empty path and is the one parent
// that needs no entry there. The key is checked for existence before readability, so a missing key
// gives kErrorFileNotFound and an unreadable one kErrorAccessDenied.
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
  // The handle is a counter dressed as a pointer and is not to be dereferenced. Opening the same
  // key twice gives two handles, each needing its own close.
  RegistryKey handle = reinterpret_cast<RegistryKey>(next_handle_);
  next_handle_ += 4;
  keys_[handle] = found == registry.end() ? std::string() : found->first;
  // RegistryClose takes this down again, so a count above zero at the end means a key was left
  // open.
  ++open_registry_keys;
  *key = handle;
  return 0;
}

// On entry name_length is the size of the buffer with room for the terminator, on return the
// length without it: "Run" needs 4 and reports 3. When the buffer is too small the length is left
// as it was. Indexes run from 0 until kErrorNoMoreItems.
long FakePlatform::RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) {
  std::vector<std::string> subkeys;
  if (key != kRegistryLocalMachine && !keys_.count(key)) return kErrorAccessDenied;
  // The root holds no subkey list of its own; its children are the paths without a backslash, in
  // the order of the map. Other keys list theirs in the order they were added.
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

// Follows the usual pattern of asking for the size first and the data second. The size counts a
// terminator for the two text types only: three stored characters need 4 bytes as kRegSz and 3 as
// another type. The root itself has no entry in keys_, so a query on it gives kErrorAccessDenied.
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
  // Nothing is copied, but the caller gets the size to try again with.
  if (needed > *size) {
    *size = needed;
    return kErrorMoreData;
  }
  memcpy(data, value->second.data.data(), value->second.data.size());
  if (text) data[value->second.data.size()] = 0;
  *size = needed;
  return 0;
}

// The root was never counted as opened, so closing it leaves just a log entry. A handle closed
// twice erases nothing the second time and can't push the count below the truth.
void FakePlatform::RegistryClose(RegistryKey key) {
  if (key == kRegistryLocalMachine) {
    calls.push_back("RegistryClose of the root");
    return;
  }
  if (keys_.erase(key)) --open_registry_keys;
}

// The version block of a scripted file is nothing but its path with the terminator.
// VersionInfoRead writes it and VersionInfoQuery reads it back to find the strings, so the three
// must agree on this form. Files not scripted go to the host.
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

// The block is read as a path; if that path is scripted the answer comes from the maps, otherwise
// the block is taken as the host's own. Strings are found only in the table named by the first
// translation pair.
bool FakePlatform::VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) {
  auto it = version_strings.find(static_cast<const char*>(block));
  if (it == version_strings.end()) return RealPlatform().VersionInfoQuery(block, sub_block, item, length);
  std::string sub(sub_block);
  std::vector<uint16_t> translation(kFakeTranslation, kFakeTranslation + 2);
  auto own = version_translations.find(it->first);
  if (own != version_translations.end()) translation = own->second;
  if (sub == "\\VarFileInfo\\Translation") {
    // An entry that is present but empty overrides the default pair and so scripts a file without
    // a translation.
    if (translation.empty()) return false;
    // Kept in a member because the caller gets a pointer to it, which must outlive this call. The
    // next translation query overwrites it. The length is in bytes, so one pair gives 4.
    translation_out_ = translation;
    *item = translation_out_.data();
    *length = static_cast<uint32_t>(translation_out_.size() * sizeof(uint16_t));
    return true;
  }
  if (translation.size() < 2) return false;
  char table[32];
  // Four hex digits for each half with leading zeros: 0x0409 and 0x04b0 give "040904b0". A query
  // for another table fails on the prefix.
  snprintf(table, sizeof table, "%04x%04x", translation[0], translation[1]);
  const std::string prefix = std::string("\\StringFileInfo\\") + table + "\\";
  if (sub.compare(0, prefix.size(), prefix) != 0) return false;
  // The item points into version_strings itself, so it is good only while that entry stays
  // unchanged. Its length includes the terminator.
  auto text = it->second.find(sub.substr(prefix.size()));
  if (text == it->second.end()) return false;
  *item = const_cast<char*>(text->second.c_str());
  *length = static_cast<uint32_t>(text->second.size() + 1);
  return true;
}

// Returns 0 with the holder when the lock is scripted as held elsewhere, -1 with the failed step
// on a scripted fault, and otherwise what the host says, where a positive result means the lock
// was taken. A path held elsewhere is answered before Faulted is asked.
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
  // Only a lock really taken counts, since only that one is given back through LockFileRelease.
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

// The handler is kept in cancel_handler and not installed on the host, so a cancel request can be
// played by calling it directly.
void FakePlatform::CancelRequestsCatch(void (*on_cancel)(int request)) {
  calls.push_back("CancelRequestsCatch");
  cancel_handler = on_cancel;
}

bool FakePlatform::ChildStart(const char* program, const char* argument, const char* work_dir,
                              ChildHandle* child, std::string* error) {
  calls.push_back(std::string("ChildStart ") + program + " " + argument);
  // The message is built from errno as Faulted leaves it, so no call that may change errno belongs
  // between the two. The host starts nothing in this case.
  if (Faulted("ChildStart", false)) {
    *error = std::string("cannot start ") + program + ": " + strerror(errno);
    return false;
  }
  return RealPlatform().ChildStart(program, argument, work_dir, child, error);
}

// The child belongs to the host, so reading, writing, waiting and closing go straight there.
// Unlike ChildStart, ChildKill and ChildEndGroup they leave no entry in calls.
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

// Reads the scripted clock, so a timeout measured with it passes through Sleep and not through the
// time the code really takes.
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

// An event not listed in events gives null, as if no other process had made it.
PlatformHandle FakePlatform::EventOpen(const char* name) {
  calls.push_back(std::string("EventOpen ") + name);
  if (!events.count(name)) return nullptr;
  return NewHandle(Handle{Handle::kEvent, name});
}

// The kind is checked too, because events, managers and services share handles_; a service handle
// is refused here.
bool FakePlatform::EventSet(PlatformHandle event) {
  auto it = handles_.find(event);
  if (it == handles_.end() || it->second.kind != Handle::kEvent) return false;
  // Copied, not referenced: a hook that closes the handle would erase the entry the name lives in.
  std::string name = it->second.name;
  calls.push_back("EventSet " + name);
  ++event_sets[name];
  if (on_event_set) on_event_set(name);
  return true;
}

// Erasing an unknown handle or one already closed removes nothing, so the count of open handles
// stays right.
void FakePlatform::HandleClose(PlatformHandle handle) {
  if (handles_.erase(handle)) --open_handles;
}

// With host_services the real service manager is used, and its error is copied to last_error,
// because GetLastError answers from that field alone.
PlatformHandle FakePlatform::ServiceManagerOpen(bool full_access) {
  calls.push_back(full_access ? "ServiceManagerOpen all" : "ServiceManagerOpen read");
  if (host_services) {
    PlatformHandle manager = RealPlatform().ServiceManagerOpen(full_access);
    if (!manager) last_error = RealPlatform().GetLastError();
    else ++open_handles;
    return manager;
  }
  // This error refuses both kinds of access, the next one full access only, so a caller that falls
  // back to reading can be led down that path.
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
  // Denial is tested before existence: a denied name that is not in services still gives
  // kErrorAccessDenied. The second set denies full access only and leaves the read open to
  // succeed.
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

// Each query uses up one scripted state, and the last one then stays. With states_after_stop of
// stop pending and stopped, the first query after a stop gives pending, the second stopped, and so
// do those that follow.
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
  // query_states wins over the other two lists and needs no stop or start. After both a stop and a
  // start, the stop's states are used up before the start's.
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

// A scripted stop_error comes before the look at the state. Otherwise a service already stopped is
// refused with kErrorServiceNotActive, and stop_sent is set only on success.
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
  // Without scripted states the stop takes effect at once; with them the service is pending until
  // ServiceQueryState has walked the list.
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
  // One result is used up per call and decides it alone, without a look at start_error or the
  // state. With {5, 0} the first start fails with last error 5, the second succeeds, and a third
  // goes on to the checks below.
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

// Managers and services are both closed here. In the fake an unknown handle is ignored without a
// log entry; with host_services a null one is passed on but not counted.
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

// fail_alloc_at counts down: 3 lets two allocations through and makes the third return null. It is
// then 0, so later ones succeed again. block_allocs counts the failed one too.
void* FakePlatform::BlockAlloc(size_t size) {
  ++block_allocs;
  if (fail_alloc_at > 0 && --fail_alloc_at == 0) return nullptr;
  return RealPlatform().BlockAlloc(size);
}

void FakePlatform::BlockFree(void* block) { RealPlatform().BlockFree(block); }

void FakePlatform::KeepFreedMemory() {}

unsigned FakePlatform::ProcessorCount() { return processor_count; }

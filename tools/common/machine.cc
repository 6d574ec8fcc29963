/*
 * Keeps a record, beside the catalog, of what a run finds and changes on the machine, and undoes
 * those changes from it. RunMachineBegin writes the first record; the noting functions then add to
 * the same record in memory and write it again through Keep, ahead of the change it describes. The
 * kept flag steers this: while it is false, Keep succeeds without writing. A run that ends well
 * drops the record, whereas an undo reads it to put back the catalog entry and the product. Access
 * to the catalog and the record goes through the catalog's lock, with a few exceptions noted where
 * they occur.
 */
#include "common/machine.h"

#include "common/run_transaction.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "patch/catalog.h"
#include "platform/platform.h"
#include "product/control.h"

namespace {

const char kRunning[] = "running";
const char kStopped[] = "stopped";

// Only a folder that is there may hold the records: a missing one is the
// catalog's too, and then nothing outside the installation is written.
bool CatalogFolderThere(const std::string& catalog) {
  std::string dir = catalog.substr(0, catalog.find_last_of("\\/"));
  return !dir.empty() && Plat().PathKindNoFollow(dir.c_str()) == kPathDirectory;
}

// The catalog's lock, which the records' folder is changed under too.
bool Lock(const std::string& catalog, CatalogLock* lock, std::string* error) {
  std::string holder;
  // A result of 1 means the lock is held and 0 that another run still has it after the wait. On
  // any other result *error stays as CatalogLockAcquire left it.
  int held = CatalogLockAcquire(catalog, kCatalogLockWaitMs, lock, &holder, error);
  if (held == 0) *error = "the catalog is locked by another run" + (holder.empty() ? "" : " (process " + holder + ")");
  return held == 1;
}

// Writes the whole record as it stands now. Callers that already hold the catalog's lock pass
// locked as true, so that it is not taken a second time. The local lock is then released without
// ever having been acquired, as it also is after a failed Lock, so CatalogLockRelease has to
// accept that.
bool Keep(RunMachine* machine, std::string* error, bool locked = false) {
  if (!machine->kept) return true;
  CatalogLock lock;
  bool ok = (locked || Lock(machine->catalog, &lock, error)) &&
            RunRecordWrite(machine->catalog, machine->record, error);
  CatalogLockRelease(&lock);
  if (!ok) *error = "cannot keep the run's record beside the catalog: " + *error;
  return ok;
}

}  // namespace

// On failure *product is left untouched. The strings are copied before HiveFree, so nothing in the
// product depends on the hive. A missing service or lock name becomes empty, which
// RunMachineNoteProduct takes as nothing to look at.
bool MachineProductFromSpec(const std::string& spec, MachineProduct* product) {
  Hive hive = nullptr;
  if (!HiveCreate(&hive)) return false;
  bool loaded = HiveLoad(hive, spec.c_str()) == 0;
  if (loaded) {
    const char* name = HiveGetString(hive, nullptr, "%s", kSpecLongName);
    const char* service = HiveGetString(hive, nullptr, "%s", kSpecServiceName);
    const char* lock = HiveGetString(hive, nullptr, "%s", kSpecLockName);
    product->name = name ? name : kDefaultProductName;
    product->service = service ? service : "";
    product->lock = lock ? lock : "";
  }
  HiveFree(hive);
  return loaded;
}

// Not the exact opposite of AnswerIsYes: "off" and a lone "o" give true here and "on" gives false,
// but an answer such as "maybe" is false in both.
bool MachineCatalogChanges(const std::string& answer) {
  if (answer.empty()) return false;
  char first = answer[0];
  if (first == 'N' || first == 'n' || first == '0') return true;
  return (first == 'O' || first == 'o') && !(answer.size() > 1 && (answer[1] == 'N' || answer[1] == 'n'));
}

bool RunMachineBegin(RunMachine* machine, const std::string& install_dir, const char* tool,
                     const std::vector<ProcessMark>& processes, std::string* error) {
  machine->catalog = MachineCatalog();
  machine->record = RunRecord();
  machine->record.install_dir = install_dir;
  machine->record.tool = tool;
  machine->record.processes = processes;
  machine->kept = false;
  if (machine->catalog.empty() || !CatalogFolderThere(machine->catalog)) {
    machine->problem = machine->catalog.empty() ? "the machine has no system directory"
                                                : "the catalog's folder is missing";
    return true;
  }
  // Set before the call because Keep does nothing while kept is false. The result then replaces
  // it, so after a failed write the flag is false again.
  machine->kept = true;
  machine->kept = Keep(machine, error);
  return machine->kept;
}

bool RunMachineNoteProduct(RunMachine* machine, Transaction* txn, const MachineProduct& product, std::string* error) {
  RunRecord& record = machine->record;
  record.product = product.name;
  // Without both names only the product's name is recorded, and the two flags stay false.
  if (product.service.empty() || product.lock.empty()) return Keep(machine, error);
  record.service = product.service;
  record.lock = product.lock;
  record.service_ran = ServiceIsRunning(product.service.c_str(), product.lock.c_str()) == 1;
  // The application is probed only when the service does not run, so at most one of the two flags
  // is true.
  record.application_ran = !record.service_ran && LockProbe(product.lock.c_str()) == 1;
  std::vector<TransactionNote> notes = {
      {kNoteService, record.service, record.service_ran ? kRunning : kStopped},
      {kNoteApplication, record.lock, record.application_ran ? kRunning : kStopped},
  };
  // The journal comes first, then the record; the caller may let the product be stopped only after
  // both succeeded.
  if (!TransactionRecordNotes(txn, notes, error)) return false;
  return Keep(machine, error);
}

bool RunMachineNoteProcess(RunMachine* machine, const ProcessMark& mark, std::string* error) {
  machine->record.processes.push_back(mark);
  return Keep(machine, error);
}

bool RunMachineServiceStopped(RunMachine* machine, Transaction* txn, const std::string& service, std::string* error) {
  RunRecord& record = machine->record;
  // A service already noted as running needs no second note.
  if (service.empty() || (record.service == service && record.service_ran)) return true;
  record.service = service;
  record.service_ran = true;
  // Cleared to keep at most one flag set; otherwise RunMachineProductBack could start the service
  // and also ask for the application to be started by hand.
  record.application_ran = false;
  if (!TransactionRecordNotes(txn, {{kNoteService, service, kRunning}}, error)) return false;
  return Keep(machine, error);
}

bool RunMachineNoteCatalog(RunMachine* machine, const std::string& name, const std::string& manifest,
                           std::string* error) {
  if (!machine->kept) return true;
  CatalogLock lock;
  // Held across both the read and the record's write, so that no other holder of the lock can
  // change the entry in between and make entry_before stale.
  if (!Lock(machine->catalog, &lock, error)) return false;
  std::string value;
  bool exists = true;
  int found = CatalogEntryRead(machine->catalog, name, &value, &exists, error);
  // A negative result means the catalog could not be read, 1 that the entry is there with its
  // value, and 0 that there is none.
  bool ok = found >= 0;
  if (ok) {
    RunRecord& record = machine->record;
    record.catalog_entry = true;
    record.entry_name = name;
    record.entry_manifest = manifest;
    record.had_entry = found == 1;
    record.entry_before = found == 1 ? value : std::string();
    record.catalog_existed = exists;
    ok = Keep(machine, error, true);
  } else {
    // An unreadable catalog is left as it is by every writer: nothing to put back.
    ok = true;
  }
  CatalogLockRelease(&lock);
  return ok;
}

bool RunMachineDropCatalogEntry(RunMachine* machine, const std::string& name,
                                const std::function<bool(const std::string&)>& ours, std::string* error) {
  if (machine->catalog.empty()) return true;
  CatalogLock lock;
  // Failing to get the lock counts as success only if the run keeps no record and the catalog
  // itself is missing.
  if (!Lock(machine->catalog, &lock, error))  // no folder, no catalog: nothing to drop
    return !machine->kept && Plat().PathKindNoFollow(machine->catalog.c_str()) == kPathMissing;
  std::string value;
  bool exists = true;
  int found = CatalogEntryRead(machine->catalog, name, &value, &exists, error);
  bool ok = true;
  if (found == 1 && ours(value)) {
    RunRecord& record = machine->record;
    record.catalog_entry = true;
    record.entry_name = name;
    // The value goes into both entry_manifest and entry_before, so entry_removed is what tells a
    // removal from a run that wrote the value already there.
    record.entry_manifest = value;
    record.entry_removed = true;
    record.had_entry = true;
    record.entry_before = value;
    record.catalog_existed = true;
    // The record is written before the entry goes. If the run breaks off between the two, the undo
    // finds the entry still present and changes nothing; if it breaks off afterwards, it finds
    // none and writes entry_before back.
    ok = Keep(machine, error, true) && CatalogEntryWrite(machine->catalog, name, false, "", true, error);
  }
  CatalogLockRelease(&lock);
  return ok;
}

// Reads without the lock and returns the first reason that applies. A matching entry wins over
// whatever kelvane said, and kelvane's words lose one final full stop, so "disk full." is returned
// as "disk full".
std::string MachineCatalogNotWritten(const std::string& catalog, const std::string& name, const std::string& manifest,
                                     const std::string& kelvane_said) {
  std::string value, error;
  bool exists = true;
  int found = CatalogEntryRead(catalog, name, &value, &exists, &error);
  if (found == 1 && value == manifest) return std::string();
  std::string dir = catalog.substr(0, catalog.find_last_of("\\/"));
  if (Plat().PathKindNoFollow(dir.c_str()) == kPathMissing) return "its folder " + dir + " does not exist";
  if (!kelvane_said.empty() && kelvane_said.back() == '.') return kelvane_said.substr(0, kelvane_said.size() - 1);
  if (!kelvane_said.empty()) return kelvane_said;
  if (found < 0) return error;
  if (found == 1) return "it records " + value + " under " + name;
  return "it could not be written (kelvane says nothing of that: the folder's permissions, or a full disk)";
}

bool RunMachineCommitted(RunMachine* machine, std::string* error) {
  if (!machine->kept) return true;
  // Cleared before the removal, so that a later Keep cannot write the record again, even if
  // removing it fails.
  machine->kept = false;
  return RunMachineForget(machine->catalog, machine->record.install_dir, error);
}

// The record is the run's own, and goes even without the lock.
bool RunMachineForget(const std::string& catalog, const std::string& install_dir, std::string* error) {
  CatalogLock lock;
  std::string ignored;
  // The lock's own failure goes into ignored, which leaves *error to speak of the removal alone.
  Lock(catalog, &lock, &ignored);
  bool removed = RunRecordRemove(catalog, install_dir, error);
  CatalogLockRelease(&lock);
  if (!removed) *error = "the run's record beside the catalog stays (" + *error + "); the next run on the installation clears it";
  return removed;
}

// Suppose the entry held A and the run set it to B. If it still reads B, A is written back; if it
// now reads C, it stays. With no entry before the run, had_entry is false and the entry is taken
// out again.
bool RunMachinePutBackCatalog(const std::string& catalog, const RunRecord& record, std::string* error) {
  if (!record.catalog_entry || catalog.empty()) return true;
  CatalogLock lock;
  if (!Lock(catalog, &lock, error)) return false;
  std::string value;
  bool exists = true;
  int found = CatalogEntryRead(catalog, record.entry_name, &value, &exists, error);
  // A catalog that cannot be read to its end is left as it is by every
  // writer: it holds nothing of the run's.
  bool ok = true;
  // Only the run's own change goes back: an entry another run set since stays.
  bool own = record.entry_removed ? found == 0 : found == 1 && value == record.entry_manifest;
  // True when the run set the value that was there already, so there is nothing to put back.
  // Removals are excluded because their two values are equal by construction.
  bool same = record.had_entry && !record.entry_removed && record.entry_before == record.entry_manifest;
  if (own && !same)
    ok = CatalogEntryWrite(catalog, record.entry_name, record.had_entry, record.entry_before, !record.catalog_existed,
                           error);
  CatalogLockRelease(&lock);
  return ok;
}

// The present state is looked at first, so a product that runs again is neither started nor
// mentioned. Each part begins with "; " so that it can follow a message directly.
std::string RunMachineProductBack(const RunRecord& record) {
  std::string said;
  if (record.service_ran && !record.service.empty() &&
      ServiceIsRunning(record.service.c_str(), record.lock.c_str()) != 1) {
    bool started = ServiceStart(record.service.c_str()) == 1;
    said += "; service " + record.service + (started ? " started again" : " could not be started again");
  }
  if (record.application_ran && !record.lock.empty() && LockProbe(record.lock.c_str()) != 1)
    said += "; " + (record.product.empty() ? std::string("the product") : record.product) +
            " ran as an application before and was stopped: it must be started by hand";
  return said;
}

// What a run knows of the machine around its installation, and gives back
// when it is undone: the product's service or application as it was before
// the run, the catalog's entry of the installation, the run's processes.
// Noted in the installation's journal (what the run saw) and in the record
// beside the catalog (run_record.h), which alone a later recovery acts on.
// Shared by kelvane-frontend and kelvane-remove.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "transaction/run_record.h"
#include "transaction/transaction.h"

// The product as kelvane reads it from a spec file.
struct MachineProduct {
  std::string name;     // /Product/LongName, or "<productname>"
  std::string service;  // empty when the spec file has none
  std::string lock;
};
bool MachineProductFromSpec(const std::string& spec, MachineProduct* product);

// Whether kelvane records the run in the catalog: its LOCALONLY answer
// reads as no (unanswered, or anything else, is yes: local only).
bool MachineCatalogChanges(const std::string& local_only_answer);

struct RunMachine {
  std::string catalog;  // the machine's catalog (a Windows path); empty: none
  RunRecord record;
  bool kept = false;     // the record is beside the catalog
  std::string problem;   // why it is not
};

// Begins the record of a run on install_dir (a host path) by tool. False
// when the catalog's folder is there and the record cannot be written in it:
// the run must not go on (*error). Where the folder is missing the run goes
// on without a record (machine->problem says so): nothing outside the
// installation can be changed there anyway.
bool RunMachineBegin(RunMachine* machine, const std::string& install_dir, const char* tool,
                     const std::vector<ProcessMark>& processes, std::string* error);

// The product before anything stops it: whether its service runs, else
// whether its application holds its lock (nothing is looked at without a
// service name and a lock name: then nothing is stopped). Noted in the
// journal and the record before the caller lets the stop come.
bool RunMachineNoteProduct(RunMachine* machine, Transaction* txn, const MachineProduct& product, std::string* error);

// A process the run started after its beginning, kept in the record.
bool RunMachineNoteProcess(RunMachine* machine, const ProcessMark& mark, std::string* error);

// The run stopped the running service after all (kelvane's RESTARTSERVICE=y
// when the service did not run at the look before): noted as running.
bool RunMachineServiceStopped(RunMachine* machine, Transaction* txn, const std::string& service, std::string* error);

// The catalog entry the run may change, with what it holds now, read under
// the catalog's lock: before kelvane (or the removal) can change it.
bool RunMachineNoteCatalog(RunMachine* machine, const std::string& name, const std::string& manifest,
                           std::string* error);

// A removal's change of the catalog: the entry of name goes when ours says
// its value is this installation's manifest; noted first, all under the
// catalog's lock. A catalog left with no entry goes too.
bool RunMachineDropCatalogEntry(RunMachine* machine, const std::string& name,
                                const std::function<bool(const std::string&)>& ours, std::string* error);

// After a successful run that kelvane recorded in the catalog (it logged its
// update): whether the catalog holds manifest under name. Empty when it
// does; otherwise why not, for a warning: kelvane's own word on it
// (kelvane_said, its log line about the catalog), else what is seen.
std::string MachineCatalogNotWritten(const std::string& catalog, const std::string& name, const std::string& manifest,
                                     const std::string& kelvane_said);

// The run has ended (committed, or rolled back and its product given back):
// its record goes. False with *error when it stays (the next look at the
// installation clears it).
bool RunMachineCommitted(RunMachine* machine, std::string* error);
// The record of the installation goes, whatever it holds (its run has ended).
bool RunMachineForget(const std::string& catalog, const std::string& install_dir, std::string* error);

// Puts back the catalog entry a record names, under the catalog's lock, read
// afresh: only when it still holds the run's manifest (else another run has
// changed it since, and that stays). False with *error: the caller keeps the
// journal and the record for a later recovery.
bool RunMachinePutBackCatalog(const std::string& catalog, const RunRecord& record, std::string* error);

// The product as it was before the run: its service started when it ran and
// does not now; an application that ran and does not now named, to be
// started by hand. What was done, as the tail of a message ("; service X
// started again"), empty for nothing. The service manager's log lines go to
// the hook the caller set.
std::string RunMachineProductBack(const RunRecord& record);

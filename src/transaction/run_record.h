// The machine's part of a run's journal: what a run may change outside its
// installation directory, kept beside the machine's catalog, where only the
// administrator writes (SYSTEMDIR\orvpatches.hive.run-HASH, one file for
// each installation with a run open). The installation's own journal lies where
// the product's account may write; recovery acts outside the installation
// only on this record: the catalog's entry of the run put back, the
// product's service started again, the run's processes ended.
//
// The file is text, one line a field, each line checked as the journal's are
// (a CRC-32 after a space); it is replaced whole, through a temporary that is
// synced and renamed, the directory synced.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

struct RunRecord {
  std::string install_dir;  // the installation the run is on (backslashes, as the journal has it)
  std::string tool;         // the program of the run ("kelvane-frontend", "kelvane-remove")
  std::string product;      // the product's name, for the messages; may be empty
  std::vector<ProcessMark> processes;
  // The product before the run: its service, and whether it ran; its
  // application (by its lock), and whether it ran.
  std::string service;
  bool service_ran = false;
  std::string lock;
  bool application_ran = false;
  // The catalog entry the run may change: its name, the manifest the run
  // records under it (or, for a removal, takes away), and what it held
  // before (nothing when !had_entry).
  bool catalog_entry = false;
  std::string entry_name;
  std::string entry_manifest;
  bool entry_removed = false;  // the run takes the entry away
  bool had_entry = false;
  std::string entry_before;
  bool catalog_existed = true;  // the catalog file was there before the run
};

// The record of the installation, whether it exists or not; empty when
// there is no catalog.
std::string RunRecordPath(const std::string& catalog, const std::string& install_dir);

// The caller holds the catalog's lock (patch/catalog.h) for these changes.
//
// Writes the record durably, in place of the one before; the catalog's
// folder must be there. False with *error.
bool RunRecordWrite(const std::string& catalog, const RunRecord& record, std::string* error);

// 1: read (*record); 0: there is none; -1: it cannot be read or is damaged
// (*error says how), and nothing of it may be acted on.
int RunRecordRead(const std::string& catalog, const std::string& install_dir, RunRecord* record,
                  std::string* error);

// Removes the record; true when it is gone (or was never there).
bool RunRecordRemove(const std::string& catalog, const std::string& install_dir, std::string* error);

// The installation directories that have a record, in no particular order;
// records that cannot be read are named in *unreadable.
std::vector<std::string> RunRecordList(const std::string& catalog, std::vector<std::string>* unreadable);

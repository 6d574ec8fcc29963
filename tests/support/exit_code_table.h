// docs/exit-codes.md read back: the outcome classes with their codes, and
// which program ends with which code, for the tests that hold the programs
// and the header to the document.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_codes.h"

inline const std::map<std::string, int>& ExitClasses() {
  // The classes as the document names them, and the header's constants.
  static const std::map<std::string, int> classes = {
      {"succeeded", kExitSucceeded},  {"failed, put back", kExitUndone}, {"failed, not put back", kExitNotUndone},
      {"refused", kExitRefused},      {"cancelled", kExitCancelled},     {"nothing to do", kExitNothingToDo},
      {"warnings", kExitWarnings},    {"usage error", kExitUsage},
  };
  return classes;
}

inline const char* const kExitTablePrograms[] = {"kelvane-frontend", "kelvane-remove", "kelvane-query",
                                                 "kelvane-archive", "kelvane-fleet-report"};
constexpr size_t kExitTableProgramCount = sizeof kExitTablePrograms / sizeof kExitTablePrograms[0];

// The body rows of each table of the document, their cells trimmed.
inline std::vector<std::vector<std::vector<std::string>>> ExitCodeDocTables() {
  std::ifstream in(std::string(KELVANE_SOURCE_DIR) + "/docs/exit-codes.md");
  EXPECT_TRUE(in.good()) << "docs/exit-codes.md";
  std::vector<std::vector<std::vector<std::string>>> tables;
  std::string line;
  bool in_table = false, header = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '|') {
      in_table = false;
      continue;
    }
    if (!in_table) tables.emplace_back();
    header = !in_table;
    in_table = true;
    if (header || line.compare(0, 4, "|---") == 0) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) {
      size_t start = cell.find_first_not_of(' '), end = cell.find_last_not_of(' ');
      cells.push_back(start == std::string::npos ? "" : cell.substr(start, end - start + 1));
    }
    tables.back().push_back(cells);
  }
  return tables;
}

// The first table is the header's: one number per class, each class once.
inline void ExpectDocumentedClasses() {
  auto tables = ExitCodeDocTables();
  ASSERT_GE(tables.size(), 2u);
  std::map<std::string, int> documented;
  std::set<int> numbers;
  for (const auto& row : tables[0]) {
    ASSERT_GE(row.size(), 2u);
    documented[row[1]] = std::stoi(row[0]);
    numbers.insert(std::stoi(row[0]));
  }
  EXPECT_EQ(documented, ExitClasses());
  EXPECT_EQ(numbers.size(), ExitClasses().size()) << "one number per outcome";
}

// (program, code) for every cell of the second table that is filled in.
inline std::set<std::pair<std::string, int>> DocumentedProgramCodes() {
  std::set<std::pair<std::string, int>> documented;
  auto tables = ExitCodeDocTables();
  if (tables.size() < 2) return documented;
  for (const auto& row : tables[1]) {
    EXPECT_EQ(row.size(), kExitTableProgramCount + 1) << row[0];
    for (size_t i = 0; i < kExitTableProgramCount && i + 1 < row.size(); ++i)
      if (!row[i + 1].empty()) documented.insert({kExitTablePrograms[i], std::stoi(row[0])});
  }
  return documented;
}

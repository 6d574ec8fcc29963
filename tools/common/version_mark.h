// Reads the version mark (KELVANE_VERSION_MARK) that a kelvane program
// carries in its file.
#pragma once

#include <cstddef>
#include <string>

// The file is read in pieces of this size; a mark may straddle two.
constexpr size_t kVersionMarkChunk = 64 * 1024;
// A longer run of version characters is not a mark.
constexpr size_t kVersionMarkMaxLength = 64;

// The version that the file at path carries, or an empty string with the
// reason in *why: "cannot read PATH: ..." or "PATH carries no version".
std::string ReadVersionMark(const std::string& path, std::string* why);

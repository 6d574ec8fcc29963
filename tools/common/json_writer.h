// A JSON document written as it goes, indented by two blanks per level.
// Strings are bytes: valid UTF-8 is kept as it is; a byte that is not part
// of a valid sequence is read as Latin-1 and escaped (\u00e9), so that the
// document is always valid JSON, whatever a manifest holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct JsonWriter {
  std::string out;
  std::vector<int> counts;  // per open object or array: the members so far
  bool after_key = false;
};

void JsonBeginObject(JsonWriter* writer);
void JsonEndObject(JsonWriter* writer);
void JsonBeginArray(JsonWriter* writer);
void JsonEndArray(JsonWriter* writer);
// The key of the next member of the object open.
void JsonKey(JsonWriter* writer, const std::string& key);
void JsonString(JsonWriter* writer, const std::string& bytes);
void JsonInt(JsonWriter* writer, int64_t value);
void JsonBool(JsonWriter* writer, bool value);
void JsonNull(JsonWriter* writer);
// A string, or null when it is empty.
void JsonStringOrNull(JsonWriter* writer, const std::string& bytes);

// A whole member of the object open: its key, then its value.
void JsonMemberString(JsonWriter* writer, const std::string& key, const std::string& bytes);
void JsonMemberInt(JsonWriter* writer, const std::string& key, int64_t value);
void JsonMemberBool(JsonWriter* writer, const std::string& key, bool value);
void JsonMemberStringOrNull(JsonWriter* writer, const std::string& key, const std::string& bytes);

// The bytes as a JSON string literal, quotation marks included.
std::string JsonQuoted(const std::string& bytes);

// A program's JSON output checked against the example its documentation
// shows: the same keys at every level, of the same kinds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/json_reader.h"

// The first ```json block of the document at path.
inline JsonValue JsonDocumentedExample(const std::string& path) {
  std::string doc = ReadBytes(path);
  size_t start = doc.find("```json\n");
  size_t end = start == std::string::npos ? start : doc.find("\n```", start + 8);
  JsonValue shape;
  std::string error;
  EXPECT_NE(end, std::string::npos) << path << " holds no JSON example";
  if (end == std::string::npos) return shape;
  EXPECT_TRUE(JsonParse(doc.substr(start + 8, end - start - 8), &shape, &error)) << path << ": " << error;
  return shape;
}

// The output has the documented keys, no more and no fewer, with the
// documented kinds at every level; each item of an array has the shape of
// the documented array's first item. A string may be null where the
// documentation shows a string or null.
inline void ExpectJsonShape(const JsonValue& got, const JsonValue& documented, const std::string& where) {
  if (documented.kind == JsonValue::kNull) {
    EXPECT_TRUE(got.kind == JsonValue::kNull || got.kind == JsonValue::kString) << where;
    return;
  }
  if (got.kind == JsonValue::kNull && documented.kind == JsonValue::kString) return;
  ASSERT_EQ(JsonKindName(got.kind), std::string(JsonKindName(documented.kind))) << where;
  if (got.kind == JsonValue::kObject) {
    std::vector<std::string> got_keys, documented_keys;
    for (const auto& member : got.members) got_keys.push_back(member.first);
    for (const auto& member : documented.members) documented_keys.push_back(member.first);
    EXPECT_EQ(got_keys, documented_keys) << where;
    for (const auto& [key, value] : got.members)
      if (documented.Has(key)) ExpectJsonShape(value, documented[key], where + "/" + key);
  }
  if (got.kind == JsonValue::kArray && !documented.items.empty())
    for (size_t i = 0; i < got.items.size(); ++i)
      ExpectJsonShape(got.items[i], documented.items[0], where + "[" + std::to_string(i) + "]");
}

/*
 * Builds indented JSON text in the writer's out string. The counts stack has one number for each
 * open object or array, the members placed so far, and its depth gives the indentation. Each value
 * passes through BeforeValue, which sets commas and line breaks, so the calls have to come in
 * document order: in an object a key before each value, and an end for each begin.
 */
#include "common/json_writer.h"

#include <cstdio>

namespace {

// The buffer fits a backslash, "u", four digits and the final zero, so value must not exceed
// 0xffff.
void AppendEscape(std::string* out, unsigned value) {
  char text[8];
  snprintf(text, sizeof text, "\\u%04x", value);
  *out += text;
}

// The length of the valid UTF-8 sequence at s[i] (never overlong, no
// surrogates, at most U+10FFFF), or 0; its code point in *code.
size_t Utf8Length(const std::string& s, size_t i, unsigned* code) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Lead byte: the sequence's length, the bits it carries, the least code
  // point that needs that length.
  static const struct {
    unsigned char low, high;
    size_t length;
    unsigned bits, min;
  } kLeads[] = {{0xc2, 0xdf, 2, 0x1f, 0x80}, {0xe0, 0xef, 3, 0x0f, 0x800}, {0xf0, 0xf4, 4, 0x07, 0x10000}};
  // Stays 0 for a byte that cannot lead a sequence: 0x80 to 0xc1 and 0xf5 to 0xff are in no row.
  size_t length = 0;
  unsigned min = 0;
  for (const auto& lead : kLeads) {
    if (c < lead.low || c > lead.high) continue;
    length = lead.length;
    min = lead.min;
    *code = c & lead.bits;
  }
  if (length == 0) return 0;
  if (i + length > s.size()) return 0;
  // Each further byte adds six bits. For e2 82 ac the code goes from 2 to 0x82 to 0x20ac.
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    *code = *code << 6 | (next & 0x3f);
  }
  // Some faults show only in the finished code point: e0 9f bf gives 0x7ff, which is below 0x800
  // and so overlong.
  if (*code < min || *code > 0x10ffff || (*code >= 0xd800 && *code <= 0xdfff)) return 0;
  return length;
}

void AppendAscii(std::string* out, unsigned char c) {
  switch (c) {
    case '"': *out += "\\\""; return;
    case '\\': *out += "\\\\"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) AppendEscape(out, c);
  else *out += static_cast<char>(c);
}

// Before a value: the comma and line of a new member, unless a key has
// just placed it.
void BeforeValue(JsonWriter* writer) {
  // The key has already placed the comma, the line and the count for this member.
  if (writer->after_key) {
    writer->after_key = false;
    return;
  }
  if (writer->counts.empty()) return;
  // The count is raised after the test, so the first member gets a new line but no comma.
  if (writer->counts.back()++ > 0) writer->out += ',';
  writer->out += '\n';
  writer->out.append(2 * writer->counts.size(), ' ');
}

// BeforeValue comes before the push, so the container is counted and indented as a member of its
// parent.
void Begin(JsonWriter* writer, char mark) {
  BeforeValue(writer);
  writer->out += mark;
  writer->counts.push_back(0);
}

// Needs an open container. An empty one closes on the same line, as {} or []. The pop comes before
// the indentation, so the closing mark lines up with the parent's members.
void End(JsonWriter* writer, char mark) {
  int count = writer->counts.back();
  writer->counts.pop_back();
  if (count > 0) {
    writer->out += '\n';
    writer->out.append(2 * writer->counts.size(), ' ');
  }
  writer->out += mark;
  if (writer->counts.empty()) writer->out += '\n';
}

}  // namespace

std::string JsonQuoted(const std::string& bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      AppendAscii(&out, c);
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t length = Utf8Length(bytes, i, &code);
    if (length == 0) {
      AppendEscape(&out, c);
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      // Valid JSON, but not valid in every reader's strings.
      AppendEscape(&out, code);
      i += length;
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out + "\"";
}

void JsonBeginObject(JsonWriter* writer) { Begin(writer, '{'); }
void JsonEndObject(JsonWriter* writer) { End(writer, '}'); }
void JsonBeginArray(JsonWriter* writer) { Begin(writer, '['); }
void JsonEndArray(JsonWriter* writer) { End(writer, ']'); }

// A key counts as the member; the flag then keeps its value on the same line. Exactly one value
// has to follow.
void JsonKey(JsonWriter* writer, const std::string& key) {
  BeforeValue(writer);
  writer->out += JsonQuoted(key) + ": ";
  writer->after_key = true;
}

void JsonString(JsonWriter* writer, const std::string& bytes) {
  BeforeValue(writer);
  writer->out += JsonQuoted(bytes);
}

void JsonInt(JsonWriter* writer, int64_t value) {
  BeforeValue(writer);
  writer->out += std::to_string(value);
}

void JsonBool(JsonWriter* writer, bool value) {
  BeforeValue(writer);
  writer->out += value ? "true" : "false";
}

void JsonNull(JsonWriter* writer) {
  BeforeValue(writer);
  writer->out += "null";
}

// An empty string is written as null, so use JsonString where the two must differ.
void JsonStringOrNull(JsonWriter* writer, const std::string& bytes) {
  if (bytes.empty()) JsonNull(writer);
  else JsonString(writer, bytes);
}

void JsonMemberString(JsonWriter* writer, const std::string& key, const std::string& bytes) {
  JsonKey(writer, key);
  JsonString(writer, bytes);
}

void JsonMemberInt(JsonWriter* writer, const std::string& key, int64_t value) {
  JsonKey(writer, key);
  JsonInt(writer, value);
}

void JsonMemberBool(JsonWriter* writer, const std::string& key, bool value) {
  JsonKey(writer, key);
  JsonBool(writer, value);
}

void JsonMemberStringOrNull(JsonWriter* writer, const std::string& key, const std::string& bytes) {
  JsonKey(writer, key);
  JsonStringOrNull(writer, bytes);
}

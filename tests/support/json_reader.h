// A strict JSON reader for tests: a document that any reader could take
// differently (an invalid escape, a control character or invalid UTF-8 in a
// string, a lone surrogate, a duplicate key, anything after the value) is
// refused with its position. Strings come back as UTF-8.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// Parses JSON text by recursive descent into a tree of values, and compares such trees. JsonParse
// runs a reader for one document: Value looks at the first byte and hands over to the method for
// that kind, and objects and arrays call Value again for their contents. These methods share one
// position, which only moves forward, and one error text, which keeps the first failure. Parsing
// adds to the output value, so that has to start out fresh, and after a failure it may be partly
// filled.
struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  std::string text;  // a string's UTF-8, or a number as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in document order

  // The member of that name; a null value when there is none.
  const JsonValue& operator[](const std::string& key) const {
    // One shared null value, so that a reference can be returned and lookups can be chained
    // through missing members.
    static const JsonValue none;
    for (const auto& [name, value] : members)
      if (name == key) return value;
    return none;
  }
  bool Has(const std::string& key) const {
    for (const auto& member : members)
      if (member.first == key) return true;
    return false;
  }
  // Conversion stops at the first character that is no digit, so 7.9 gives 7; a value of another
  // kind gives -999999.
  long long Int() const { return kind == kNumber ? std::strtoll(text.c_str(), nullptr, 10) : -999999; }
};

inline const char* JsonKindName(JsonValue::Kind kind) {
  // Indexed by the kind, so the names have to keep the order of the enumerators.
  static const char* const kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  return kNames[kind];
}

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}

  bool Read(JsonValue* out, std::string* error) {
    bool ok = Value(out, 0);
    Blanks();
    if (ok && at_ != s_.size()) ok = Fail("text after the document");
    // The position is where reading stopped, after any blanks there, not where the refused value
    // began.
    if (!ok) *error = error_ + " at byte " + std::to_string(at_);
    return ok;
  }

 private:
  bool Fail(const std::string& what) {
    // The innermost failure is reported first and is the most exact, so callers further out can
    // call Fail again without replacing it.
    if (error_.empty()) error_ = what;
    return false;
  }
  void Blanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  // Skips blanks, then consumes c only if it comes next; on false the blanks stay skipped, so a
  // caller can try another character.
  bool Take(char c) {
    Blanks();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Word(const char* word) {
    std::string w = word;
    if (s_.compare(at_, w.size(), w) != 0) return Fail("an unknown word");
    at_ += w.size();
    return true;
  }

  bool Value(JsonValue* out, int depth) {
    // Bounds the recursion and so the stack: the document is at depth 0, and a value inside 65
    // nested arrays is refused.
    if (depth > 64) return Fail("nesting too deep");
    Blanks();
    if (at_ >= s_.size()) return Fail("the end where a value belongs");
    char c = s_[at_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out->kind = JsonValue::kString;
      return String(&out->text);
    }
    if (c == 't' || c == 'f') {
      out->kind = JsonValue::kBool;
      out->boolean = c == 't';
      return Word(c == 't' ? "true" : "false");
    }
    // A fresh value is already null, so nothing is set.
    if (c == 'n') return Word("null");
    return Number(out);
  }

  bool Object(JsonValue* out, int depth) {
    out->kind = JsonValue::kObject;
    ++at_;
    if (Take('}')) return true;
    do {
      Blanks();
      std::string key;
      // A key is required after each comma too, so {"a":1,} is refused. When String itself fails,
      // its own error stays.
      if (at_ >= s_.size() || s_[at_] != '"' || !String(&key)) return Fail("an object key that is no string");
      if (out->Has(key)) return Fail("the key \"" + key + "\" twice");
      if (!Take(':')) return Fail("no colon after a key");
      // Each round needs a new value, because Value appends to what it is given.
      JsonValue value;
      if (!Value(&value, depth + 1)) return false;
      out->members.emplace_back(key, std::move(value));
    } while (Take(','));
    return Take('}') || Fail("an object that is not closed");
  }

  bool Array(JsonValue* out, int depth) {
    out->kind = JsonValue::kArray;
    ++at_;
    if (Take(']')) return true;
    // After a comma another value must follow: in [1,] the bracket reaches Number, which fails
    // with "no value".
    do {
      JsonValue value;
      if (!Value(&value, depth + 1)) return false;
      out->items.push_back(std::move(value));
    } while (Take(','));
    return Take(']') || Fail("an array that is not closed");
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number(JsonValue* out) {
    size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ >= s_.size() || !Digit(s_[at_])) return Fail("no value");
    // A single 0 may stand before a point or the end, so 0.5 passes and 05 does not.
    if (s_[at_] == '0' && at_ + 1 < s_.size() && Digit(s_[at_ + 1])) return Fail("a number with a leading zero");
    while (at_ < s_.size() && Digit(s_[at_])) ++at_;
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (at_ >= s_.size() || !Digit(s_[at_])) return Fail("a number without digits after its point");
      while (at_ < s_.size() && Digit(s_[at_])) ++at_;
    }
    out->kind = JsonValue::kNumber;
    // The number is kept as its source text, so no precision is lost and 1.0 stays distinct from
    // 1.
    out->text = s_.substr(start, at_ - start);
    return true;
  }

  // The lead byte carries the top bits and each later byte six more: 0xe9 becomes 0xc3 0xa9.
  // Escape passes no surrogates here.
  static void PutUtf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xc0 | code >> 6);
      *out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xe0 | code >> 12);
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | code >> 18);
      *out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool Hex4(unsigned* code) {
    if (at_ + 4 > s_.size()) return Fail("a cut \\u escape");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      // 16 marks a character that is no hex digit; the check below refuses it before it can reach
      // the code.
      unsigned digit = Digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 16;
      if (digit > 15) return Fail("a \\u escape with a non-hex digit");
      *code = *code << 4 | digit;
    }
    return true;
  }

  bool Escape(std::string* out) {
    if (at_ >= s_.size()) return Fail("a cut escape");
    char c = s_[at_++];
    // The two strings run in parallel: the character at an index in the first stands for the one
    // at the same index in the second.
    const char* plain = "\"\\/bfnrt";
    const char* meant = "\"\\/\b\f\n\r\t";
    for (int i = 0; plain[i]; ++i)
      if (c == plain[i]) {
        *out += meant[i];
        return true;
      }
    if (c != 'u') return Fail("an invalid escape");
    unsigned code;
    if (!Hex4(&code)) return false;
    if (code >= 0xdc00 && code <= 0xdfff) return Fail("a lone low surrogate");
    if (code >= 0xd800 && code <= 0xdbff) {
      unsigned low;
      if (s_.compare(at_, 2, "\\u") != 0) return Fail("a lone high surrogate");
      at_ += 2;
      if (!Hex4(&low) || low < 0xdc00 || low > 0xdfff) return Fail("a high surrogate without its low one");
      // Each half gives ten bits above 0x10000: for d83d and de00 that is 0x10000 + 0xf400 + 0x200
      // = 0x1f600.
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    PutUtf8(code, out);
    return true;
  }

  // One raw UTF-8 sequence, checked as strictly as the writer writes them.
  bool RawUtf8(std::string* out) {
    unsigned char c = static_cast<unsigned char>(s_[at_]);
    // Bytes 0x80 to 0xc1 get length 0, as they cannot begin a valid sequence; those from 0xf5 up
    // get 3 here and are reset below.
    size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (c >= 0xf5) length = 0;
    if (length == 0 || at_ + length > s_.size()) return Fail("invalid UTF-8");
    unsigned code = c & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(s_[at_ + k]);
      if ((next & 0xc0) != 0x80) return Fail("invalid UTF-8");
      code = code << 6 | (next & 0x3f);
    }
    // The smallest code that needs this length; e0 80 80 decodes to 0, below 0x800, and is refused
    // as overlong.
    unsigned min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return Fail("invalid UTF-8");
    out->append(s_, at_, length);
    at_ += length;
    return true;
  }

  bool String(std::string* out) {
    ++at_;
    while (at_ < s_.size()) {
      // Unsigned, since with a signed char the bytes from 0x80 up would be negative and count as
      // control characters.
      unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fail("a control character in a string");
      if (c == '\\') {
        ++at_;
        if (!Escape(out)) return false;
      } else if (c >= 0x80) {
        if (!RawUtf8(out)) return false;
      } else {
        *out += static_cast<char>(c);
        ++at_;
      }
    }
    return Fail("a string that is not closed");
  }

  // A reference, not a copy: the text has to outlive the reader.
  const std::string& s_;
  size_t at_ = 0;
  std::string error_;
};

// The whole document; false with *error saying what and where.
// Whether two values are the same document: kinds, texts, items and members
// in their order.
inline bool JsonSame(const JsonValue& a, const JsonValue& b) {
  // Comparing the sizes first lets the loops below index both values alike. Numbers compare by
  // their text, so 1 and 1.0 differ.
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.items.size() != b.items.size() ||
      a.members.size() != b.members.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!JsonSame(a.items[i], b.items[i])) return false;
  for (size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !JsonSame(a.members[i].second, b.members[i].second)) return false;
  return true;
}

inline bool JsonParse(const std::string& text, JsonValue* out, std::string* error) {
  return JsonReader(text).Read(out, error);
}

/*
 * Implements the JSON wire conventions on top of nlohmann's ordered JSON. Input is repaired to
 * valid UTF-8 before parsing. Output is dumped with invalid bytes replaced, then rewritten by
 * escapeOutput. The decodeJson overloads each convert one value and report a mismatch through
 * typeError. ObjectReader finds a record's members and feeds them to those overloads, keeping the
 * first error.
 */
#include "base/json.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/format.h"

namespace velmo {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 can only start overlong two-byte forms, so the range starts at 0xC2;
  // lead bytes from 0xF5 up would go past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, code points past U+10FFFF and UTF-16 surrogates;
  // e.g. ED A0 80 decodes to 0xD800 and gives 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

std::string escapeOutput(std::string s) {
  // "<", ">" and "&" never occur in JSON outside strings, so a plain replacement only touches
  // string contents. The same holds for U+2028/U+2029.
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the whole sequence is replaced and
      // the loop skips its two continuation bytes.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // One replacement per byte that does not start a valid sequence, so a truncated E2 80 at the
      // end yields two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string encodeJson(const Json& j) {
  // An indent of -1 gives the compact form; the replace handler writes U+FFFD for invalid UTF-8
  // instead of throwing.
  return escapeOutput(j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string encodeJsonIndent(const Json& j) {
  return escapeOutput(j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Result<Json> parseJson(std::string_view text) {
  std::string clean = sanitizeUtf8(text);
  Json j = Json::parse(clean, nullptr, false);
  if (j.is_discarded()) {
    // Parse again with exceptions only to get a useful description.
    try {
      Json ignored = Json::parse(clean);
      (void)ignored;
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      // Drops nlohmann's bracketed prefix, keeping the text after "] "; whitespace-only input then
      // gets the same message as empty input.
      auto pos = what.find("] ");
      if (pos != std::string::npos) what = what.substr(pos + 2);
      if (clean.find_first_not_of(" \t\r\n") == std::string::npos)
        what = "unexpected end of JSON input";
      return fail(what, ErrorKind::Decode);
    }
    return fail("invalid JSON", ErrorKind::Decode);
  }
  return j;
}

Json sortedObject(const Json& j) {
  if (j.is_array()) {
    Json a = Json::array();
    for (const auto& el : j) a.push_back(sortedObject(el));
    return a;
  }
  // Scalars come back unchanged; arrays are rebuilt so that objects nested inside them are sorted
  // too.
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json o = Json::object();
  for (const auto& k : keys) o[k] = sortedObject(j.at(k));
  return o;
}

Json adhocObject(std::initializer_list<std::pair<std::string, Json>> members) {
  std::vector<const std::pair<std::string, Json>*> list;
  for (const auto& m : members) list.push_back(&m);
  // Sorts pointers to the members by key so the ordered Json gets them in byte order; the values
  // themselves are copied without sorting.
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json o = Json::object();
  for (auto* m : list) o[m->first] = m->second;
  return o;
}

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error typeError(const Json& j, std::string_view where, std::string_view want) {
  std::string got = jsonTypeName(j);
  // Numbers carry their value, e.g. "cannot unmarshal number 3.5 into Settings.port of type int".
  if (j.is_number()) got = "number " + j.dump();
  return Error("cannot unmarshal " + got + " into " + std::string(where) + " of type " +
                   std::string(want),
               ErrorKind::Decode);
}

Result<> decodeJson(const Json& j, std::string& out, std::string_view where) {
  // Null is not an error and leaves out as it was.
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(typeError(j, where, "string"));
  out = j.get<std::string>();
  return {};
}

Result<> decodeJson(const Json& j, bool& out, std::string_view where) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return std::unexpected(typeError(j, where, "bool"));
  out = j.get<bool>();
  return {};
}

namespace {
template <class T>
Result<> decodeInt(const Json& j, T& out, std::string_view where, std::string_view name) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    // Unsigned values need only the upper bound, e.g. 4294967296 into uint32 fails.
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(typeError(j, where, name));
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    // Positive values are compared as unsigned so that uint32's maximum fits; -1 into uint32 fails
    // because its min() is 0.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected(typeError(j, where, name));
    out = static_cast<T>(v);
    return {};
  }
  return std::unexpected(typeError(j, where, name));
}
}  // namespace

Result<> decodeJson(const Json& j, int64_t& out, std::string_view where) {
  return decodeInt(j, out, where, "int64");
}
Result<> decodeJson(const Json& j, int32_t& out, std::string_view where) {
  return decodeInt(j, out, where, "int");
}
Result<> decodeJson(const Json& j, uint32_t& out, std::string_view where) {
  return decodeInt(j, out, where, "uint32");
}

Result<> decodeJson(const Json& j, double& out, std::string_view where) {
  if (j.is_null()) return {};
  if (!j.is_number()) return std::unexpected(typeError(j, where, "float64"));
  out = j.get<double>();
  return {};
}

Result<> decodeJson(const Json& j, Time& out, std::string_view where) {
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(typeError(j, where, "time"));
  auto t = Time::parse(j.get<std::string>());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

Result<> decodeJson(const Json& j, Json& out, std::string_view) {
  out = j;
  return {};
}

ObjectReader::ObjectReader(const Json& j, std::string_view record) : record_(record) {
  // With null, obj_ stays unset, so every get finds nothing and result() succeeds; any other
  // non-object stores an error that makes later gets do nothing.
  if (j.is_null()) return;
  if (!j.is_object()) {
    err_ = Error("cannot unmarshal " + jsonTypeName(j) + " into " + std::string(record),
                 ErrorKind::Decode);
    return;
  }
  obj_ = &j;
}

const Json* ObjectReader::find(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(std::string(key));
  if (it != obj_->end()) return &*it;
  // Falls back to a linear case-insensitive scan; when keys differ only in case, the first in
  // document order wins.
  for (auto i = obj_->begin(); i != obj_->end(); ++i)
    if (equalFold(i.key(), key)) return &i.value();
  return nullptr;
}

}  // namespace velmo

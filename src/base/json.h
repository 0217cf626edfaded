// JSON with the system's wire conventions, implemented once.
//
// Encoding: record members in declared order (records build an ordered `Json`), ad-hoc objects
// and maps with sorted keys (`sortedObject`), "<", ">" and "&" written as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD (never a throw), files indented by two
// spaces without a trailing line break.
// Decoding: members a record lacks are ignored, null leaves a field empty, member names match
// without regard to letter case (an exact match wins), and a value of the wrong JSON type is an
// error naming the record, the member and the expected type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace velmo {

using Json = nlohmann::ordered_json;

// Compact form, as sent on the wire and in bridge events.
std::string encodeJson(const Json& j);
// Two-space indented form of record files (no trailing line break).
std::string encodeJsonIndent(const Json& j);
// Parses `text` (invalid UTF-8 inside is replaced first). Errors have kind Decode.
Result<Json> parseJson(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view s);
// A copy of an object with its keys in sorted (byte) order, recursively for nested objects.
Json sortedObject(const Json& j);
// An ad-hoc result object: its own keys sorted, nested values (records) kept as they are.
Json adhocObject(std::initializer_list<std::pair<std::string, Json>> members);

// The JSON type name used in decode errors ("string", "number", "object", ...).
std::string jsonTypeName(const Json& j);

// ---- encoding helpers ----
inline Json toJson(const std::string& s) { return s; }
inline Json toJson(const Time& t) { return t.format(); }
template <class T>
Json listJson(const std::vector<T>& v);  // empty list -> null (an absent list)
template <class T>
Json arrayJson(const std::vector<T>& v);  // always an array

// ---- decoding ----
// Decodes `j` into `out`; `where` names the target for error texts ("Settings.tor").
Result<> decodeJson(const Json& j, std::string& out, std::string_view where);
Result<> decodeJson(const Json& j, bool& out, std::string_view where);
Result<> decodeJson(const Json& j, int64_t& out, std::string_view where);
Result<> decodeJson(const Json& j, int32_t& out, std::string_view where);
Result<> decodeJson(const Json& j, uint32_t& out, std::string_view where);
Result<> decodeJson(const Json& j, double& out, std::string_view where);
Result<> decodeJson(const Json& j, Time& out, std::string_view where);
Result<> decodeJson(const Json& j, Json& out, std::string_view where);

// Records provide `Result<> fromJson(const Json&, T&)` found by argument-dependent lookup.
template <class T>
  requires requires(const Json& j, T& t) {
    { fromJson(j, t) } -> std::same_as<Result<>>;
  }
Result<> decodeJson(const Json& j, T& out, std::string_view) {
  return fromJson(j, out);
}
template <class T>
Result<> decodeJson(const Json& j, std::vector<T>& out, std::string_view where);
template <class T>
Result<> decodeJson(const Json& j, std::optional<T>& out, std::string_view where);
template <class T>
Result<> decodeJson(const Json& j, std::map<std::string, T>& out, std::string_view where);

// Reads the members of one JSON object into a record. The first failure is kept; later reads do
// nothing. A null or absent member leaves its field untouched.
class ObjectReader {
 public:
  ObjectReader(const Json& j, std::string_view record);

  // The member named `key` (exact match first, then case-insensitive), or null when absent.
  const Json* find(std::string_view key) const;

  template <class T>
  ObjectReader& get(std::string_view key, T& out) {
    if (err_) return *this;
    const Json* v = find(key);
    if (!v || v->is_null()) return *this;
    auto r = decodeJson(*v, out, record_ + "." + std::string(key));
    if (!r) err_ = r.error();
    return *this;
  }
  Result<> result() const {
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  const Json* obj_ = nullptr;
  std::string record_;
  std::optional<Error> err_;
};

// Parses `text` and decodes it into `out`.
template <class T>
Result<> decodeText(std::string_view text, T& out, std::string_view what = "value") {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  return decodeJson(*j, out, what);
}

Error typeError(const Json& j, std::string_view where, std::string_view want);

// ---- template definitions ----
template <class T>
Json listJson(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return arrayJson(v);
}
template <class T>
Json arrayJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) {
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                  std::is_same_v<T, Json>)
      a.push_back(x);
    else
      a.push_back(toJson(x));
  }
  return a;
}

template <class T>
Result<> decodeJson(const Json& j, std::vector<T>& out, std::string_view where) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return std::unexpected(typeError(j, where, "array"));
  out.reserve(j.size());
  for (const auto& el : j) {
    T item{};
    if (!el.is_null()) {
      auto r = decodeJson(el, item, where);
      if (!r) return r;
    }
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
Result<> decodeJson(const Json& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  auto r = decodeJson(j, v, where);
  if (!r) return r;
  out = std::move(v);
  return {};
}

template <class T>
Result<> decodeJson(const Json& j, std::map<std::string, T>& out, std::string_view where) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_object()) return std::unexpected(typeError(j, where, "object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    if (!it.value().is_null()) {
      auto r = decodeJson(it.value(), v, where);
      if (!r) return r;
    }
    out[it.key()] = std::move(v);
  }
  return {};
}

}  // namespace velmo

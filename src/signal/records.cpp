/*
 * Converts pre-key, signed pre-key and session records between in-memory structs, the library's
 * protocol-buffer serialization and a JSON form. Encoding builds nested messages with pb::Writer,
 * one Writer per sub-message, and embeds each one as a length-delimited field. Decoding runs
 * eachField with a callback per message level: the callback checks the wire type of every known
 * field number, ignores unknown numbers, and stops at the first error. JSON reading chains calls
 * on a Fields object that keeps only the first failure, and nested structures are copied into
 * their parent only when their own read succeeds.
 */
#include "signal/records.h"

#include <functional>

#include "signal/protobuf.h"

namespace velmo::signal {

namespace {

// ---------------------------------------------------------------- protocol-buffer form
// Field numbers of the library's LocalStorageProtocol structures.
namespace f {
// SessionStructure
constexpr uint32_t kSessionVersion = 1, kLocalIdentityPublic = 2, kRemoteIdentityPublic = 3,
                   kRootKey = 4, kPreviousCounter = 5, kSenderChain = 6, kReceiverChains = 7,
                   kPendingKeyExchange = 8, kPendingPreKey = 9, kRemoteRegistrationID = 10,
                   kLocalRegistrationID = 11, kNeedsRefresh = 12, kAliceBaseKey = 13;
// Chain
constexpr uint32_t kRatchetKey = 1, kRatchetKeyPrivate = 2, kChainKey = 3, kMessageKeys = 4;
// ChainKey / MessageKey
constexpr uint32_t kIndex = 1, kKey = 2, kCipherKey = 2, kMacKey = 3, kIV = 4;
// PendingKeyExchange
constexpr uint32_t kSequence = 1, kLocalBaseKey = 2, kLocalBaseKeyPrivate = 3,
                   kLocalRatchetKey = 4, kLocalRatchetKeyPrivate = 5, kLocalIdentityKey = 7,
                   kLocalIdentityKeyPrivate = 8;
// PendingPreKey
constexpr uint32_t kPreKeyID = 1, kBaseKey = 2, kSignedPreKeyID = 3;
// RecordStructure
constexpr uint32_t kCurrentSession = 1, kPreviousSessions = 2;
// (Signed)PreKeyRecordStructure
constexpr uint32_t kID = 1, kPublicKey = 2, kPrivateKey = 3, kSignature = 4, kTimestamp = 5;
}  // namespace f

// The error names the record and the field number so that a type mismatch can be located, and it
// is marked as a Decode failure.
Error badField(std::string_view record, uint32_t field) {
  return Error("пошкоджений запис " + std::string(record) + ": поле " + std::to_string(field) +
                   " має невірний тип",
               ErrorKind::Decode);
}

// Walks the fields of one message; `on` sees each field and returns an error for a bad one.
Result<> eachField(const uint8_t* data, size_t n,
                   const std::function<Result<>(const pb::Field&)>& on) {
  // The loop ends cleanly only when the reader reports end of input. A reader error or the first
  // callback error ends it at once, so later fields are never visited.
  pb::Reader r(data, n);
  while (true) {
    auto fld = r.next();
    if (!fld) return std::unexpected(fld.error());
    if (!*fld) return {};
    if (auto res = on(**fld); !res) return res;
  }
}

// Known fields whose wire type differs from the expected one are treated as corruption rather than
// skipped.
Result<> wantLen(const pb::Field& fl, std::string_view record) {
  if (fl.type != pb::kLen) return fail(badField(record, fl.number));
  return {};
}
Result<> wantVarint(const pb::Field& fl, std::string_view record) {
  if (fl.type != pb::kVarint) return fail(badField(record, fl.number));
  return {};
}

// Optional keys are left out when absent, which reads back as an empty optional. The chain key
// becomes one nested message, and each message key becomes its own nested message repeated under
// kMessageKeys in vector order.
void writeChain(pb::Writer& w, const Chain& c) {
  w.optBytes(f::kRatchetKey, c.senderRatchetKeyPublic);
  w.optBytes(f::kRatchetKeyPrivate, c.senderRatchetKeyPrivate);
  if (c.chainKey) {
    pb::Writer k;
    k.varint(f::kIndex, c.chainKey->index);
    k.bytes(f::kKey, c.chainKey->key);
    w.message(f::kChainKey, k);
  }
  for (const auto& mk : c.messageKeys) {
    pb::Writer k;
    k.varint(f::kIndex, mk.index);
    k.bytes(f::kCipherKey, mk.cipherKey);
    k.bytes(f::kMacKey, mk.macKey);
    k.bytes(f::kIV, mk.iv);
    w.message(f::kMessageKeys, k);
  }
}

// Version, previous counter, both registration IDs and needsRefresh are always written, even when
// zero, and needsRefresh goes out as 0 or 1. Optional byte fields and sub-messages appear only
// when present. senderBaseKey is stored under kAliceBaseKey.
Bytes stateBytes(const SessionState& s) {
  pb::Writer w;
  w.varint(f::kSessionVersion, s.sessionVersion);
  w.optBytes(f::kLocalIdentityPublic, s.localIdentityPublic);
  w.optBytes(f::kRemoteIdentityPublic, s.remoteIdentityPublic);
  w.optBytes(f::kRootKey, s.rootKey);
  w.varint(f::kPreviousCounter, s.previousCounter);
  if (s.senderChain) {
    pb::Writer c;
    writeChain(c, *s.senderChain);
    w.message(f::kSenderChain, c);
  }
  for (const auto& rc : s.receiverChains) {
    pb::Writer c;
    writeChain(c, rc);
    w.message(f::kReceiverChains, c);
  }
  if (s.pendingKeyExchange) {
    const auto& x = *s.pendingKeyExchange;
    pb::Writer p;
    p.varint(f::kSequence, x.sequence);
    p.optBytes(f::kLocalBaseKey, x.localBaseKeyPublic);
    p.optBytes(f::kLocalBaseKeyPrivate, x.localBaseKeyPrivate);
    p.optBytes(f::kLocalRatchetKey, x.localRatchetKeyPublic);
    p.optBytes(f::kLocalRatchetKeyPrivate, x.localRatchetKeyPrivate);
    p.optBytes(f::kLocalIdentityKey, x.localIdentityKeyPublic);
    p.optBytes(f::kLocalIdentityKeyPrivate, x.localIdentityKeyPrivate);
    w.message(f::kPendingKeyExchange, p);
  }
  if (s.pendingPreKey) {
    const auto& pp = *s.pendingPreKey;
    pb::Writer p;
    // preKeyID is written only when set, so a missing field 1 reads back as an empty optional
    // rather than as zero.
    if (pp.preKeyID) p.varint(f::kPreKeyID, *pp.preKeyID);
    p.optBytes(f::kBaseKey, pp.baseKey);
    // int32 on the wire: sign-extended like any negative int32.
    p.varint(f::kSignedPreKeyID,
             static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(pp.signedPreKeyID))));
    w.message(f::kPendingPreKey, p);
  }
  w.varint(f::kRemoteRegistrationID, s.remoteRegistrationID);
  w.varint(f::kLocalRegistrationID, s.localRegistrationID);
  w.varint(f::kNeedsRefresh, s.needsRefresh ? 1 : 0);
  w.optBytes(f::kAliceBaseKey, s.senderBaseKey);
  return w.take();
}

// Each kMessageKeys field appends one MessageKey in wire order. A repeated kChainKey field
// replaces the earlier one. Indexes are truncated to 32 bits, so 0x100000001 on the wire reads
// back as 1.
Result<Chain> readChain(const pb::Field& outer) {
  Chain c;
  auto r = eachField(outer.data, outer.size, [&](const pb::Field& fl) -> Result<> {
    switch (fl.number) {
      case f::kRatchetKey:
        if (auto e = wantLen(fl, "Chain"); !e) return e;
        c.senderRatchetKeyPublic = fl.bytes();
        break;
      case f::kRatchetKeyPrivate:
        if (auto e = wantLen(fl, "Chain"); !e) return e;
        c.senderRatchetKeyPrivate = fl.bytes();
        break;
      case f::kChainKey: {
        if (auto e = wantLen(fl, "Chain"); !e) return e;
        ChainKey k;
        // ChainKey and MessageKey both use number 2 for a length-delimited key (kKey and
        // kCipherKey), so each message level needs its own switch.
        auto rk = eachField(fl.data, fl.size, [&](const pb::Field& kf) -> Result<> {
          if (kf.number == f::kIndex) {
            if (auto e = wantVarint(kf, "ChainKey"); !e) return e;
            k.index = static_cast<uint32_t>(kf.value);
          } else if (kf.number == f::kKey) {
            if (auto e = wantLen(kf, "ChainKey"); !e) return e;
            k.key = kf.bytes();
          }
          return {};
        });
        if (!rk) return rk;
        c.chainKey = std::move(k);
        break;
      }
      case f::kMessageKeys: {
        if (auto e = wantLen(fl, "Chain"); !e) return e;
        MessageKey mk;
        auto rm = eachField(fl.data, fl.size, [&](const pb::Field& kf) -> Result<> {
          switch (kf.number) {
            case f::kIndex:
              if (auto e = wantVarint(kf, "MessageKey"); !e) return e;
              mk.index = static_cast<uint32_t>(kf.value);
              break;
            case f::kCipherKey:
              if (auto e = wantLen(kf, "MessageKey"); !e) return e;
              mk.cipherKey = kf.bytes();
              break;
            case f::kMacKey:
              if (auto e = wantLen(kf, "MessageKey"); !e) return e;
              mk.macKey = kf.bytes();
              break;
            case f::kIV:
              if (auto e = wantLen(kf, "MessageKey"); !e) return e;
              mk.iv = kf.bytes();
              break;
          }
          return {};
        });
        if (!rm) return rm;
        c.messageKeys.push_back(std::move(mk));
        break;
      }
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

// For scalar and byte fields, the last occurrence wins. Fields that never appear keep
// SessionState's defaults.
Result<SessionState> readState(const uint8_t* data, size_t n) {
  SessionState s;
  auto r = eachField(data, n, [&](const pb::Field& fl) -> Result<> {
    // Both helpers capture the current `fl`, so each one checks and reads the field that is being
    // dispatched.
    auto u32 = [&](uint32_t& out) -> Result<> {
      if (auto e = wantVarint(fl, "SessionState"); !e) return e;
      out = static_cast<uint32_t>(fl.value);
      return {};
    };
    auto bytes = [&](OptBytes& out) -> Result<> {
      if (auto e = wantLen(fl, "SessionState"); !e) return e;
      out = fl.bytes();
      return {};
    };
    switch (fl.number) {
      case f::kSessionVersion: return u32(s.sessionVersion);
      case f::kLocalIdentityPublic: return bytes(s.localIdentityPublic);
      case f::kRemoteIdentityPublic: return bytes(s.remoteIdentityPublic);
      case f::kRootKey: return bytes(s.rootKey);
      case f::kPreviousCounter: return u32(s.previousCounter);
      case f::kRemoteRegistrationID: return u32(s.remoteRegistrationID);
      case f::kLocalRegistrationID: return u32(s.localRegistrationID);
      case f::kAliceBaseKey: return bytes(s.senderBaseKey);
      case f::kNeedsRefresh: {
        uint32_t v = 0;
        if (auto e = u32(v); !e) return e;
        s.needsRefresh = v != 0;
        return {};
      }
      case f::kSenderChain:
      // Sender and receiver chains share one parser. A repeated sender chain replaces the earlier
      // one, while receiver chains accumulate in wire order.
      case f::kReceiverChains: {
        if (auto e = wantLen(fl, "SessionState"); !e) return e;
        auto c = readChain(fl);
        if (!c) return std::unexpected(c.error());
        if (fl.number == f::kSenderChain) s.senderChain = std::move(*c);
        else s.receiverChains.push_back(std::move(*c));
        return {};
      }
      case f::kPendingKeyExchange: {
        if (auto e = wantLen(fl, "SessionState"); !e) return e;
        PendingKeyExchange x;
        auto rx = eachField(fl.data, fl.size, [&](const pb::Field& pf) -> Result<> {
          if (pf.number == f::kSequence) {
            if (auto e = wantVarint(pf, "PendingKeyExchange"); !e) return e;
            x.sequence = static_cast<uint32_t>(pf.value);
            return {};
          }
          // The field number is mapped to a destination before the wire type is checked, so
          // unknown numbers (field 6, for example) are skipped without regard to their type.
          OptBytes* dst = nullptr;
          switch (pf.number) {
            case f::kLocalBaseKey: dst = &x.localBaseKeyPublic; break;
            case f::kLocalBaseKeyPrivate: dst = &x.localBaseKeyPrivate; break;
            case f::kLocalRatchetKey: dst = &x.localRatchetKeyPublic; break;
            case f::kLocalRatchetKeyPrivate: dst = &x.localRatchetKeyPrivate; break;
            case f::kLocalIdentityKey: dst = &x.localIdentityKeyPublic; break;
            case f::kLocalIdentityKeyPrivate: dst = &x.localIdentityKeyPrivate; break;
            default: return {};
          }
          if (auto e = wantLen(pf, "PendingKeyExchange"); !e) return e;
          *dst = pf.bytes();
          return {};
        });
        if (!rx) return rx;
        s.pendingKeyExchange = std::move(x);
        return {};
      }
      case f::kPendingPreKey: {
        if (auto e = wantLen(fl, "SessionState"); !e) return e;
        PendingPreKey p;
        auto rp = eachField(fl.data, fl.size, [&](const pb::Field& pf) -> Result<> {
          switch (pf.number) {
            case f::kPreKeyID:
              if (auto e = wantVarint(pf, "PendingPreKey"); !e) return e;
              p.preKeyID = static_cast<uint32_t>(pf.value);
              break;
            case f::kSignedPreKeyID:
              if (auto e = wantVarint(pf, "PendingPreKey"); !e) return e;
              // A negative int32 arrives as a ten-byte varint. For -1, value is
              // 0xFFFFFFFFFFFFFFFF; the int32 cast gives -1 and the uint32 cast gives 0xFFFFFFFF,
              // which matches what stateBytes wrote.
              p.signedPreKeyID = static_cast<uint32_t>(static_cast<int32_t>(pf.value));
              break;
            case f::kBaseKey:
              if (auto e = wantLen(pf, "PendingPreKey"); !e) return e;
              p.baseKey = pf.bytes();
              break;
          }
          return {};
        });
        if (!rp) return rp;
        s.pendingPreKey = std::move(p);
        return {};
      }
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

// ---------------------------------------------------------------- JSON form

Json b64(const Bytes& b) { return base64Encode(b); }
// An absent optional becomes JSON null, while the Bytes overload above always produces a string.
Json b64(const OptBytes& b) { return b ? Json(base64Encode(*b)) : Json(nullptr); }

// Reads one JSON object member by member (names matched without regard to case); the first
// failure is kept.
class Fields {
 public:
  // A failure from ObjectReader is recorded at once. Every later accessor then finds no member, so
  // the chained calls become no-ops and result() reports that first error.
  Fields(const Json& j, std::string_view record) : r_(j, record), record_(record) {
    if (auto res = r_.result(); !res) err_ = res.error();
  }

  Fields& u32(std::string_view key, uint32_t& out) { return scalar(key, out); }
  Fields& i64(std::string_view key, int64_t& out) { return scalar(key, out); }
  Fields& flag(std::string_view key, bool& out) { return scalar(key, out); }

  // A missing or null member leaves `out` unchanged. A non-string member, or text that fails
  // base64 decoding, records an error and also leaves `out` unchanged.
  Fields& bytes(std::string_view key, OptBytes& out) {
    const Json* v = member(key);
    if (!v) return *this;
    if (!v->is_string()) return fail(typeError(*v, where(key), "base64 text"));
    auto b = base64Decode(v->get<std::string>());
    if (!b) return fail(b.error());
    out = std::move(*b);
    return *this;
  }
  // The value goes through an optional, so a plain Bytes target is overwritten only when a value
  // was actually decoded.
  Fields& bytes(std::string_view key, Bytes& out) {
    OptBytes o;
    bytes(key, o);
    if (o) out = std::move(*o);
    return *this;
  }
  // A nested object (null or absent leaves `present` false).
  Fields& object(std::string_view key, const std::function<Result<>(const Json&)>& read) {
    // `read` is called for any non-null value, whatever its JSON type, so it must check the type
    // itself. Its error is kept as this object's error.
    const Json* v = member(key);
    if (!v) return *this;
    if (auto r = read(*v); !r) err_ = r.error();
    return *this;
  }
  // Reading stops at the first element that fails. Elements that readOne already appended to the
  // caller's containers stay there.
  Fields& array(std::string_view key, const std::function<Result<>(const Json&)>& readOne) {
    const Json* v = member(key);
    if (!v) return *this;
    if (!v->is_array()) return fail(typeError(*v, where(key), "array"));
    for (const auto& el : *v) {
      if (auto r = readOne(el); !r) return fail(r.error());
    }
    return *this;
  }

  Result<> result() const {
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  // Once an error is recorded, every member reads as absent. A JSON null is treated the same as a
  // missing key.
  const Json* member(std::string_view key) const {
    if (err_) return nullptr;
    const Json* v = r_.find(key);
    if (!v || v->is_null()) return nullptr;
    return v;
  }
  // Produces a path such as "Chain.ChainKey" for type errors.
  std::string where(std::string_view key) const { return record_ + "." + std::string(key); }
  template <class T>
  Fields& scalar(std::string_view key, T& out) {
    const Json* v = member(key);
    if (!v) return *this;
    if (auto r = decodeJson(*v, out, where(key)); !r) err_ = r.error();
    return *this;
  }
  Fields& fail(Error e) {
    err_ = std::move(e);
    return *this;
  }

  ObjectReader r_;
  std::string record_;
  std::optional<Error> err_;
};

// Absent keys and an absent chain key are written as null rather than left out. MessageKeys is
// always an array, empty when there are no keys.
Json chainJson(const Chain& c) {
  Json j;
  j["SenderRatchetKeyPublic"] = b64(c.senderRatchetKeyPublic);
  j["SenderRatchetKeyPrivate"] = b64(c.senderRatchetKeyPrivate);
  if (c.chainKey) {
    Json k;
    k["Key"] = b64(c.chainKey->key);
    k["Index"] = c.chainKey->index;
    j["ChainKey"] = std::move(k);
  } else {
    j["ChainKey"] = nullptr;
  }
  Json keys = Json::array();
  for (const auto& mk : c.messageKeys) {
    Json k;
    k["CipherKey"] = b64(mk.cipherKey);
    k["MacKey"] = b64(mk.macKey);
    k["IV"] = b64(mk.iv);
    k["Index"] = mk.index;
    keys.push_back(std::move(k));
  }
  j["MessageKeys"] = std::move(keys);
  return j;
}

// Every member is written, using null for absent optionals and sub-objects. A present preKeyID is
// wrapped as {"Value": n, "IsEmpty": false}, which stateFromJson unwraps.
Json stateJson(const SessionState& s) {
  Json j;
  j["LocalIdentityPublic"] = b64(s.localIdentityPublic);
  j["LocalRegistrationID"] = s.localRegistrationID;
  j["NeedsRefresh"] = s.needsRefresh;
  if (s.pendingKeyExchange) {
    const auto& x = *s.pendingKeyExchange;
    Json p;
    p["Sequence"] = x.sequence;
    p["LocalBaseKeyPublic"] = b64(x.localBaseKeyPublic);
    p["LocalBaseKeyPrivate"] = b64(x.localBaseKeyPrivate);
    p["LocalRatchetKeyPublic"] = b64(x.localRatchetKeyPublic);
    p["LocalRatchetKeyPrivate"] = b64(x.localRatchetKeyPrivate);
    p["LocalIdentityKeyPublic"] = b64(x.localIdentityKeyPublic);
    p["LocalIdentityKeyPrivate"] = b64(x.localIdentityKeyPrivate);
    j["PendingKeyExchange"] = std::move(p);
  } else {
    j["PendingKeyExchange"] = nullptr;
  }
  if (s.pendingPreKey) {
    Json p;
    if (s.pendingPreKey->preKeyID) {
      Json id;
      id["Value"] = *s.pendingPreKey->preKeyID;
      id["IsEmpty"] = false;
      p["PreKeyID"] = std::move(id);
    } else {
      p["PreKeyID"] = nullptr;
    }
    p["SignedPreKeyID"] = s.pendingPreKey->signedPreKeyID;
    p["BaseKey"] = b64(s.pendingPreKey->baseKey);
    j["PendingPreKey"] = std::move(p);
  } else {
    j["PendingPreKey"] = nullptr;
  }
  j["PreviousCounter"] = s.previousCounter;
  Json chains = Json::array();
  for (const auto& c : s.receiverChains) chains.push_back(chainJson(c));
  j["ReceiverChains"] = std::move(chains);
  j["RemoteIdentityPublic"] = b64(s.remoteIdentityPublic);
  j["RemoteRegistrationID"] = s.remoteRegistrationID;
  j["RootKey"] = b64(s.rootKey);
  j["SenderBaseKey"] = b64(s.senderBaseKey);
  j["SenderChain"] = s.senderChain ? chainJson(*s.senderChain) : Json(nullptr);
  j["SessionVersion"] = s.sessionVersion;
  return j;
}

// The chain key is set only when its own Fields read succeeds. On a later failure, `c` can still
// hold fields and message keys read before it.
Result<> chainFromJson(const Json& j, Chain& c) {
  return Fields(j, "Chain")
      .bytes("SenderRatchetKeyPublic", c.senderRatchetKeyPublic)
      .bytes("SenderRatchetKeyPrivate", c.senderRatchetKeyPrivate)
      .object("ChainKey",
              [&](const Json& k) -> Result<> {
                ChainKey ck;
                // Key is read into a plain Bytes, so an absent Key leaves ck.key empty instead of
                // failing.
                auto r = Fields(k, "ChainKey").bytes("Key", ck.key).u32("Index", ck.index).result();
                if (r) c.chainKey = std::move(ck);
                return r;
              })
      .array("MessageKeys",
             [&](const Json& k) -> Result<> {
               MessageKey mk;
               auto r = Fields(k, "MessageKey")
                            .bytes("CipherKey", mk.cipherKey)
                            .bytes("MacKey", mk.macKey)
                            .bytes("IV", mk.iv)
                            .u32("Index", mk.index)
                            .result();
               if (r) c.messageKeys.push_back(std::move(mk));
               return r;
             })
      .result();
}

// On failure, `s` can already hold members read before the failing one. The callers below build
// into a temporary SessionState and move it into place only on success.
Result<> stateFromJson(const Json& j, SessionState& s) {
  return Fields(j, "SessionState")
      .bytes("LocalIdentityPublic", s.localIdentityPublic)
      .u32("LocalRegistrationID", s.localRegistrationID)
      .flag("NeedsRefresh", s.needsRefresh)
      .object("PendingKeyExchange",
              [&](const Json& p) -> Result<> {
                PendingKeyExchange x;
                auto r = Fields(p, "PendingKeyExchange")
                             .u32("Sequence", x.sequence)
                             .bytes("LocalBaseKeyPublic", x.localBaseKeyPublic)
                             .bytes("LocalBaseKeyPrivate", x.localBaseKeyPrivate)
                             .bytes("LocalRatchetKeyPublic", x.localRatchetKeyPublic)
                             .bytes("LocalRatchetKeyPrivate", x.localRatchetKeyPrivate)
                             .bytes("LocalIdentityKeyPublic", x.localIdentityKeyPublic)
                             .bytes("LocalIdentityKeyPrivate", x.localIdentityKeyPrivate)
                             .result();
                if (r) s.pendingKeyExchange = std::move(x);
                return r;
              })
      .object("PendingPreKey",
              [&](const Json& p) -> Result<> {
                PendingPreKey pp;
                auto r = Fields(p, "PendingPreKey")
                             .object("PreKeyID",
                                     [&](const Json& id) -> Result<> {
                                       uint32_t value = 0;
                                       bool empty = false;
                                       auto ri = Fields(id, "PreKeyID")
                                                     .u32("Value", value)
                                                     .flag("IsEmpty", empty)
                                                     .result();
                                       // IsEmpty true discards Value, so {"Value": 5, "IsEmpty":
                                       // true} leaves preKeyID empty. A wrapper with IsEmpty
                                       // missing and Value missing yields preKeyID 0.
                                       if (ri && !empty) pp.preKeyID = value;
                                       return ri;
                                     })
                             .u32("SignedPreKeyID", pp.signedPreKeyID)
                             .bytes("BaseKey", pp.baseKey)
                             .result();
                if (r) s.pendingPreKey = std::move(pp);
                return r;
              })
      .u32("PreviousCounter", s.previousCounter)
      .array("ReceiverChains",
             [&](const Json& c) -> Result<> {
               Chain ch;
               auto r = chainFromJson(c, ch);
               if (r) s.receiverChains.push_back(std::move(ch));
               return r;
             })
      .bytes("RemoteIdentityPublic", s.remoteIdentityPublic)
      .u32("RemoteRegistrationID", s.remoteRegistrationID)
      .bytes("RootKey", s.rootKey)
      .bytes("SenderBaseKey", s.senderBaseKey)
      .object("SenderChain",
              [&](const Json& c) -> Result<> {
                Chain ch;
                auto r = chainFromJson(c, ch);
                if (r) s.senderChain = std::move(ch);
                return r;
              })
      .u32("SessionVersion", s.sessionVersion)
      .result();
}

}  // namespace

// ---------------------------------------------------------------- library form

Bytes toLibrary(const PreKeyRecord& r) {
  // Each field is written unconditionally, so empty keys still appear as zero-length fields.
  pb::Writer w;
  w.varint(f::kID, r.id);
  w.bytes(f::kPublicKey, r.publicKey);
  w.bytes(f::kPrivateKey, r.privateKey);
  return w.take();
}

Bytes toLibrary(const SignedPreKeyRecord& r) {
  pb::Writer w;
  w.varint(f::kID, r.id);
  w.bytes(f::kPublicKey, r.publicKey);
  w.bytes(f::kPrivateKey, r.privateKey);
  w.bytes(f::kSignature, r.signature);
  // The signed timestamp is stored bit for bit in fixed64, and signedPreKeyFromLibrary casts it
  // back, so -1 round-trips through 0xFFFFFFFFFFFFFFFF.
  w.fixed64(f::kTimestamp, static_cast<uint64_t>(r.timestamp));
  return w.take();
}

// The current state goes under field 1 only when present. Each previous state is a separate field
// 2, in vector order.
Bytes toLibrary(const SessionRecord& r) {
  pb::Writer w;
  if (r.state) w.bytes(f::kCurrentSession, stateBytes(*r.state));
  for (const auto& s : r.previousStates) w.bytes(f::kPreviousSessions, stateBytes(s));
  return w.take();
}

// Missing fields keep PreKeyRecord's defaults. Numbers other than 1 to 3 are skipped without a
// type check.
Result<PreKeyRecord> preKeyFromLibrary(const Bytes& b) {
  PreKeyRecord r;
  auto res = eachField(b.data(), b.size(), [&](const pb::Field& fl) -> Result<> {
    switch (fl.number) {
      case f::kID:
        if (auto e = wantVarint(fl, "PreKey"); !e) return e;
        r.id = static_cast<uint32_t>(fl.value);
        break;
      case f::kPublicKey:
        if (auto e = wantLen(fl, "PreKey"); !e) return e;
        r.publicKey = fl.bytes();
        break;
      case f::kPrivateKey:
        if (auto e = wantLen(fl, "PreKey"); !e) return e;
        r.privateKey = fl.bytes();
        break;
    }
    return {};
  });
  if (!res) return std::unexpected(res.error());
  return r;
}

Result<SignedPreKeyRecord> signedPreKeyFromLibrary(const Bytes& b) {
  SignedPreKeyRecord r;
  auto res = eachField(b.data(), b.size(), [&](const pb::Field& fl) -> Result<> {
    switch (fl.number) {
      case f::kID:
        if (auto e = wantVarint(fl, "SignedPreKey"); !e) return e;
        r.id = static_cast<uint32_t>(fl.value);
        break;
      case f::kPublicKey:
      case f::kPrivateKey:
      case f::kSignature: {
        if (auto e = wantLen(fl, "SignedPreKey"); !e) return e;
        // All three byte fields share one wire-type check, and the field number selects which
        // member receives the bytes.
        Bytes& dst = fl.number == f::kPublicKey    ? r.publicKey
                     : fl.number == f::kPrivateKey ? r.privateKey
                                                   : r.signature;
        dst = fl.bytes();
        break;
      }
      case f::kTimestamp:
        // The timestamp is accepted only as fixed64. A varint-encoded field 5 is reported as a bad
        // field.
        if (fl.type != pb::kFixed64) return fail(badField("SignedPreKey", fl.number));
        r.timestamp = static_cast<int64_t>(fl.value);
        break;
    }
    return {};
  });
  if (!res) return std::unexpected(res.error());
  return r;
}

// Non-session field numbers are ignored before any type check. A repeated current session replaces
// the earlier one, and previous sessions accumulate in wire order.
Result<SessionRecord> sessionFromLibrary(const Bytes& b) {
  SessionRecord r;
  auto res = eachField(b.data(), b.size(), [&](const pb::Field& fl) -> Result<> {
    // Field numbers other than the current and previous sessions are skipped here, before their
    // wire type is checked.
    if (fl.number != f::kCurrentSession && fl.number != f::kPreviousSessions) return {};
    if (auto e = wantLen(fl, "Session"); !e) return e;
    auto s = readState(fl.data, fl.size);
    if (!s) return std::unexpected(s.error());
    if (fl.number == f::kCurrentSession) r.state = std::move(*s);
    else r.previousStates.push_back(std::move(*s));
    return {};
  });
  if (!res) return std::unexpected(res.error());
  return r;
}

// ---------------------------------------------------------------- JSON form

Json toJson(const PreKeyRecord& r) {
  Json j;
  j["ID"] = r.id;
  j["PublicKey"] = b64(r.publicKey);
  j["PrivateKey"] = b64(r.privateKey);
  return j;
}

Json toJson(const SignedPreKeyRecord& r) {
  Json j;
  j["ID"] = r.id;
  j["PublicKey"] = b64(r.publicKey);
  j["PrivateKey"] = b64(r.privateKey);
  j["Signature"] = b64(r.signature);
  j["Timestamp"] = r.timestamp;
  return j;
}

// With no current state, SessionState is written as null. PreviousStates is always an array.
Json toJson(const SessionRecord& r) {
  Json j;
  j["SessionState"] = r.state ? stateJson(*r.state) : Json(nullptr);
  Json prev = Json::array();
  for (const auto& s : r.previousStates) prev.push_back(stateJson(s));
  j["PreviousStates"] = std::move(prev);
  return j;
}

// Members that are missing or null leave the matching fields of `r` as the caller set them.
Result<> fromJson(const Json& j, PreKeyRecord& r) {
  return Fields(j, "PreKeyRecord")
      .u32("ID", r.id)
      .bytes("PublicKey", r.publicKey)
      .bytes("PrivateKey", r.privateKey)
      .result();
}

Result<> fromJson(const Json& j, SignedPreKeyRecord& r) {
  return Fields(j, "SignedPreKeyRecord")
      .u32("ID", r.id)
      .bytes("PublicKey", r.publicKey)
      .bytes("PrivateKey", r.privateKey)
      .bytes("Signature", r.signature)
      .i64("Timestamp", r.timestamp)
      .result();
}

// r.state is replaced only on a successful read. If a later previous state fails, the states
// before it stay appended to r.previousStates.
Result<> fromJson(const Json& j, SessionRecord& r) {
  return Fields(j, "SessionRecord")
      .object("SessionState",
              [&](const Json& s) -> Result<> {
                SessionState st;
                auto res = stateFromJson(s, st);
                if (res) r.state = std::move(st);
                return res;
              })
      .array("PreviousStates",
             [&](const Json& s) -> Result<> {
               SessionState st;
               auto res = stateFromJson(s, st);
               if (res) r.previousStates.push_back(std::move(st));
               return res;
             })
      .result();
}

}  // namespace velmo::signal

// Test fixtures: engines in a temporary directory, and a stand-in for the server's key directory
// that hands out each one-time pre-key once, as the real server does.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/seal.h"
#include "signal/engine.h"

namespace velmo::signal::testing {

struct Bundle {
  std::string userID, deviceID;
  uint32_t registrationID = 0;
  std::optional<uint32_t> preKeyID;
  std::string preKeyPublic;
  uint32_t signedPreKeyID = 0;
  std::string signedPreKeyPublic, signature, identityKey;
};

struct Peer {
  std::string user, device, path;
  std::unique_ptr<Engine> engine;

  Engine* operator->() const { return engine.get(); }
  // Drops the engine and opens it again from its keys file, as after a restart.
  void reload() {
    engine.reset();
    auto e = NewEngine(path);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine = std::move(*e);
  }
};

// Hands out bundles like the server's user-keys endpoint: every one-time pre-key at most once,
// none when the device has run out.
class KeyDirectory {
 public:
  Bundle bundleOf(const Peer& p, bool withOneTime = true) {
    PublicKeySet keys = p->PublicKeys();
    Bundle b;
    b.userID = p.user;
    b.deviceID = p.device;
    b.registrationID = keys.RegistrationID;
    b.signedPreKeyID = keys.SignedPreKeyID;
    b.signedPreKeyPublic = keys.SignedPreKeyPublic;
    b.signature = keys.SignedPreKeySignature;
    b.identityKey = keys.IdentityKey;
    if (withOneTime) {
      std::optional<OneTimePreKey> best;
      for (const auto& k : keys.PreKeys) {
        if (handedOut_[p.device].count(k.KeyID)) continue;
        if (!best || k.KeyID < best->KeyID) best = k;
      }
      if (best) {
        handedOut_[p.device].insert(best->KeyID);
        b.preKeyID = best->KeyID;
        b.preKeyPublic = best->PublicKey;
      }
    }
    return b;
  }

 private:
  std::map<std::string, std::set<uint32_t>> handedOut_;
};

inline Result<> process(Engine& e, const Bundle& b) {
  return e.ProcessBundle(b.userID, b.deviceID, b.registrationID, b.preKeyID, b.preKeyPublic,
                         b.signedPreKeyID, b.signedPreKeyPublic, b.signature, b.identityKey);
}

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-signal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setSealOptions({KeyStore::File, dir_ + "/datakey"});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string pathFor(const std::string& name) const { return dir_ + "/keys/" + name + ".json"; }

  Peer newPeer(const std::string& name) {
    Peer p{name + "-user", name + "-device", pathFor(name), nullptr};
    auto e = NewEngine(p.path);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    if (e) p.engine = std::move(*e);
    return p;
  }

  static Json readJson(const std::string& path) {
    auto text = readFile(path);
    EXPECT_TRUE(text.has_value());
    if (!text) return Json();
    auto j = parseJson(*text);
    EXPECT_TRUE(j.has_value());
    return j ? *j : Json();
  }
  static std::string readText(const std::string& path) {
    auto text = readFile(path);
    return text ? *text : std::string();
  }

  // `from` sends `text` to `to`; returns the envelope's type after checking it decrypts.
  static std::string deliver(Peer& from, Peer& to, const std::string& text) {
    auto enc = from->Encrypt(to.user, to.device, text);
    EXPECT_TRUE(enc.has_value()) << enc.error().message();
    if (!enc) return "";
    auto dec = to->Decrypt(from.user, from.device, enc->Ciphertext, enc->Type);
    EXPECT_TRUE(dec.has_value()) << dec.error().message();
    if (dec) {
      EXPECT_EQ(*dec, text);
    }
    return enc->Type;
  }

  std::string dir_;
  KeyDirectory server_;
};

}  // namespace velmo::signal::testing

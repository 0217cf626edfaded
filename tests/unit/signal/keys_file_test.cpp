// The keys file: creation, reading back, damage, sealing and permissions.
#include <sys/stat.h>

#include <fstream>

#include "base/base64.h"
#include "peers.h"
#include "signal/records.h"

namespace velmo::signal::testing {
namespace {

using signal_KeysFile = SignalTest;

// Returns only the permission bits of path, failing the test when stat fails.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Truncates and writes in binary mode so the test controls every byte of the file.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST_F(signal_KeysFile, MissingFileCreatesFreshKeysOwnerOnly) {
  // newPeer on a path with no file creates a fresh keys file there.
  Peer p = newPeer("alice");
  ASSERT_TRUE(p.engine);
  Json j = readJson(p.path);
  EXPECT_EQ(j["version"], 1);
  uint32_t reg = j["registration_id"].get<uint32_t>();
  EXPECT_GE(reg, 1u);
  // The registration id falls within 1 to 16380.
  EXPECT_LE(reg, 16380u);
  // 100 pre-keys were made with ids 1 to 100, so the next id to hand out is 101.
  EXPECT_EQ(j["next_prekey_id"], 101);
  ASSERT_TRUE(j["prekeys"].is_array());
  EXPECT_EQ(j["prekeys"].size(), 100u);
  EXPECT_TRUE(j["sessions"].is_object() && j["sessions"].empty());
  EXPECT_TRUE(j["identities"].is_object() && j["identities"].empty());

  // Members in the file's order.
  std::vector<std::string> keys;
  // The key list checks the writer's member order exactly, not a sorted order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "registration_id", "identity_public",
                                            "identity_private", "signed_prekey", "next_prekey_id",
                                            "prekeys", "sessions", "identities"}));

  PublicKeySet pub = p->PublicKeys();
  EXPECT_EQ(pub.RegistrationID, reg);
  // The first signed pre-key has id 1.
  EXPECT_EQ(pub.SignedPreKeyID, 1u);
  EXPECT_EQ(j["identity_public"], pub.IdentityKey);
  auto id = decodePoint(pub.IdentityKey);
  ASSERT_TRUE(id.has_value());
  // The signature decodes to 64 bytes.
  EXPECT_EQ(base64Decode(pub.SignedPreKeySignature)->size(), 64u);
  std::set<uint32_t> ids;
  for (const auto& k : pub.PreKeys) {
    ids.insert(k.KeyID);
    EXPECT_TRUE(decodePoint(k.PublicKey).has_value());
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 100u);

  // The file is 0600 and its keys directory 0700, and the .tmp file used to write it is gone
  // afterwards.
  EXPECT_EQ(modeOf(p.path), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/keys"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(p.path + ".tmp"));
  // Two-space indentation, no line feed after the closing brace.
  std::string text = readText(p.path);
  // The text opens with a brace, a line feed and two spaces, and ends on the brace with no
  // newline.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '}');
}

TEST_F(signal_KeysFile, ReloadGivesTheSameKeys) {
  Peer p = newPeer("alice");
  PublicKeySet before = p->PublicKeys();
  // The file text is kept to check that reopening does not rewrite it.
  std::string fileBefore = readText(p.path);
  p.reload();
  PublicKeySet after = p->PublicKeys();
  EXPECT_EQ(after.RegistrationID, before.RegistrationID);
  EXPECT_EQ(after.IdentityKey, before.IdentityKey);
  EXPECT_EQ(after.SignedPreKeyID, before.SignedPreKeyID);
  EXPECT_EQ(after.SignedPreKeyPublic, before.SignedPreKeyPublic);
  EXPECT_EQ(after.SignedPreKeySignature, before.SignedPreKeySignature);
  ASSERT_EQ(after.PreKeys.size(), before.PreKeys.size());
  for (size_t i = 0; i < after.PreKeys.size(); ++i) {
    EXPECT_EQ(after.PreKeys[i].KeyID, before.PreKeys[i].KeyID);
    EXPECT_EQ(after.PreKeys[i].PublicKey, before.PreKeys[i].PublicKey);
  }
  // Opening does not write.
  EXPECT_EQ(readText(p.path), fileBefore);
}

TEST_F(signal_KeysFile, GenerateMorePreKeysContinuesTheIds) {
  Peer p = newPeer("alice");
  // Thirty more pre-keys continue from next_prekey_id, so they get ids 101 to 130 and the file
  // then holds 130.
  auto more = p->GenerateMorePreKeys(30);
  ASSERT_TRUE(more.has_value()) << more.error().message();
  ASSERT_EQ(more->size(), 30u);
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ((*more)[i].KeyID, 101 + i);
  EXPECT_EQ(readJson(p.path)["next_prekey_id"], 131);
  EXPECT_EQ(readJson(p.path)["prekeys"].size(), 130u);
  EXPECT_EQ(p->PublicKeys().PreKeys.size(), 130u);
  p.reload();
  EXPECT_EQ(p->PublicKeys().PreKeys.size(), 130u);
  EXPECT_FALSE(std::filesystem::exists(p.path + ".tmp"));
}

TEST_F(signal_KeysFile, ZeroNextIdContinuesAfterLargestHeldPreKey) {
  Peer p = newPeer("alice");
  // Keeps only the pre-keys with ids 5 and 9 and zeroes next_prekey_id, to see where numbering
  // resumes.
  Json j = readJson(p.path);
  Json kept = Json::array();
  for (const auto& v : j["prekeys"]) {
    // Each stored pre-key is a sealed string; unsealed, it is base64 of a JSON record whose ID
    // member holds the key id.
    auto plain = unseal(v.get<std::string>());
    ASSERT_TRUE(plain.has_value());
    auto rec = parseJson(toString(*base64Decode(*plain)));
    uint32_t id = (*rec)["ID"].get<uint32_t>();
    if (id == 5 || id == 9) kept.push_back(v);
  }
  j["prekeys"] = kept;
  j["next_prekey_id"] = 0;
  writeText(p.path, encodeJsonIndent(j));
  p.reload();
  auto more = p->GenerateMorePreKeys(1);
  ASSERT_TRUE(more.has_value());
  ASSERT_EQ(more->size(), 1u);
  // With a next id of 0, numbering resumes one past the largest held id: 9 + 1 = 10.
  EXPECT_EQ((*more)[0].KeyID, 10u);
}

TEST_F(signal_KeysFile, PrivateMaterialIsSealedAndPlainValuesStillRead) {
  Peer p = newPeer("alice");
  Json j = readJson(p.path);
  // Each sealed value starts with this mark; rfind at position 0 tests for a prefix.
  const std::string mark = "velmo-sealed:";
  EXPECT_EQ(j["identity_private"].get<std::string>().rfind(mark, 0), 0u);
  EXPECT_EQ(j["signed_prekey"].get<std::string>().rfind(mark, 0), 0u);
  for (const auto& v : j["prekeys"]) EXPECT_EQ(v.get<std::string>().rfind(mark, 0), 0u);

  // A file written before sealing: every value plain.
  Json plain = j;
  // Unsealing every private value rebuilds a file with all values plain, which must still load.
  plain["identity_private"] = *unseal(j["identity_private"].get<std::string>());
  plain["signed_prekey"] = *unseal(j["signed_prekey"].get<std::string>());
  for (auto& v : plain["prekeys"]) v = *unseal(v.get<std::string>());
  std::string privateB64 = plain["identity_private"].get<std::string>();
  // The plain identity private key is 32 bytes.
  EXPECT_EQ(base64Decode(privateB64)->size(), 32u);
  writeText(p.path, encodeJsonIndent(plain));

  PublicKeySet before = p->PublicKeys();
  p.reload();
  EXPECT_EQ(p->PublicKeys().IdentityKey, before.IdentityKey);
  // The next write seals everything again.
  ASSERT_TRUE(p->GenerateMorePreKeys(1).has_value());
  std::string text = readText(p.path);
  EXPECT_EQ(text.find(privateB64), std::string::npos);
  Json again = readJson(p.path);
  EXPECT_EQ(again["identity_private"].get<std::string>().rfind(mark, 0), 0u);
  for (const auto& v : again["prekeys"]) EXPECT_EQ(v.get<std::string>().rfind(mark, 0), 0u);
}

// A damaged file fails with the right text and is left exactly as it was.
TEST_F(signal_KeysFile, DamagedFileFailsAndIsLeftUntouched) {
  Peer p = newPeer("alice");
  // good is the valid file; each case edits one member of a copy.
  const Json good = readJson(p.path);
  std::string privB64 = *unseal(good["identity_private"].get<std::string>());
  Bytes priv31 = *base64Decode(privB64);
  // Dropping the last byte leaves a 31-byte private key.
  priv31.pop_back();
  Bytes badType = *base64Decode(good["identity_public"].get<std::string>());
  // Type byte 0x06 where the key type must be 0x05.
  badType[0] = 0x06;

  struct Case {
    const char* name;
    std::function<std::string()> text;
    std::string want;        // exact text, or
    std::string wantPrefix;  // its beginning
  };
  // Cases with both want and wantPrefix empty only require some non-empty error.
  std::vector<Case> cases = {
      {"not JSON", [] { return std::string("{ not json"); }, "", "пошкоджено файл ключів: "},
      {"wrong member type",
       [&] {
         Json j = good;
         j["registration_id"] = "seven";
         return encodeJsonIndent(j);
       },
       "", "пошкоджено файл ключів: "},
      {"prekeys not a list",
       [&] {
         Json j = good;
         j["prekeys"] = 5;
         return encodeJsonIndent(j);
       },
       "", "пошкоджено файл ключів: "},
      {"identity private 31 bytes",
       [&] {
         Json j = good;
         j["identity_private"] = base64Encode(priv31);
         return encodeJsonIndent(j);
       },
       "пошкоджений identity key", ""},
      {"identity public of another type",
       [&] {
         Json j = good;
         j["identity_public"] = base64Encode(badType);
         return encodeJsonIndent(j);
       },
       "bad key type 6", ""},
      {"pre-key not base64",
       [&] {
         Json j = good;
         j["prekeys"][3] = "***";
         return encodeJsonIndent(j);
       },
       "", "illegal base64 data"},
      {"session record not JSON",
       [&] {
         Json j = good;
         j["sessions"]["x:1"] = base64Encode(std::string_view("not a record"));
         return encodeJsonIndent(j);
       },
       "", ""},
      {"sealed with an unknown store",
       [&] {
         Json j = good;
         j["signed_prekey"] = "velmo-sealed:nowhere:AAAA";
         return encodeJsonIndent(j);
       },
       "", ""},
  };
  // Each case writes its text, and opening must fail. The file must then read back byte for byte,
  // with no .tmp left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text();
    writeText(p.path, text);
    auto e = NewEngine(p.path);
    ASSERT_FALSE(e.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(e.error().message(), c.want);
    }
    if (!c.wantPrefix.empty()) {
      EXPECT_EQ(e.error().message().rfind(c.wantPrefix, 0), 0u) << e.error().message();
    }
    EXPECT_FALSE(e.error().message().empty());
    EXPECT_EQ(readText(p.path), text);
    EXPECT_FALSE(std::filesystem::exists(p.path + ".tmp"));
  }
}

TEST_F(signal_KeysFile, UnreadableFileIsNotReplaced) {
  std::string path = pathFor("dir");
  std::filesystem::create_directories(path);  // a directory where the file should be
  auto e = NewEngine(path);
  // Opening fails, and the directory is neither removed nor filled.
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(std::filesystem::is_empty(path));
}

TEST_F(signal_KeysFile, WriteFailureIsReportedAndTheChangeKept) {
  Peer p = newPeer("alice");
  std::string before = readText(p.path);
  // A directory in the way of the temporary file makes every write fail.
  std::filesystem::create_directory(p.path + ".tmp");
  auto more = p->GenerateMorePreKeys(2);
  ASSERT_FALSE(more.has_value());
  // The error names the temporary path.
  EXPECT_NE(more.error().message().find(".tmp"), std::string::npos) << more.error().message();
  EXPECT_EQ(readText(p.path), before);
  // 100 + 2 = 102: the new keys stay in memory though the file still holds 100.
  EXPECT_EQ(p->PublicKeys().PreKeys.size(), 102u);  // kept in memory
  std::filesystem::remove(p.path + ".tmp");
  // With the directory gone the next write succeeds and stores all that memory holds, 102 + 1 =
  // 103, which the reload confirms.
  ASSERT_TRUE(p->GenerateMorePreKeys(1).has_value());
  p.reload();
  EXPECT_EQ(p->PublicKeys().PreKeys.size(), 103u);
}

TEST(signal_Address, NameFallsBackFromDeviceToUserToUnknown) {
  // Key uses the device ID, else the user ID, else unknown, each followed by :1; DeviceID is 1
  // whatever the device string.
  EXPECT_EQ(Addr("u1", "d1").Key(), "d1:1");
  EXPECT_EQ(Addr("u1", "").Key(), "u1:1");
  EXPECT_EQ(Addr("", "").Key(), "unknown:1");
  EXPECT_EQ(Addr("", "d2").DeviceID, 1);
}

TEST(signal_DecodePoint, RequiresTypeFiveAndThirtyTwoKeyBytes) {
  // 33 bytes led by 0x05 is the accepted form and comes back unchanged.
  Bytes good(33, 7);
  good[0] = 0x05;
  EXPECT_EQ(*decodePoint(base64Encode(good)), good);
  Bytes other = good;
  other[0] = 0x04;
  EXPECT_EQ(decodePoint(base64Encode(other)).error().message(), "bad key type 4");
  Bytes shortKey(good.begin(), good.end() - 1);
  // The length error reports the whole decoded length, 32 here.
  EXPECT_EQ(decodePoint(base64Encode(shortKey)).error().message(), "bad key length 32");
  // Empty input decodes to no bytes and is reported as type 0.
  EXPECT_EQ(decodePoint("").error().message(), "bad key type 0");
  EXPECT_EQ(decodePoint("%%%").error().message().rfind("illegal base64 data", 0), 0u);
}

TEST(signal_OneTimePreKey, JsonKeys) {
  OneTimePreKey k{7, "BQ=="};
  EXPECT_EQ(encodeJson(toJson(k)), R"({"key_id":7,"public_key":"BQ=="})");
  OneTimePreKey back;
  // Reading matches member names whatever their case, while writing uses lower snake_case.
  ASSERT_TRUE(fromJson(*parseJson(R"({"KEY_ID":9,"Public_Key":"AA=="})"), back).has_value());
  EXPECT_EQ(back.KeyID, 9u);
  EXPECT_EQ(back.PublicKey, "AA==");
}

}  // namespace
}  // namespace velmo::signal::testing

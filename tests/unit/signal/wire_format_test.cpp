// The messages on the wire are the standard SignalMessage and PreKeySignalMessage forms, read
// here by a decoder written for the test alone (not the engine's own protobuf code).
#include <map>

#include "base/base64.h"
#include "peers.h"
#include "wire.h"
#include "signal/records.h"

namespace velmo::signal::testing {
namespace {

using signal_WireFormat = SignalTest;

TEST_F(signal_WireFormat, MessagesAreTheStandardSerializedForms) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  Bundle b = server_.bundleOf(bob);
  ASSERT_TRUE(process(*alice.engine, b).has_value());
  PublicKeySet aliceKeys = alice->PublicKeys();

  auto first = alice->Encrypt(bob.user, bob.device, "перше");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->Type, "prekey");
  Bytes raw = *base64Decode(first->Ciphertext);
  // PreKeySignalMessage: version byte (current 3, supported 3), then protobuf
  // {1 preKeyId, 2 baseKey, 3 identityKey, 4 message, 5 registrationId, 6 signedPreKeyId}.
  ASSERT_GT(raw.size(), 1u);
  EXPECT_EQ(raw[0], 0x33);
  Decoded pk = decodeProto(raw.data() + 1, raw.size() - 1);
  ASSERT_TRUE(pk.ok);
  EXPECT_EQ(number(pk, 1), *b.preKeyID);
  Bytes baseKey = blob(pk, 2);
  EXPECT_EQ(baseKey.size(), 33u);
  EXPECT_EQ(baseKey[0], 0x05);
  EXPECT_EQ(base64Encode(blob(pk, 3)), aliceKeys.IdentityKey);
  EXPECT_EQ(number(pk, 5), aliceKeys.RegistrationID);
  EXPECT_EQ(number(pk, 6), 1u);

  SignalMessageView inner = readSignalMessage(blob(pk, 4));
  EXPECT_EQ(inner.version, 0x33);
  EXPECT_EQ(inner.ratchetKey.size(), 33u);
  EXPECT_EQ(inner.ratchetKey[0], 0x05);
  EXPECT_EQ(inner.counter, 0u);
  EXPECT_EQ(inner.previousCounter, 0u);
  // AES-CBC with padding: "перше" is 10 bytes, one block.
  EXPECT_EQ(inner.ciphertext.size(), 16u);

  // The second message counts on in the same chain.
  auto second = alice->Encrypt(bob.user, bob.device, "друге");
  Decoded pk2 = decodeProto(base64Decode(second->Ciphertext)->data() + 1,
                            base64Decode(second->Ciphertext)->size() - 1);
  EXPECT_EQ(readSignalMessage(blob(pk2, 4)).counter, 1u);
  EXPECT_EQ(blob(pk2, 2), baseKey);

  ASSERT_TRUE(bob->Decrypt(alice.user, alice.device, first->Ciphertext, first->Type));
  auto reply = bob->Encrypt(alice.user, alice.device, std::string(40, 'x'));
  ASSERT_EQ(reply->Type, "message");
  SignalMessageView r = readSignalMessage(*base64Decode(reply->Ciphertext));
  EXPECT_EQ(r.version, 0x33);
  EXPECT_EQ(r.counter, 0u);
  EXPECT_EQ(r.ciphertext.size(), 48u);
  EXPECT_EQ(r.mac.size(), 8u);
  EXPECT_NE(r.ratchetKey, inner.ratchetKey);
}

// The stored session record: the JSON form names its members as the keys file expects, and a
// record converted to the library's form and back is unchanged.
TEST_F(signal_WireFormat, SessionRecordJsonFormRoundTrips) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  auto m1 = alice->Encrypt(bob.user, bob.device, "1");
  auto m2 = alice->Encrypt(bob.user, bob.device, "2");
  ASSERT_TRUE(bob->Decrypt(alice.user, alice.device, m2->Ciphertext, m2->Type));
  deliver(bob, alice, "r");
  // A second bundle archives the first state as a previous one.
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());

  for (Peer* p : {&alice, &bob}) {
    SCOPED_TRACE(p->user);
    Json file = readJson(p->path);
    Json j = *parseJson(toString(*base64Decode(*unseal(file["sessions"].begin()->get<std::string>()))));
    std::vector<std::string> keys;
    for (auto it = j["SessionState"].begin(); it != j["SessionState"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh",
                        "PendingKeyExchange", "PendingPreKey", "PreviousCounter", "ReceiverChains",
                        "RemoteIdentityPublic", "RemoteRegistrationID", "RootKey", "SenderBaseKey",
                        "SenderChain", "SessionVersion"}));
    EXPECT_EQ(j["SessionState"]["SessionVersion"], 3);
    EXPECT_TRUE(j["PreviousStates"].is_array());

    SessionRecord rec;
    ASSERT_TRUE(fromJson(j, rec).has_value());
    Bytes lib = toLibrary(rec);
    auto back = sessionFromLibrary(lib);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(toJson(*back), j);
    EXPECT_EQ(toLibrary(*back), lib);
  }
  Json aliceSession = *parseJson(toString(*base64Decode(
      *unseal(readJson(alice.path)["sessions"].begin()->get<std::string>()))));
  EXPECT_EQ(aliceSession["PreviousStates"].size(), 1u);
  const Json& pending = aliceSession["SessionState"]["PendingPreKey"];
  ASSERT_TRUE(pending.is_object());
  EXPECT_EQ(pending["PreKeyID"]["IsEmpty"], false);
  EXPECT_EQ(pending["SignedPreKeyID"], 1);
  Json bobSession = *parseJson(toString(*base64Decode(
      *unseal(readJson(bob.path)["sessions"].begin()->get<std::string>()))));
  EXPECT_TRUE(bobSession["SessionState"]["PendingPreKey"].is_null());
  // m1 was skipped: its keys wait in the receiving chain.
  ASSERT_EQ(bobSession["SessionState"]["ReceiverChains"].size(), 1u);
  const Json& chain = bobSession["SessionState"]["ReceiverChains"][0];
  ASSERT_EQ(chain["MessageKeys"].size(), 1u);
  EXPECT_EQ(chain["MessageKeys"][0]["Index"], 0);
  EXPECT_EQ(base64Decode(chain["MessageKeys"][0]["IV"].get<std::string>())->size(), 16u);
  EXPECT_TRUE(bob->Decrypt(alice.user, alice.device, m1->Ciphertext, m1->Type).has_value());
}

}  // namespace
}  // namespace velmo::signal::testing

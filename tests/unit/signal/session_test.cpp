// Engines talking to each other through bundles, as the server hands them out.
#include <algorithm>
#include <thread>

#include "base/base64.h"
#include "peers.h"
#include "wire.h"

namespace velmo::signal::testing {
namespace {

using signal_Session = SignalTest;

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Collects the ids of the one-time pre-keys the peer still holds.
std::set<uint32_t> preKeyIDs(const Peer& p) {
  std::set<uint32_t> ids;
  for (const auto& k : p->PublicKeys().PreKeys) ids.insert(k.KeyID);
  return ids;
}

TEST_F(signal_Session, FirstMessageIsPreKeyThenNormalBothWays) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  // The directory hands out bob's lowest one-time key not yet given to anyone.
  Bundle b = server_.bundleOf(bob);
  ASSERT_TRUE(b.preKeyID.has_value());
  ASSERT_TRUE(process(*alice.engine, b).has_value());
  // Processing a bundle gives only the fetching side a session; bob learns of alice only from her
  // first message.
  EXPECT_TRUE(alice->HasSession(bob.user, bob.device));
  EXPECT_FALSE(bob->HasSession(alice.user, alice.device));
  Json file = readJson(alice.path);
  // Sessions and identities are keyed by the device ID plus :1, and the bundle's identity key is
  // stored as it came.
  EXPECT_TRUE(file["sessions"].contains(bob.device + ":1"));
  EXPECT_EQ(file["identities"][bob.device + ":1"], b.identityKey);

  // Until bob answers, everything alice sends carries the key agreement.
  EXPECT_EQ(deliver(alice, bob, "привіт"), "prekey");
  // Still prekey, because alice has not heard from bob yet.
  EXPECT_EQ(deliver(alice, bob, "ще раз"), "prekey");
  EXPECT_TRUE(bob->HasSession(alice.user, alice.device));
  EXPECT_EQ(readJson(bob.path)["identities"][alice.device + ":1"], alice->PublicKeys().IdentityKey);
  // Bob's first decryption used up the one-time key named in the bundle.
  EXPECT_FALSE(preKeyIDs(bob).count(*b.preKeyID));

  // Once bob replies, alice's messages switch to the plain message type.
  EXPECT_EQ(deliver(bob, alice, "відповідь"), "message");
  EXPECT_EQ(deliver(alice, bob, "далі"), "message");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(deliver(bob, alice, "b" + std::to_string(i)), "message");
    EXPECT_EQ(deliver(alice, bob, "a" + std::to_string(i)), "message");
  }
}

TEST_F(signal_Session, UsedOneTimePreKeyIsGoneFromTheKeysFile) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  Bundle b = server_.bundleOf(bob);
  ASSERT_TRUE(process(*alice.engine, b).has_value());
  // Counted in the file rather than in memory, to show that the removal is written.
  auto countInFile = [&] { return readJson(bob.path)["prekeys"].size(); };
  EXPECT_EQ(countInFile(), 100u);
  deliver(alice, bob, "hello");
  // 100 − 1 = 99 after bob reads the first pre-key message.
  EXPECT_EQ(countInFile(), 99u);
  bob.reload();
  EXPECT_FALSE(preKeyIDs(bob).count(*b.preKeyID));
  EXPECT_EQ(preKeyIDs(bob).size(), 99u);
}

TEST_F(signal_Session, BundleWithoutOneTimePreKeyStillWorks) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  // A bundle with no one-time key still sets up a session, and bob keeps all 100 keys.
  Bundle b = server_.bundleOf(bob, /*withOneTime=*/false);
  ASSERT_TRUE(process(*alice.engine, b).has_value());
  EXPECT_EQ(deliver(alice, bob, "без одноразового ключа"), "prekey");
  EXPECT_EQ(preKeyIDs(bob).size(), 100u);
  EXPECT_EQ(deliver(bob, alice, "ok"), "message");
}

TEST_F(signal_Session, OutOfOrderDeliveryAndReplay) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());

  // Pre-key messages overtaking each other.
  std::vector<Encrypted> first;
  // Three pre-key messages made before bob answers, decrypted below in the order 1, 0, 2.
  for (int i = 0; i < 3; ++i) first.push_back(*alice->Encrypt(bob.user, bob.device, "p" + std::to_string(i)));
  for (int i : {1, 0, 2}) {
    auto d = bob->Decrypt(alice.user, alice.device, first[i].Ciphertext, first[i].Type);
    ASSERT_TRUE(d.has_value()) << i << ": " << d.error().message();
    EXPECT_EQ(*d, "p" + std::to_string(i));
  }
  // Bob's reply moves alice to normal messages for the next batch.
  deliver(bob, alice, "ack");

  std::vector<Encrypted> sent;
  for (int i = 0; i < 6; ++i) {
    auto e = alice->Encrypt(bob.user, bob.device, "m" + std::to_string(i));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Type, "message");
    sent.push_back(*e);
  }
  // Out-of-order decryption works because bob keeps keys for the messages he skipped over.
  for (int i : {5, 2, 0, 4, 1, 3}) {
    auto d = bob->Decrypt(alice.user, alice.device, sent[i].Ciphertext, sent[i].Type);
    ASSERT_TRUE(d.has_value()) << i << ": " << d.error().message();
    EXPECT_EQ(*d, "m" + std::to_string(i));
  }
  std::string before = readText(bob.path);
  // Replaying m2, whose key was used and dropped, fails as an old counter.
  auto replay = bob->Decrypt(alice.user, alice.device, sent[2].Ciphertext, "message");
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(startsWith(replay.error().message(),
                         "розшифрування: received message with old counter (index: "))
      << replay.error().message();
  // A failed attempt stores nothing.
  EXPECT_EQ(readText(bob.path), before);
  deliver(alice, bob, "still fine");
}

TEST_F(signal_Session, FarFutureMessageIsRefused) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  deliver(alice, bob, "hi");
  deliver(bob, alice, "hi");
  // A message claiming a counter far ahead in alice's current chain; the counter is checked
  // before the MAC, so no 2000 real messages are needed.
  auto genuine = alice->Encrypt(bob.user, bob.device, "x");
  // Splits a genuine message into its fields so the counter can be rewritten while everything
  // else, the MAC included, stays as sent.
  SignalMessageView v = readSignalMessage(*base64Decode(genuine->Ciphertext));
  auto forged = [&](uint32_t counter) {
    ProtoWriter w;
    w.blob(1, v.ratchetKey);
    w.number(2, counter);
    w.number(3, v.previousCounter);
    w.blob(4, v.ciphertext);
    // Rebuilt as one version byte, the protobuf fields, then the MAC bytes.
    Bytes m{v.version};
    m.insert(m.end(), w.out.begin(), w.out.end());
    m.insert(m.end(), v.mac.begin(), v.mac.end());
    return base64Encode(m);
  };
  std::string before = readText(bob.path);
  // 2001 past the current counter is beyond the 2000-message window and is refused on the counter
  // alone.
  auto far = bob->Decrypt(alice.user, alice.device, forged(v.counter + 2001), "message");
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message(),
            "розшифрування: message index is over 2000 messages into the future");
  // Within the limit the counter is accepted and only the MAC gives the forgery away.
  auto near = bob->Decrypt(alice.user, alice.device, forged(v.counter + 2000), "message");
  ASSERT_FALSE(near.has_value());
  EXPECT_EQ(near.error().message(), "розшифрування: mismatching MAC in signal message");
  // Neither refusal changed bob's file, and the genuine message still decrypts.
  EXPECT_EQ(readText(bob.path), before);
  EXPECT_EQ(*bob->Decrypt(alice.user, alice.device, genuine->Ciphertext, genuine->Type), "x");
}

TEST_F(signal_Session, SessionSurvivesRestartMidConversation) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  deliver(alice, bob, "one");
  // A pre-key message still in flight across alice's restart.
  auto pending = alice->Encrypt(bob.user, bob.device, "two");
  ASSERT_TRUE(pending.has_value());
  alice.reload();
  bob.reload();
  auto d = bob->Decrypt(alice.user, alice.device, pending->Ciphertext, pending->Type);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, "two");
  deliver(bob, alice, "three");

  // Skipped message keys survive a restart too.
  auto m1 = *alice->Encrypt(bob.user, bob.device, "m1");
  auto m2 = *alice->Encrypt(bob.user, bob.device, "m2");
  // m2 arrives first, so bob stores a skipped key for m1, which must survive the reload for m1 to
  // decrypt.
  ASSERT_TRUE(bob->Decrypt(alice.user, alice.device, m2.Ciphertext, m2.Type).has_value());
  bob.reload();
  alice.reload();
  auto d1 = bob->Decrypt(alice.user, alice.device, m1.Ciphertext, m1.Type);
  ASSERT_TRUE(d1.has_value()) << d1.error().message();
  EXPECT_EQ(*d1, "m1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(deliver(alice, bob, "after " + std::to_string(i)), "message");
    EXPECT_EQ(deliver(bob, alice, "back " + std::to_string(i)), "message");
  }
}

TEST_F(signal_Session, ThreeEnginesInterleaved) {
  Peer alice = newPeer("alice"), bob = newPeer("bob"), carol = newPeer("carol");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(carol)).has_value());
  ASSERT_TRUE(process(*bob.engine, server_.bundleOf(carol)).has_value());
  // Each peer's first message to a new session is a pre-key message.
  EXPECT_EQ(deliver(alice, bob, "a→b"), "prekey");
  EXPECT_EQ(deliver(alice, carol, "a→c"), "prekey");
  EXPECT_EQ(deliver(bob, carol, "b→c"), "prekey");
  // carol has never fetched bob's bundle: bob's pre-key message built her session.
  EXPECT_EQ(deliver(carol, bob, "c→b"), "message");
  EXPECT_EQ(deliver(carol, alice, "c→a"), "message");
  EXPECT_EQ(deliver(bob, alice, "b→a"), "message");
  for (int round = 0; round < 3; ++round) {
    deliver(alice, bob, "x");
    deliver(carol, alice, "y");
    deliver(bob, carol, "z");
  }
  // alice keeps one session per peer device, two in all.
  Json sessions = readJson(alice.path)["sessions"];
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions.contains(bob.device + ":1"));
  EXPECT_TRUE(sessions.contains(carol.device + ":1"));
  // A message from one peer is not readable as from another.
  auto e = alice->Encrypt(bob.user, bob.device, "only for bob");
  // carol's session with alice holds different keys, so a message meant for bob fails for her.
  auto wrong = carol->Decrypt(alice.user, alice.device, e->Ciphertext, e->Type);
  EXPECT_FALSE(wrong.has_value());
}

TEST_F(signal_Session, TamperedCiphertextFailsAndChangesNothing) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  deliver(alice, bob, "hi");
  deliver(bob, alice, "hi");
  auto e = alice->Encrypt(bob.user, bob.device, "secret text of some length");
  ASSERT_TRUE(e.has_value());
  Bytes raw = *base64Decode(e->Ciphertext);

  struct Case {
    const char* name;
    size_t at;  // byte to flip, counted from the end
    std::string want;
  };
  // Flipping the last byte changes the MAC, and flipping the 12th from the end changes the body;
  // both show up as a MAC mismatch, and bob's file stays as it was.
  for (const Case& c : std::vector<Case>{
           {"MAC byte", 1, "розшифрування: mismatching MAC in signal message"},
           {"body byte", 12, "розшифрування: mismatching MAC in signal message"}}) {
    SCOPED_TRACE(c.name);
    Bytes bad = raw;
    bad[bad.size() - c.at] ^= 0x01;
    std::string before = readText(bob.path);
    auto d = bob->Decrypt(alice.user, alice.device, base64Encode(bad), "message");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.want);
    EXPECT_EQ(readText(bob.path), before);
  }
  // Five bytes are too few to hold a whole message.
  Bytes truncated(raw.begin(), raw.begin() + 5);
  auto t = bob->Decrypt(alice.user, alice.device, base64Encode(truncated), "message");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "розшифрування: incomplete message");

  Bytes oldVersion = raw;
  // A version byte of 0x11 is refused as too old.
  oldVersion[0] = 0x11;
  auto o = bob->Decrypt(alice.user, alice.device, base64Encode(oldVersion), "message");
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), "розшифрування: too old message version");

  // The genuine message still decrypts afterwards.
  auto d = bob->Decrypt(alice.user, alice.device, e->Ciphertext, e->Type);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, "secret text of some length");
}

TEST_F(signal_Session, TamperedPreKeyMessageLeavesNoTrace) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  Bundle b = server_.bundleOf(bob);
  ASSERT_TRUE(process(*alice.engine, b).has_value());
  auto e = alice->Encrypt(bob.user, bob.device, "first words");
  ASSERT_EQ(e->Type, "prekey");
  Bytes raw = *base64Decode(e->Ciphertext);
  // Skips the version byte and decodes the protobuf body of the pre-key message; field 4 carries
  // the inner message.
  Decoded d = decodeProto(raw.data() + 1, raw.size() - 1);
  ASSERT_TRUE(d.ok);
  Bytes inner = blob(d, 4);
  inner.back() ^= 0x01;  // the inner message's MAC
  // Every other field is copied unchanged, so only the inner MAC differs from the genuine message.
  ProtoWriter w;
  w.number(1, number(d, 1));
  w.blob(2, blob(d, 2));
  w.blob(3, blob(d, 3));
  w.blob(4, inner);
  w.number(5, number(d, 5));
  w.number(6, number(d, 6));
  Bytes forged{raw[0]};
  forged.insert(forged.end(), w.out.begin(), w.out.end());

  std::string before = readText(bob.path);
  auto r = bob->Decrypt(alice.user, alice.device, base64Encode(forged), "prekey");
  ASSERT_FALSE(r.has_value());
  // The prekey prefix shows the pre-key path was taken.
  EXPECT_EQ(r.error().message(), "розшифрування prekey: mismatching MAC in signal message");
  // No session, no identity, the one-time pre-key still held: the file reads as before.
  EXPECT_FALSE(bob->HasSession(alice.user, alice.device));
  // The one-time key is still held because the failed attempt is undone entirely.
  EXPECT_TRUE(preKeyIDs(bob).count(*b.preKeyID));
  EXPECT_EQ(readText(bob.path), before);
  // The untouched original still decrypts, and only now uses up the one-time key.
  auto ok = bob->Decrypt(alice.user, alice.device, e->Ciphertext, e->Type);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "first words");
}

TEST_F(signal_Session, DecryptFailureTexts) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  // Encrypting with no session fails at once.
  EXPECT_EQ(alice->Encrypt(bob.user, bob.device, "x").error().message(),
            "шифрування: uninitialized session");
  // Text that is not base64 fails before any session lookup.
  EXPECT_TRUE(startsWith(bob->Decrypt(alice.user, alice.device, "not base64!", "message")
                             .error()
                             .message(),
                         "пошкоджений шифротекст: "));

  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  deliver(alice, bob, "hi");
  deliver(bob, alice, "hi");
  auto normal = alice->Encrypt(bob.user, bob.device, "sent as prekey");
  ASSERT_EQ(normal->Type, "message");
  // The second attempt reads a normal message delivered with the wrong type.
  auto d = bob->Decrypt(alice.user, alice.device, normal->Ciphertext, "prekey");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, "sent as prekey");

  // No session with carol: both attempts fail, and the first one's text is shown.
  Peer carol = newPeer("carol");
  auto n = alice->Encrypt(bob.user, bob.device, "to bob");
  auto fromNowhere = carol->Decrypt(alice.user, alice.device, n->Ciphertext, "message");
  ASSERT_FALSE(fromNowhere.has_value());
  // The error from the message-type attempt is the one reported, and it names alice's address key,
  // her device ID plus :1.
  EXPECT_EQ(fromNowhere.error().message(),
            "розшифрування: no session found for user " + alice.device + ":1");
  // Forcing the prekey type gives its own error, and carol's file still has no session afterwards.
  auto asPreKey = carol->Decrypt(alice.user, alice.device, n->Ciphertext, "prekey");
  ASSERT_FALSE(asPreKey.has_value());
  EXPECT_TRUE(startsWith(asPreKey.error().message(), "розшифрування prekey: "));
  EXPECT_TRUE(readJson(carol.path)["sessions"].empty());
}

TEST_F(signal_Session, PreKeyMessageNamingAMissingKey) {
  Peer alice = newPeer("alice"), bob = newPeer("bob"), carol = newPeer("carol");
  Bundle b = server_.bundleOf(bob);
  ASSERT_TRUE(process(*alice.engine, b).has_value());
  // carol reuses the bundle alice already processed, so both name the same one-time key.
  ASSERT_TRUE(process(*carol.engine, b).has_value());  // the same one-time pre-key twice
  // alice's message reaches bob first and uses up that key.
  deliver(alice, bob, "first");
  auto late = carol->Encrypt(bob.user, bob.device, "second");
  auto d = bob->Decrypt(carol.user, carol.device, late->Ciphertext, late->Type);
  ASSERT_FALSE(d.has_value());
  // The error names the missing pre-key id, and bob records neither a session nor an identity for
  // carol.
  EXPECT_EQ(d.error().message(), "розшифрування prekey: prekey store didn't return one: prekey " +
                                     std::to_string(*b.preKeyID) + " не знайдено");
  EXPECT_FALSE(bob->HasSession(carol.user, carol.device));
  EXPECT_FALSE(readJson(bob.path)["identities"].contains(carol.device + ":1"));

  // A bundle naming a signed pre-key bob does not hold.
  Peer dave = newPeer("dave");
  Bundle wrongSigned = server_.bundleOf(bob);
  // The signature still matches the public key, so processing accepts id 2; only bob, when
  // decrypting, finds no signed pre-key with that id.
  wrongSigned.signedPreKeyID = 2;
  ASSERT_TRUE(process(*dave.engine, wrongSigned).has_value());
  auto w = dave->Encrypt(bob.user, bob.device, "x");
  auto wd = bob->Decrypt(dave.user, dave.device, w->Ciphertext, w->Type);
  ASSERT_FALSE(wd.has_value());
  EXPECT_EQ(wd.error().message(), "розшифрування prekey: no signed prekey found in bundle (id 2)");
}

TEST_F(signal_Session, ProcessBundleRefusesBadBundles) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  const Bundle good = server_.bundleOf(bob);
  // Raw signature and identity key bytes from a valid bundle, damaged case by case below.
  Bytes sig = *base64Decode(good.signature);
  Bytes identity = *base64Decode(good.identityKey);

  struct Case {
    const char* name;
    std::function<void(Bundle&)> damage;
    std::string want;
  };
  std::vector<Case> cases = {
      {"signature of 63 bytes",
       [&](Bundle& b) { b.signature = base64Encode(Bytes(sig.begin(), sig.end() - 1)); },
       "невірний підпис signed prekey (63 байт)"},
      {"signature by someone else",
       [&](Bundle& b) {
         Bytes s = sig;
         // Flipping one bit keeps the length but fails verification.
         s[10] ^= 0x40;
         b.signature = base64Encode(s);
       },
       "не вдалося встановити сесію: invalid signature on device key"},
      {"identity key of another type",
       [&](Bundle& b) {
         Bytes k = identity;
         // Type byte 6 where 5 is required.
         k[0] = 0x06;
         b.identityKey = base64Encode(k);
       },
       "bad key type 6"},
      {"signed pre-key not base64", [](Bundle& b) { b.signedPreKeyPublic = "@@"; },
       "illegal base64 data at input byte 0"},
      {"one-time key too short",
       [&](Bundle& b) { b.preKeyPublic = base64Encode(Bytes(identity.begin(), identity.end() - 2)); },
       "bad key length 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b = good;
    c.damage(b);
    auto r = process(*alice.engine, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    // Every refusal leaves alice without a session, and none is written to the file.
    EXPECT_FALSE(alice->HasSession(bob.user, bob.device));
  }
  EXPECT_TRUE(readJson(alice.path)["sessions"].empty());
  // An absent id means no one-time key even when a key is given.
  Bundle noID = good;
  noID.preKeyID.reset();
  ASSERT_TRUE(process(*alice.engine, noID).has_value());
  deliver(alice, bob, "x");
  // bob keeps all 100 one-time keys because no id was sent.
  EXPECT_EQ(preKeyIDs(bob).size(), 100u);
}

TEST_F(signal_Session, AddressFallsBackToUserAndUnknown) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  Bundle b = server_.bundleOf(bob);
  // With no device ID the session key falls back to the user ID, and to unknown when both are
  // empty.
  b.deviceID = "";
  ASSERT_TRUE(process(*alice.engine, b).has_value());
  EXPECT_TRUE(alice->HasSession(bob.user, ""));
  EXPECT_TRUE(readJson(alice.path)["sessions"].contains(bob.user + ":1"));
  b = server_.bundleOf(bob);
  b.deviceID = "";
  b.userID = "";
  ASSERT_TRUE(process(*alice.engine, b).has_value());
  EXPECT_TRUE(alice->HasSession("", ""));
  EXPECT_TRUE(readJson(alice.path)["sessions"].contains("unknown:1"));
}

TEST_F(signal_Session, ResetSessionsThenNewBundleRecovers) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  deliver(alice, bob, "hi");
  deliver(bob, alice, "hi");
  Json identitiesBefore = readJson(alice.path)["identities"];

  // ResetSessions drops every session but keeps the stored identities.
  alice->ResetSessions();
  EXPECT_FALSE(alice->HasSession(bob.user, bob.device));
  Json after = readJson(alice.path);
  EXPECT_TRUE(after["sessions"].is_object() && after["sessions"].empty());
  EXPECT_EQ(after["identities"], identitiesBefore);

  // bob still has his session; alice cannot read it any more.
  auto lost = bob->Encrypt(alice.user, alice.device, "lost");
  // Alice can no longer read bob's message, and she cannot encrypt until she processes a new
  // bundle.
  auto d = alice->Decrypt(bob.user, bob.device, lost->Ciphertext, lost->Type);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "розшифрування: no session found for user " + bob.device + ":1");
  EXPECT_EQ(alice->Encrypt(bob.user, bob.device, "x").error().message(),
            "шифрування: uninitialized session");

  // A fresh bundle starts over; bob replaces his session from the pre-key message.
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  // The new bundle brings a new pre-key message, from which bob replaces his old session.
  EXPECT_EQ(deliver(alice, bob, "again"), "prekey");
  EXPECT_EQ(deliver(bob, alice, "welcome back"), "message");
  EXPECT_EQ(deliver(alice, bob, "good"), "message");
  // Both reload, so the replaced sessions must have been written.
  alice.reload();
  bob.reload();
  EXPECT_EQ(deliver(bob, alice, "after restart"), "message");
}

TEST_F(signal_Session, EncryptFailsWhenTheSessionCannotBeWritten) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  // A directory at the .tmp path blocks the write, so Encrypt fails with that path in its error.
  std::filesystem::create_directory(alice.path + ".tmp");
  auto e = alice->Encrypt(bob.user, bob.device, "x");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(startsWith(e.error().message(), "шифрування: ")) << e.error().message();
  EXPECT_NE(e.error().message().find(".tmp"), std::string::npos);
  std::filesystem::remove(alice.path + ".tmp");
  // Once the directory is gone, the session set up earlier still works.
  deliver(alice, bob, "written now");
}

TEST_F(signal_Session, ConcurrentUseFromSeveralThreads) {
  Peer alice = newPeer("alice"), bob = newPeer("bob"), carol = newPeer("carol");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(carol)).has_value());
  deliver(alice, bob, "hi");
  deliver(alice, carol, "hi");

  // Two threads encrypt to bob and one to carol while a fourth keeps reading; the two bob threads
  // fill separate halves of toBob.
  constexpr int kPerThread = 20;
  std::vector<Encrypted> toBob(2 * kPerThread), toCarol(kPerThread);
  std::atomic<bool> stop{false};
  // While the others write, the reader checks that the pre-key count and bob's session stay as
  // expected.
  std::thread reader([&] {
    while (!stop) {
      EXPECT_EQ(alice->PublicKeys().PreKeys.size(), 100u);
      EXPECT_TRUE(alice->HasSession(bob.user, bob.device));
    }
  });
  auto sendBob = [&](int offset) {
    for (int i = 0; i < kPerThread; ++i) {
      auto e = alice->Encrypt(bob.user, bob.device, std::to_string(offset + i));
      ASSERT_TRUE(e.has_value());
      toBob[offset + i] = *e;
    }
  };
  std::thread t1(sendBob, 0), t2(sendBob, kPerThread);
  std::thread t3([&] {
    for (int i = 0; i < kPerThread; ++i) toCarol[i] = *alice->Encrypt(carol.user, carol.device, "c");
  });
  t1.join();
  t2.join();
  t3.join();
  stop = true;
  reader.join();

  // The two bob threads interleave their counters, so decrypting in index order relies on skipped
  // keys.
  for (int i = 0; i < 2 * kPerThread; ++i) {
    auto d = bob->Decrypt(alice.user, alice.device, toBob[i].Ciphertext, toBob[i].Type);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(*d, std::to_string(i));
  }
  for (const auto& e : toCarol) EXPECT_EQ(*carol->Decrypt(alice.user, alice.device, e.Ciphertext, e.Type), "c");
}

TEST_F(signal_Session, KeysFileShowsNoSecretInClear) {
  Peer alice = newPeer("alice"), bob = newPeer("bob");
  ASSERT_TRUE(process(*alice.engine, server_.bundleOf(bob)).has_value());
  deliver(alice, bob, "hi");
  deliver(bob, alice, "hi");
  auto pending = alice->Encrypt(bob.user, bob.device, "unread");  // leaves a skipped key at bob
  auto skipped = alice->Encrypt(bob.user, bob.device, "read");
  // Reading only the later message makes bob store a key for the earlier one.
  ASSERT_TRUE(bob->Decrypt(alice.user, alice.device, skipped->Ciphertext, skipped->Type));

  for (Peer* p : {&alice, &bob}) {
    SCOPED_TRACE(p->user);
    std::string text = readText(p->path);
    Json j = *parseJson(text);
    std::vector<std::string> secrets;
    // Collects from the unsealed values the identity private key, the root key, the chain keys,
    // the sender ratchet private key and every skipped message key.
    std::string priv = *unseal(j["identity_private"].get<std::string>());
    secrets.push_back(priv);
    Json session = *parseJson(toString(*base64Decode(*unseal(j["sessions"].begin()->get<std::string>()))));
    const Json& state = session["SessionState"];
    secrets.push_back(state["RootKey"].get<std::string>());
    secrets.push_back(state["SenderChain"]["ChainKey"]["Key"].get<std::string>());
    secrets.push_back(state["SenderChain"]["SenderRatchetKeyPrivate"].get<std::string>());
    for (const auto& c : state["ReceiverChains"]) {
      secrets.push_back(c["ChainKey"]["Key"].get<std::string>());
      // Receiver chains keep no ratchet private key.
      EXPECT_TRUE(c["SenderRatchetKeyPrivate"].is_null());
      for (const auto& mk : c["MessageKeys"]) secrets.push_back(mk["CipherKey"].get<std::string>());
    }
    for (const auto& s : secrets) {
      // Each secret is at least 40 characters, long enough that a match in the text is no
      // accident.
      ASSERT_GE(s.size(), 40u);
      EXPECT_EQ(text.find(s), std::string::npos) << "found in clear: " << s;
    }
    // Every session value in the file is sealed.
    for (const auto& [k, v] : j["sessions"].items()) EXPECT_EQ(v.get<std::string>().rfind("velmo-sealed:", 0), 0u);
  }
  Json bobSession = *parseJson(toString(*base64Decode(
      *unseal(readJson(bob.path)["sessions"].begin()->get<std::string>()))));
  size_t skippedKeys = 0;
  for (const auto& c : bobSession["SessionState"]["ReceiverChains"]) skippedKeys += c["MessageKeys"].size();
  // bob holds exactly one skipped message key, the one for the unread message.
  EXPECT_EQ(skippedKeys, 1u);
}

}  // namespace
}  // namespace velmo::signal::testing

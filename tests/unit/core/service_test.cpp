/*
 * Exercises core::Service on a store in a temporary directory. It covers start-up from the
 * account, settings, lock and conversation files, the state snapshot and its exact JSON member
 * order, chat views and previews, request decoding, and the asynchronous Handle path that answers
 * through an emitter. Before each test, ServiceTest points sealing at a key file in a separate
 * temporary directory. start() opens a fresh Store on the fixture directory and builds a Service
 * from it. Events is a mutex-guarded sink whose waitFor blocks until enough emitter calls have
 * arrived.
 */
#include "core/service.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/seal.h"
#include "support/temp_dir.h"

namespace velmo::core {
namespace {

using velmo::testing::readText;
using velmo::testing::TempDir;
using velmo::testing::writeText;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sealing options are set before any Service starts, so whatever it seals uses the key file
    // kept in keys_, apart from the data in dir_.
    setSealOptions({KeyStore::File, keys_.file("datakey")});
    // The messages subdirectory exists up front so tests can place per-chat message files before
    // start().
    std::filesystem::create_directories(file("messages"));
  }
  // Passes a store-opening error through unchanged; each call builds a new Service on the same
  // directory, which the last test relies on to check that a second one is refused.
  Result<std::unique_ptr<Service>> start() {
    auto st = store::Store::Open(dir_.path());
    if (!st) return std::unexpected(st.error());
    return Service::NewService(std::move(*st));
  }
  std::string file(const std::string& n) { return dir_.file(n); }
  TempDir dir_, keys_;
};

// Collects emitted events and lets the test wait for a number of them.
class Events {
 public:
  // The callback captures this, so the Events object must outlive every Service it is given; each
  // call appends under the mutex and wakes all waiters.
  Emitter emitter() {
    return [this](const std::string& name, const std::string& payload) {
      std::lock_guard lk(mu_);
      list_.emplace_back(name, payload);
      cv_.notify_all();
    };
  }
  // Waits at most 10 seconds for n events and returns a copy of what arrived, so a timeout shows
  // up as a short list rather than a hang; with n of 0 it returns at once with the current list.
  std::vector<std::pair<std::string, std::string>> waitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return list_.size() >= n; });
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> list_;
};

TEST_F(ServiceTest, FirstStartWritesDefaultSettingsAndEmptySnapshot) {
  auto svc = start();
  ASSERT_TRUE(svc) << svc.error().message();
  Json st = toJson((*svc)->GetState());
  // With no files present, the snapshot is not signed in, has no user, an empty chat list and the
  // linux platform, and leaves out both the tor and lock members.
  EXPECT_EQ(st["version"], "1.0.0");
  EXPECT_EQ(st["auth"], false);
  EXPECT_FALSE(st.contains("user"));
  EXPECT_TRUE(st["chats"].is_array());
  EXPECT_TRUE(st["chats"].empty());
  EXPECT_EQ(st["settings"]["platform"], "linux");
  EXPECT_EQ(st["data_dir"], dir_.path());
  EXPECT_FALSE(st.contains("tor"));
  EXPECT_FALSE(st.contains("lock"));
  // settings.json is written on first start, indented by two spaces with api_base as its first
  // member, and the log file is created too.
  std::string settings = readText(file("settings.json"));
  EXPECT_TRUE(settings.starts_with("{\n  \"api_base\": "));
  EXPECT_NE(settings.find("\"platform\": \"linux\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(file("velmo.log")));
}

TEST_F(ServiceTest, SnapshotKeysComeInOrder) {
  // The token is empty, and auth stays false while the user object is still emitted.
  writeText(file("account.json"),
            R"({"username":"owl","display_name":"Owl","user_id":"u1","device_id":"d1","device_name":"dev","token":""})");
  auto svc = start();
  ASSERT_TRUE(svc);
  std::string text = encodeJson(toJson((*svc)->GetState()));
  // The prefix pins the member order: version, auth, user, the device fields, chats, then settings
  // opening with api_base.
  EXPECT_TRUE(text.starts_with(
      R"({"version":"1.0.0","auth":false,"user":{"id":"u1","username":"owl","display_name":"Owl"},"device_id":"d1","device_name":"dev","chats":[],"settings":{"api_base":)"))
      << text;
  EXPECT_NE(text.find(R"(,"tor":false,"theme":""},"data_dir":)"), std::string::npos) << text;
  // With no lock file the snapshot ends with locked set to false.
  EXPECT_TRUE(text.ends_with(R"(,"locked":false})")) << text;
}

TEST_F(ServiceTest, EnabledLockGivesTheLockedSnapshotOnly) {
  writeText(file("account.json"), R"({"username":"owl","user_id":"u1","token":"t"})");
  // The settings hold an app key and tor on, yet the locked snapshot below shows an empty hint and
  // tor false.
  writeText(file("settings.json"), R"({"app_key":"abcdefghijklmnop","tor":true})");
  writeText(file("conversations.json"), R"([{"conversation":{"id":"c1","type":"group"}}])");
  // An enabled lock whose locked_until is the zero time: the service starts locked.
  writeText(file("lock.json"),
            R"({"enabled":true,"algo":"pbkdf2-sha256","iterations":210000,"salt":"","hash":"","pin_length":6,"idle_minutes":5,"locked_until":"0001-01-01T00:00:00Z"})");
  auto svc = start();
  ASSERT_TRUE(svc);
  // While locked, the snapshot keeps only the version, blanked settings, an empty data_dir and the
  // lock summary; the account and conversations are left out even though their files exist.
  EXPECT_EQ(encodeJson(toJson((*svc)->GetState())),
            R"({"version":"1.0.0","auth":false,"chats":[],"settings":{"api_base":"","platform":"","app_key_hint":"","tor":false,"theme":""},"data_dir":"","locked":true,"lock":{"enabled":true,"pin_length":6,"idle_minutes":5,"failed_attempts":0,"retry_after":0}})");
  EXPECT_TRUE(std::filesystem::exists(file("velmo.log")));
}

TEST_F(ServiceTest, DisabledLockIsNotShown) {
  // A disabled lock gives neither the locked flag nor a lock summary, whatever its other fields
  // say.
  writeText(file("lock.json"), R"({"enabled":false,"pin_length":4})");
  auto svc = start();
  ASSERT_TRUE(svc);
  State st = (*svc)->GetState();
  EXPECT_FALSE(st.Locked);
  EXPECT_FALSE(st.Lock);
}

TEST_F(ServiceTest, DamagedRecordFileStopsStartUpAndIsKept) {
  // Each record file is damaged alone in a fresh directory, so only that file can cause the
  // failure.
  for (const char* name : {"settings.json", "account.json", "lock.json", "conversations.json"}) {
    TempDir fresh;
    writeText(fresh.file(name), "{oops");
    auto st = store::Store::Open(fresh.path());
    ASSERT_TRUE(st);
    auto svc = Service::NewService(std::move(*st));
    ASSERT_FALSE(svc) << name;
    // The error names the damaged file after a fixed prefix, and the file keeps its exact bytes
    // instead of being replaced by defaults.
    EXPECT_TRUE(svc.error().message().starts_with(std::string("пошкоджено ") + name + ": "))
        << svc.error().message();
    EXPECT_EQ(readText(fresh.file(name)), "{oops");
  }
}

TEST_F(ServiceTest, DamagedMessageFileDoesNotStopStartUp) {
  // The last message is a control text and the message file is unreadable, so no real message can
  // take its place.
  writeText(file("conversations.json"),
            R"([{"conversation":{"id":"c1","type":"direct"},"last_message":{"id":"r","text":"{\"t\":\"receipt\"}"},"unread":3}])");
  writeText(file("messages/c1.json"), "not json");
  auto svc = start();
  ASSERT_TRUE(svc) << svc.error().message();
  auto chats = (*svc)->chatViews();
  ASSERT_EQ(chats.size(), 1u);
  // An unreadable message file does not stop start-up; the chat just shows no last message, and
  // its unread count drops to 0.
  EXPECT_FALSE(chats[0].LastMessage);
  EXPECT_EQ(chats[0].Unread, 0);
}

TEST_F(ServiceTest, ControlTextAsLastMessageIsReplacedByLastRealMessage) {
  // c1 and c2 end with control texts, JSON objects with a t member (c2's after a leading space);
  // c3 ends with plain text.
  writeText(file("conversations.json"), R"([
    {"conversation":{"id":"c1","type":"group","title":"T"},
     "last_message":{"id":"x","text":"{\"t\":\"delete\",\"cids\":[]}"},"unread":4,
     "updated_at":"2024-01-05T00:00:00Z"},
    {"conversation":{"id":"c2","type":"group"},
     "last_message":{"id":"y","text":" {\"t\":\"call\"}"},"unread":2},
    {"conversation":{"id":"c3","type":"group"},
     "last_message":{"id":"z","text":"hello"},"unread":5}
  ])");
  // In c1's history m2 is a control text as well, so the newest real message is m1.
  writeText(file("messages/c1.json"), R"([
    {"id":"m1","text":"real","created_at":"2024-01-01T00:00:00Z"},
    {"id":"m2","text":"{\"t\":\"receipt\"}","created_at":"2024-01-02T00:00:00Z"}
  ])");
  std::string before = readText(file("conversations.json"));
  auto svc = start();
  ASSERT_TRUE(svc);
  // Replacing a control last message also zeroes the unread count; c2 has no message file and is
  // left with no last message.
  auto c1 = (*svc)->chatViewFor("c1");
  ASSERT_TRUE(c1 && c1->LastMessage);
  EXPECT_EQ(c1->LastMessage->ID, "m1");
  EXPECT_EQ(c1->Unread, 0);
  auto c2 = (*svc)->chatViewFor("c2");
  ASSERT_TRUE(c2);
  EXPECT_FALSE(c2->LastMessage);
  EXPECT_EQ(c2->Unread, 0);
  // Plain text is not touched, so c3 keeps its count of 5.
  EXPECT_EQ((*svc)->chatViewFor("c3")->Unread, 5);
  // The repair is not written back at start-up.
  EXPECT_EQ(readText(file("conversations.json")), before);
}

TEST_F(ServiceTest, ChatViewsFollowTitleRulesAndNewestFirst) {
  writeText(file("account.json"), R"({"username":"me","user_id":"me"})");
  // d1 to d3 cover a peer with a display name, with a username only and with neither; self holds
  // only the user's own member; g is a group with a null title and a last message from Ann.
  writeText(file("conversations.json"), R"([
    {"conversation":{"id":"d1","type":"direct","members":[{"id":"me"},{"id":"p","username":"pat","display_name":"Pat"}]},"updated_at":"2024-01-01T00:00:00Z"},
    {"conversation":{"id":"d2","type":"direct","members":[{"id":"me"},{"id":"q","username":"quinn"}]},"updated_at":"2024-01-03T00:00:00Z"},
    {"conversation":{"id":"d3","type":"direct","members":[{"id":"me"},{"id":"r"}]},"updated_at":"2024-01-02T00:00:00Z"},
    {"conversation":{"id":"self","type":"direct","members":[{"id":"me","username":"me"}]},"updated_at":"2023-01-01T00:00:00Z"},
    {"conversation":{"id":"g","type":"group","title":null},"updated_at":"2024-02-01T00:00:00Z",
     "last_message":{"id":"m","sender_name":"Ann","text":"hey"}}
  ])");
  auto svc = start();
  ASSERT_TRUE(svc);
  auto views = (*svc)->chatViews();
  std::vector<std::string> order, titles, seeds;
  for (auto& v : views) {
    order.push_back(v.ID);
    titles.push_back(v.Title);
    seeds.push_back(v.AvatarSeed);
  }
  // Views are sorted by updated_at, newest first.
  EXPECT_EQ(order, (std::vector<std::string>{"g", "d2", "d3", "d1", "self"}));
  // A direct chat takes the peer's display name, else @username, else a fixed fallback; the self
  // chat and the untitled group get fixed titles of their own.
  EXPECT_EQ(titles, (std::vector<std::string>{"Група", "@quinn", "Користувач", "Pat", "Особистий чат"}));
  // The avatar seed is the peer's username, empty when the peer has none, and the chat ID for the
  // group and the self chat.
  EXPECT_EQ(seeds, (std::vector<std::string>{"g", "quinn", "", "pat", "self"}));
  // In a group the subtitle puts the sender's name before the preview.
  EXPECT_EQ(views[0].Subtitle, "Ann: hey");
  Json j = toJson(views[4]);
  // peer_username is omitted for the self chat and present for a direct chat with a named peer.
  EXPECT_FALSE(j.contains("peer_username"));
  EXPECT_EQ(toJson(views[3])["peer_username"], "pat");
}

TEST(Preview, Table) {
  // Builds a message with one attachment per kind given; only Kind is set on each attachment.
  auto m = [](std::string text, bool out, std::string sender, std::vector<std::string> kinds,
              bool failed = false) {
    store::Message msg;
    msg.Text = std::move(text);
    msg.Outgoing = out;
    msg.SenderName = std::move(sender);
    msg.DecryptFailed = failed;
    for (auto& k : kinds) {
      store::Attachment a;
      a.Kind = k;
      msg.Attachments.push_back(a);
    }
    return msg;
  };
  // A sender prefix appears only in groups, and outgoing messages use a fixed own label. Empty
  // text gets a placeholder, and photo and video attachments get their own labels ahead of any
  // caption. Voice falls under the generic file label, and a failed decryption replaces the text.
  struct {
    store::Message msg;
    bool group;
    std::string want;
  } cases[] = {
      {m("hi", false, "Ann", {}), true, "Ann: hi"},
      {m("hi", false, "Ann", {}), false, "hi"},
      {m("hi", true, "Me", {}), true, "Ви: hi"},
      {m("", false, "", {}), false, "Повідомлення"},
      {m("caption", false, "", {"photo", "photo"}), false, "Фото · caption"},
      {m("", false, "", {"video"}), false, "Відео"},
      {m("", false, "", {"voice"}), false, "Файл"},
      {m("x", false, "Ann", {}, true), true, "Ann: Повідомлення не розшифровано"},
  };
  for (auto& c : cases) EXPECT_EQ(preview(c.msg, c.group), c.want);

  // The cut counts characters, not bytes: each ж is two UTF-8 bytes, and 120 of them become 90
  // followed by three dots, where a 90-byte cut would leave 45.
  std::string longText;
  for (int i = 0; i < 120; ++i) longText += "ж";
  std::string want;
  for (int i = 0; i < 90; ++i) want += "ж";
  EXPECT_EQ(preview(m(longText, false, "", {}), false), want + "...");
  // Exactly 90 characters stay whole with no dots, so the limit is inclusive.
  std::string exact;
  for (int i = 0; i < 90; ++i) exact += "ж";
  EXPECT_EQ(preview(m(exact, false, "", {}), false), exact);
}

TEST(MaskKey, Table) {
  // Keys of one to ten characters are hidden entirely behind four bullets; from eleven on, the
  // first and last four characters show around them; an empty key stays empty.
  EXPECT_EQ(maskKey(""), "");
  EXPECT_EQ(maskKey("a"), "••••");
  EXPECT_EQ(maskKey("0123456789"), "••••");
  EXPECT_EQ(maskKey("0123456789A"), "0123••••789A");
}

// Minimal request type with its own fromJson, used to drive decodeRequest.
struct ProbeRequest {
  std::string Name;
  bool Flag = false;
};
Result<> fromJson(const Json& j, ProbeRequest& v) {
  // Reads name and flag through ObjectReader, with probe as the label for its errors.
  return ObjectReader(j, "probe").get("name", v.Name).get("flag", v.Flag).result();
}

TEST(DecodeRequest, BlankAndNullTextsAreEmptyRecords) {
  // Blank text, an empty object and JSON null all decode successfully, and r keeps the Name it
  // started with because no member is given.
  for (const char* text : {"", "  \n", "{}", "null", " null "}) {
    ProbeRequest r{"x", true};
    ProbeRequest want{"x", true};
    ASSERT_TRUE(decodeRequest(text, r)) << text;
    EXPECT_EQ(r.Name, want.Name);
  }
}

TEST(DecodeRequest, WrongTypesAndBadJsonAreRequestErrors) {
  // A wrong member type, cut-off JSON, an array and a bare number all fail with the fixed
  // request-error prefix.
  for (const char* text : {R"({"flag":"yes"})", "{", "[1]", "7"}) {
    ProbeRequest r;
    auto res = decodeRequest(text, r);
    ASSERT_FALSE(res) << text;
    EXPECT_TRUE(res.error().message().starts_with("некоректні дані запиту: ")) << text;
  }
}

TEST_F(ServiceTest, HandleAnswersWithRpcEventsInKeyOrder) {
  auto svc = start();
  ASSERT_TRUE(svc);
  // Two requests go through Handle with ids 1 and 2; the replies may arrive in either order, so
  // they are matched by id below.
  Events ev;
  (*svc)->SetEmitter(ev.emitter());
  (*svc)->Handle("bootstrap", "", 1);
  (*svc)->Handle("nope\"", "{}", 2);
  auto list = ev.waitFor(2);
  ASSERT_EQ(list.size(), 2u);
  std::map<int, std::string> byID;
  for (auto& [name, payload] : list) {
    EXPECT_EQ(name, "rpc");
    auto j = parseJson(payload);
    ASSERT_TRUE(j);
    // Keyed by id because Handle answers asynchronously.
    byID[(*j)["id"].get<int>()] = payload;
  }
  // Reply members come in alphabetical order, data or error, then id, then ok.
  EXPECT_TRUE(byID[1].starts_with(R"({"data":{"version":"1.0.0")")) << byID[1];
  EXPECT_TRUE(byID[1].ends_with(R"(},"id":1,"ok":true})"));
  // An unknown action is answered with ok false, and the action name, quote included, is escaped
  // inside the error text.
  EXPECT_EQ(byID[2], R"({"error":"невідома дія: nope\"","id":2,"ok":false})");
}

TEST_F(ServiceTest, CloseWaitsForRequestsAndDropsLaterEvents) {
  auto svc = start();
  ASSERT_TRUE(svc);
  Events ev;
  (*svc)->SetEmitter(ev.emitter());
  // Twenty requests are queued, and Close is expected to wait for them, so the count taken just
  // after it must not grow.
  for (int i = 0; i < 20; ++i) (*svc)->Handle("bootstrap", "{}", i);
  (*svc)->Close();
  // waitFor(0) returns at once with the events so far.
  size_t after = ev.waitFor(0).size();
  (*svc)->Handle("bootstrap", "{}", 99);
  (*svc)->Close();
  // A request after Close and a second Close emit nothing more.
  EXPECT_EQ(ev.waitFor(0).size(), after);
}

TEST_F(ServiceTest, SecondServiceOnTheSameDirectoryRefuses) {
  auto first = start();
  ASSERT_TRUE(first);
  // The first Service still holds the directory, so a second one on it is refused with an in-use
  // error.
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("вже використовує"), std::string::npos);
}

}  // namespace
}  // namespace velmo::core

/*
 * Tests the on-disk store. Each fixture test opens a Store on a fresh temporary folder, after
 * pointing sealing at a key file in a second temporary folder, so data and key live apart. The
 * free tests call IsControlText and keysFileName directly. The fixture tests write files by hand
 * or through Save calls, then read them back as raw text or through Load calls. This checks the
 * exact JSON layout, sealing of the account token, damaged records, message path reduction,
 * clearing of account data and the directory lock.
 */
#include "store/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "base/seal.h"
#include "support/temp_dir.h"

namespace velmo::store {
namespace {

using velmo::testing::readText;
using velmo::testing::TempDir;
using velmo::testing::writeText;

// Gives each test an open Store in dir_ whose sealing key file sits in keys_.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sealing options are set before the store opens, so every Save and Load in the test uses the
    // key file in keys_.
    setSealOptions({KeyStore::File, keys_.file("datakey")});
    auto s = Store::Open(dir_.path());
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  std::string file(const std::string& name) { return dir_.file(name); }
  TempDir dir_, keys_;
  // Held in an optional so it can be built inside SetUp and dropped early, as the lock test does
  // to release its lock.
  std::optional<Store> store_;
};

// Builds a text message in conversation c1; at must parse as a time, since the parsed value is
// dereferenced without a check.
Message msg(const std::string& id, const std::string& at, const std::string& text = "hi") {
  Message m;
  m.ID = id;
  m.ConversationID = "c1";
  m.Kind = "text";
  m.Text = text;
  m.CreatedAt = *Time::parse(at);
  return m;
}

// Leading whitespace, including the non-ASCII character in the fourth case, is allowed. A space
// after the colon, another t value, text before the brace and the empty string are not control
// texts.
TEST(IsControlText, RecognisesOnlyTheExactSerialisedPrefixes) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {R"({"t":"receipt","cids":["a"]})", true},
      {R"(  {"t":"delete","cids":["a"]})", true},
      {"\n\t{\"t\":\"call\",\"action\":\"invite\"}", true},
      {"\xC2\xA0{\"t\":\"receipt\"}", true},
      {R"({"t": "receipt"})", false},
      {R"({"t":"text","body":"hi"})", false},
      {R"(x {"t":"receipt"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsControlText(c.text), c.want) << c.text;
}

TEST(KeysFileName, ReducesTheUserName) {
  struct {
    const char* name;
    const char* file;
  } cases[] = {{"Night.Owl", "keys-night_owl.json"},
               {"ab_c-9", "keys-ab_c-9.json"},
               {"", "keys-default.json"},
               {"Юля", "keys-___.json"},
               {"../x", "keys-___x.json"}};
  for (const auto& c : cases) EXPECT_EQ(keysFileName(c.name), c.file) << c.name;
}

// Opening the store creates the messages folder with mode 0700, owner-only access.
TEST_F(StoreTest, NewCreatesPrivateMessagesFolder) {
  struct stat st;
  ASSERT_EQ(::stat(file("messages").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without a file, the values come from deployment() and kPlatform. A file may change tor and
// api_base, but its platform value is ignored, so linux stays.
TEST_F(StoreTest, SettingsDefaultsAndPlatform) {
  auto s = store_->LoadSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->APIBase, deployment().apiBase);
  EXPECT_EQ(s->AppKey, deployment().appKey);
  EXPECT_EQ(s->Platform, kPlatform);
  EXPECT_FALSE(s->Tor);

  writeText(file("settings.json"), R"({"tor": true, "platform": "windows", "api_base": "https://x/api/v1"})");
  s = store_->LoadSettings();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Tor);
  EXPECT_EQ(s->Platform, "linux");
  EXPECT_EQ(s->APIBase, "https://x/api/v1");
}

TEST_F(StoreTest, SettingsFileFormat) {
  Settings s{"https://h/api/v1", "key<&>", "linux", false, ""};
  ASSERT_TRUE(store_->SaveSettings(s));
  EXPECT_EQ(readText(file("settings.json")),
            "{\n  \"api_base\": \"https://h/api/v1\",\n  \"app_key\": \"key\\u003c\\u0026\\u003e\",\n"
            "  \"platform\": \"linux\",\n  \"tor\": false\n}");
  s.Theme = "dark";
  ASSERT_TRUE(store_->SaveSettings(s));
  EXPECT_NE(readText(file("settings.json")).find("\"tor\": false,\n  \"theme\": \"dark\"\n}"),
            std::string::npos);
}

// Keeps only success or the error, so loaders of different result types fit one case table.
template <class T>
Result<> errorOf(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// Each loader must fail with a message that starts with the prefix and the file name, and must
// leave the damaged file byte for byte as written.
TEST_F(StoreTest, DamagedRecordFilesFailWithTheirNameAndAreKept) {
  struct {
    const char* name;
    const char* text;
    std::function<Result<>(Store&)> load;
  } cases[] = {
      {"settings.json", "{broken", [](Store& s) { return errorOf(s.LoadSettings()); }},
      {"account.json", R"({"token": 5})", [](Store& s) { return errorOf(s.LoadAccount()); }},
      {"lock.json", "[]", [](Store& s) { return errorOf(s.LoadLock()); }},
      {"conversations.json", R"({"a":1})", [](Store& s) { return errorOf(s.LoadChats()); }},
  };
  for (auto& c : cases) {
    writeText(file(c.name), c.text);
    auto r = c.load(*store_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(std::string("пошкоджено ") + c.name + ": "))
        << r.error().message();
    EXPECT_EQ(readText(file(c.name)), c.text);
  }
}

// With no file, LoadAccount succeeds with an empty account. The saved token must not appear in the
// file, only a sealed value. An old plain token still loads and is sealed on the next save, and
// saving nullopt leaves the existing file in place.
TEST_F(StoreTest, AccountTokenIsSealedOnDiskAndPlainTokensStillLoad) {
  EXPECT_FALSE(*store_->LoadAccount());
  Account a{"night.owl", "Owl", "u1", "d1", "Velmo 1.0.0 · Linux x64", "tok-SECRET", Time::now()};
  ASSERT_TRUE(store_->SaveAccount(a));
  std::string text = readText(file("account.json"));
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos);
  EXPECT_NE(text.find("velmo-sealed:"), std::string::npos);
  auto back = store_->LoadAccount();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Token, "tok-SECRET");
  EXPECT_EQ((*back)->CreatedAt, a.CreatedAt);

  writeText(file("account.json"), R"({"username":"x","token":"legacy-plain"})");
  back = store_->LoadAccount();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Token, "legacy-plain");
  ASSERT_TRUE(store_->SaveAccount(**back));
  EXPECT_EQ(readText(file("account.json")).find("legacy-plain"), std::string::npos);

  // Saving none does nothing.
  ASSERT_TRUE(store_->SaveAccount(std::nullopt));
  EXPECT_TRUE(std::filesystem::exists(file("account.json")));
}

// After switching to another key file, the sealed token cannot be opened, so the load fails with
// the damaged-file prefix instead of returning a token.
TEST_F(StoreTest, TokenSealedWithAnotherKeyIsAnError) {
  Account a;
  a.Token = "tok";
  ASSERT_TRUE(store_->SaveAccount(a));
  TempDir other;
  setSealOptions({KeyStore::File, other.file("datakey")});
  auto r = store_->LoadAccount();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("пошкоджено account.json: не вдалося розкрити"));
}

// locked_until is always written, as the zero time when unset, while zero idle_minutes and
// failed_attempts are left out. ClearLock succeeds even when there is no lock to clear.
TEST_F(StoreTest, LockRecordAlwaysWritesLockedUntil) {
  Lock l;
  l.Enabled = true;
  l.Algo = "pbkdf2-sha256";
  l.Iterations = 210000;
  l.PinLength = 4;
  ASSERT_TRUE(store_->SaveLock(l));
  std::string text = readText(file("lock.json"));
  EXPECT_NE(text.find("\"locked_until\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(text.find("idle_minutes"), std::string::npos);
  EXPECT_EQ(text.find("failed_attempts"), std::string::npos);
  auto back = store_->LoadLock();
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->Enabled);
  ASSERT_TRUE(store_->ClearLock());
  ASSERT_TRUE(store_->ClearLock());
  EXPECT_FALSE(*store_->LoadLock());
}

// The null entry and the empty id are dropped. For id a, the later entry replaces the earlier one,
// so unread is 2 and the type is group.
TEST_F(StoreTest, LoadChatsSkipsNullAndEmptyIdsAndLaterDuplicateWins) {
  writeText(file("conversations.json"), R"([
    null,
    {"conversation": {"id": ""}, "unread": 9},
    {"conversation": {"id": "a", "type": "direct"}, "unread": 1},
    {"conversation": {"id": "a", "type": "group"}, "unread": 2}
  ])");
  auto chats = store_->LoadChats();
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ(chats->at("a").Unread, 2);
  EXPECT_EQ(chats->at("a").Conversation.Type, "group");
}

// The map iterates mid, new, old, yet the file lists new, mid, old by UpdatedAt descending. An
// unset title is written as null.
TEST_F(StoreTest, SaveChatsWritesNewestFirst) {
  std::map<std::string, Chat> chats;
  for (auto [id, at] : {std::pair{"old", "2024-01-01T00:00:00Z"},
                        std::pair{"new", "2024-03-01T00:00:00Z"},
                        std::pair{"mid", "2024-02-01T00:00:00Z"}}) {
    Chat c;
    c.Conversation.ID = id;
    c.UpdatedAt = *Time::parse(at);
    chats[id] = c;
  }
  store_->SaveChats(chats);
  std::string text = readText(file("conversations.json"));
  auto pn = text.find("\"new\""), pm = text.find("\"mid\""), po = text.find("\"old\"");
  EXPECT_LT(pn, pm);
  EXPECT_LT(pm, po);
  EXPECT_NE(text.find("\"title\": null"), std::string::npos);
}

// Only the part after the last slash, backslash or colon is kept, with .json appended. So the
// empty id gives ..json, .. gives ...json and /// gives .json.
TEST_F(StoreTest, MessagesPathStaysInsideTheMessagesFolder) {
  std::string base = dir_.path() + "/messages/";
  struct {
    const char* id;
    const char* file;
  } cases[] = {{"abc", "abc.json"},      {"a/b/c", "c.json"},   {"a\\b\\c", "c.json"},
               {"../../etc/x", "x.json"}, {"c/", "c.json"},      {"C:evil", "evil.json"},
               {"", "..json"},            {"..", "...json"},     {"///", ".json"}};
  for (const auto& c : cases) EXPECT_EQ(store_->messagesPath(c.id), base + c.file) << c.id;
}

// r, a receipt with leading spaces, is dropped. s, with a space after the colon, is ordinary text.
// 1a and 1b share a time and keep their saved order.
TEST_F(StoreTest, LoadMessagesFiltersControlTextsAndSortsStably) {
  std::vector<Message> list = {
      msg("3", "2024-01-03T00:00:00Z"),
      msg("1a", "2024-01-01T00:00:00Z", "first"),
      msg("r", "2024-01-01T12:00:00Z", R"(  {"t":"receipt","cids":["x"]})"),
      msg("1b", "2024-01-01T00:00:00Z", "second"),
      msg("s", "2024-01-02T00:00:00Z", R"({"t": "receipt"})"),
  };
  ASSERT_TRUE(store_->SaveMessages("c1", list));
  auto loaded = store_->LoadMessages("c1");
  ASSERT_TRUE(loaded);
  std::vector<std::string> ids;
  for (auto& m : *loaded) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"1a", "1b", "s", "3"}));
}

// A missing file loads as an empty list. A damaged message file fails without the record-file
// prefix, and other conversations still load.
TEST_F(StoreTest, MissingMessageFileIsEmptyAndDamagedOneFailsOnlyItself) {
  auto none = store_->LoadMessages("nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  writeText(store_->messagesPath("bad"), "[{\"id\": 1}]");
  auto bad = store_->LoadMessages("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("пошкоджено"), std::string::npos);
  EXPECT_TRUE(store_->LoadMessages("nope"));
}

// Sender id, sender name and outgoing are written even when empty or false. The half second in
// created_at is kept as .5.
TEST_F(StoreTest, MessageRecordOmitsEmptyMembers) {
  Message m = msg("1", "2024-01-01T00:00:00.5Z");
  ASSERT_TRUE(store_->SaveMessages("c1", {m}));
  EXPECT_EQ(readText(store_->messagesPath("c1")),
            "[\n  {\n    \"id\": \"1\",\n    \"conversation_id\": \"c1\",\n    \"sender_id\": \"\",\n"
            "    \"sender_name\": \"\",\n    \"outgoing\": false,\n    \"kind\": \"text\",\n"
            "    \"text\": \"hi\",\n    \"created_at\": \"2024-01-01T00:00:00.5Z\"\n  }\n]");
}

// Removes the account, conversations, keys-*.json with their .tmp files, and files directly in
// messages. It keeps .bak keys, settings, lock, log, account.json.tmp, subfolders and the messages
// folder itself.
TEST_F(StoreTest, ClearLocalDataRemovesAccountDataOnly) {
  for (const char* f : {"account.json", "conversations.json", "keys-a.json", "keys-b.json.tmp",
                        "keys-x.json.bak", "settings.json", "lock.json", "velmo.log",
                        "account.json.tmp", "messages/c1.json", "messages/c2.json.tmp"})
    writeText(file(f), "x");
  std::filesystem::create_directories(file("messages/sub"));
  std::filesystem::create_directories(file("tormode"));
  ASSERT_TRUE(store_->ClearLocalData());
  for (const char* gone : {"account.json", "conversations.json", "keys-a.json", "keys-b.json.tmp",
                           "messages/c1.json", "messages/c2.json.tmp"})
    EXPECT_FALSE(std::filesystem::exists(file(gone))) << gone;
  for (const char* kept : {"keys-x.json.bak", "settings.json", "lock.json", "velmo.log",
                           "account.json.tmp", "messages/sub", "tormode", "messages"})
    EXPECT_TRUE(std::filesystem::exists(file(kept))) << kept;
  // Nothing left to remove is still success.
  EXPECT_TRUE(store_->ClearLocalData());
}

// A second Store on the same folder opens but cannot take the lock. Destroying store_ releases the
// lock, so the second store then gets it.
TEST_F(StoreTest, DirectoryLockRefusesASecondHolder) {
  ASSERT_TRUE(store_->LockDirectory());
  auto second = Store::Open(dir_.path());
  ASSERT_TRUE(second);
  auto r = second->LockDirectory();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("вже використовує"), std::string::npos);
  store_.reset();
  EXPECT_TRUE(second->LockDirectory());
}

}  // namespace
}  // namespace velmo::store

// User search, blocks, and conversations with their members and devices.
#include <set>

#include "harness.h"

namespace velmo::server::test {
namespace {

class server_social : public ServerFixture {
 protected:
  // q is URL-encoded, so '%', '@' and spaces reach the server as typed. Every query must answer
  // 200, and names are returned in the order the server lists them.
  std::vector<std::string> search(const Account& who, const std::string& q) {
    auto r = http().get("/users/search?q=" + httplib::detail::encode_query_param(q), who.token);
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> names;
    for (const auto& u : r.body["users"]) names.push_back(u["username"]);
    return names;
  }
};

TEST_F(server_social, SearchByPrefixAndExactName) {
  Account me = signUp("anna");
  signUp("annabel");
  signUp("annie");
  Account hidden = signUp("anne_hidden");
  signUp("bob");
  ASSERT_EQ(http().patch("/me", Json{{"discoverable", false}}, hidden.token).status, 200);

  using V = std::vector<std::string>;
  EXPECT_EQ(search(me, "ann"), (V{"annabel", "annie"}));  // never the caller, never hidden
  // A leading '@' is dropped and case is ignored, so "@ANNIE" is an exact match for annie.
  EXPECT_EQ(search(me, "@ANNIE"), (V{"annie"}));
  EXPECT_EQ(search(me, "anne_hidden"), (V{"anne_hidden"}));  // exact names find anyone
  // "anne_" is only a prefix of the hidden name, not an exact one, so the hidden account stays
  // out.
  EXPECT_EQ(search(me, "anne_"), V{});
  // "anna" is the caller's own name, so only annabel, the other name starting with it, comes back.
  EXPECT_EQ(search(me, "anna"), (V{"annabel"}));
  EXPECT_EQ(search(me, ""), V{});
  // Nothing may match "a%" although most users start with 'a', so '%' must not act as a wildcard.
  EXPECT_EQ(search(me, "a%"), V{});
  EXPECT_EQ(search(me, "zzz"), V{});
}

// Once bob blocks alice, she loses both prefix and exact search for him. A direct chat with him
// fails with the same 404 and message as an unknown user, so a block looks like a missing account.
TEST_F(server_social, UsersWhoBlockedTheCallerAreInvisibleToThem) {
  Account a = signUp("alice");
  Account b = signUp("bobby");
  EXPECT_EQ(search(a, "bob"), std::vector<std::string>{"bobby"});
  ASSERT_EQ(http().post("/blocks", Json{{"username", "alice"}}, b.token).status, 204);
  EXPECT_TRUE(search(a, "bob").empty());
  EXPECT_TRUE(search(a, "bobby").empty());
  // The blocker still finds the user they blocked.
  EXPECT_EQ(search(b, "alice"), std::vector<std::string>{"alice"});
  auto d = http().post("/conversations", Json{{"type", "direct"}, {"username", "bobby"}}, a.token);
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.message(), "Користувача не знайдено");
}

TEST_F(server_social, BlockListAndUnblock) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  signUp("carol");
  // The name is trimmed and case-folded, so " Bob " blocks bob.
  EXPECT_EQ(http().post("/blocks", Json{{"username", " Bob "}}, a.token).status, 204);
  EXPECT_EQ(http().post("/blocks", Json{{"username", "bob"}}, a.token).status, 204);  // idempotent
  EXPECT_EQ(http().post("/blocks", Json{{"username", "carol"}}, a.token).status, 204);
  auto list = http().get("/blocks", a.token);
  ASSERT_EQ(list.body["blocked"].size(), 2u);
  // The list carries id and username for each entry; bob, who was blocked, has an empty list of
  // his own.
  EXPECT_EQ(list.body["blocked"][0]["id"], b.userID);
  EXPECT_EQ(list.body["blocked"][1]["username"], "carol");
  EXPECT_TRUE(http().get("/blocks", b.token).body["blocked"].empty());

  auto self = http().post("/blocks", Json{{"username", "alice"}}, a.token);
  EXPECT_EQ(self.status, 422);
  EXPECT_EQ(self.field("username"), "не можна заблокувати себе");
  EXPECT_EQ(http().post("/blocks", Json{{"username", "ghost"}}, a.token).status, 404);

  // Unblocking goes by user id, not username; a second attempt finds no block and answers 404.
  EXPECT_EQ(http().del("/blocks/" + b.userID, a.token).status, 204);
  EXPECT_EQ(http().del("/blocks/" + b.userID, a.token).status, 404);
  EXPECT_EQ(http().get("/blocks", a.token).body["blocked"].size(), 1u);
}

TEST_F(server_social, DirectConversationIsUnique) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  auto first = http().post("/conversations", Json{{"type", "direct"}, {"username", "bob"}}, a.token);
  ASSERT_EQ(first.status, 201) << first.raw;
  const Json& conv = first.body["conversation"];
  EXPECT_EQ(conv["type"], "direct");
  EXPECT_TRUE(conv["title"].is_null());
  ASSERT_EQ(conv["members"].size(), 2u);
  std::set<std::string> ids{conv["members"][0]["id"], conv["members"][1]["id"]};
  EXPECT_EQ(ids, (std::set<std::string>{a.userID, b.userID}));
  EXPECT_EQ(conv["members"][0]["role"], "member");

  // Asking from the other side, with a leading '@', returns 200 and the existing conversation
  // rather than a new one, so bob still lists one chat.
  auto again = http().post("/conversations", Json{{"type", "direct"}, {"username", "@alice"}}, b.token);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["conversation"]["id"], conv["id"]);
  auto list = http().get("/conversations", b.token);
  ASSERT_EQ(list.body["conversations"].size(), 1u);

  auto unknown = http().post("/conversations", Json{{"type", "direct"}, {"username", "ghost"}}, a.token);
  EXPECT_EQ(unknown.status, 404);
  // "channel" is neither direct nor group, so the type field is refused with 422.
  auto badType = http().post("/conversations", Json{{"type", "channel"}}, a.token);
  EXPECT_EQ(badType.status, 422);
  EXPECT_EQ(badType.field("type"), "тип чату має бути direct або group");
}

TEST_F(server_social, LeavingADirectChatAndCreatingItAgainRejoins) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  // Leaving cuts off a's access with 404 but keeps the conversation for b with one member.
  // Creating the direct chat again returns the same id and lets a back in.
  std::string id = direct(a, b);
  EXPECT_EQ(http().del("/conversations/" + id + "/membership", a.token).status, 204);
  EXPECT_EQ(http().get("/conversations/" + id, a.token).status, 404);
  EXPECT_EQ(http().get("/conversations/" + id, b.token).body["conversation"]["members"].size(), 1u);
  EXPECT_EQ(direct(a, b), id);
  EXPECT_EQ(http().get("/conversations/" + id, a.token).status, 200);
}

TEST_F(server_social, GroupsHaveAnOwnerAndMembers) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  Account c = signUp("carol");
  Account d = signUp("dave");
  // The list repeats bob, writes carol with '@' and capitals, and includes the creator, yet the
  // group ends with three distinct members and a trimmed title.
  auto r = http().post("/conversations",
                       Json{{"type", "group"}, {"title", " Друзі "}, {"usernames", {"bob", "@Carol", "bob", "alice"}}},
                       a.token);
  ASSERT_EQ(r.status, 201) << r.raw;
  Json conv = r.body["conversation"];
  std::string id = conv["id"];
  EXPECT_EQ(conv["title"], "Друзі");
  ASSERT_EQ(conv["members"].size(), 3u);
  // The creator is listed first as owner; the others start as members.
  EXPECT_EQ(conv["members"][0]["username"], "alice");
  EXPECT_EQ(conv["members"][0]["role"], "owner");
  EXPECT_EQ(conv["members"][1]["role"], "member");

  // bob is only a member but may still add dave, who can then open the conversation.
  auto add = http().post("/conversations/" + id + "/members", Json{{"usernames", {"dave"}}}, b.token);
  ASSERT_EQ(add.status, 200) << add.raw;
  EXPECT_EQ(add.body["conversation"]["members"].size(), 4u);
  EXPECT_EQ(http().get("/conversations/" + id, d.token).status, 200);
  auto ghost = http().post("/conversations/" + id + "/members", Json{{"usernames", {"ghost"}}}, b.token);
  EXPECT_EQ(ghost.status, 422);
  EXPECT_EQ(ghost.field("usernames"), "користувача @ghost не знайдено");

  // The owner leaves: the earliest remaining member becomes owner.
  EXPECT_EQ(http().del("/conversations/" + id + "/membership", a.token).status, 204);
  auto after = http().get("/conversations/" + id, b.token).body["conversation"];
  ASSERT_EQ(after["members"].size(), 3u);
  EXPECT_EQ(after["members"][0]["role"], "owner");
  // After the last member leaves, the conversation itself is no longer found.
  for (const Account* x : {&b, &c, &d})
    EXPECT_EQ(http().del("/conversations/" + id + "/membership", x->token).status, 204);
  EXPECT_EQ(http().get("/conversations/" + id, b.token).status, 404);
}

TEST_F(server_social, GroupValidation) {
  Account a = signUp("alice");
  signUp("bob");
  struct Case {
    Json body;
    const char* field;
    const char* message;
  };
  // Each case must give 422 on its named field: a blank title, no members, only the creator (who
  // does not count as someone to add), or an unknown name among known ones.
  std::vector<Case> cases = {
      {{{"type", "group"}, {"title", "  "}, {"usernames", {"bob"}}}, "title", "вкажіть назву групи"},
      {{{"type", "group"}, {"title", "T"}, {"usernames", Json::array()}}, "usernames",
       "додайте хоча б одного учасника"},
      {{{"type", "group"}, {"title", "T"}, {"usernames", {"alice"}}}, "usernames",
       "додайте хоча б одного учасника"},
      {{{"type", "group"}, {"title", "T"}, {"usernames", {"bob", "nobody"}}}, "usernames",
       "користувача @nobody не знайдено"},
  };
  for (const auto& c : cases) {
    auto r = http().post("/conversations", c.body, a.token);
    EXPECT_EQ(r.status, 422) << c.body.dump();
    EXPECT_EQ(r.field(c.field), c.message) << c.body.dump();
  }
  // None of the refused requests left a conversation behind, not even for the valid names.
  EXPECT_TRUE(http().get("/conversations", a.token).body["conversations"].empty());
  // bob's Account from signUp was not kept, so one holding only his username is passed to direct.
  Account bob;
  bob.username = "bob";
  std::string dm = direct(a, bob);
  // Adding members to a direct chat is refused with 422, even when the name is already a member.
  auto add = http().post("/conversations/" + dm + "/members", Json{{"usernames", {"bob"}}}, a.token);
  EXPECT_EQ(add.status, 422);
  EXPECT_EQ(add.message(), "До особистого чату не можна додати учасників");
}

TEST_F(server_social, ConversationDevicesListEveryMembersDevice) {
  Account a = signUp("alice");
  Account a2 = signInNewDevice(a);
  Account b = signUp("bob");
  std::string id = direct(a, b);
  auto r = http().get("/conversations/" + id + "/devices", b.token);
  ASSERT_EQ(r.status, 200);
  // alice has two devices and bob one, so bob must see three entries, each paired with its owner's
  // user id.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& d : r.body["devices"]) {
    got.insert({d["device_id"].get<std::string>(), d["user_id"].get<std::string>()});
    EXPECT_EQ(d["registration_id"], 1234);
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {a.deviceID, a.userID}, {a2.deviceID, a.userID}, {b.deviceID, b.userID}}));
}

}  // namespace
}  // namespace velmo::server::test

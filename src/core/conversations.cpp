// The conversation table: refresh from the server and the blocked-user cache.
#include <mutex>

#include "core/service.h"

namespace velmo::core {

// Rebuilds the chat table from the server list: conversations the server no longer returns are
// dropped. The last message, unread count and update time carry over for known ones, and new ones
// start with their creation time.
Result<> Service::refreshConversations(const Context& ctx) {
  if (!isAuthenticated()) return fail("потрібно увійти в акаунт");
  auto list = checked(newClient().Conversations(ctx));
  if (!list) return std::unexpected(list.error());
  {
    std::unique_lock lk(mu_);
    std::map<std::string, store::Chat> next;
    for (const auto& conv : *list) {
      store::Chat c;
      c.Conversation = conv;
      c.UpdatedAt = conv.CreatedAt;
      if (auto old = chats_.find(conv.ID); old != chats_.end()) {
        c.LastMessage = old->second.LastMessage;
        c.Unread = old->second.Unread;
        c.UpdatedAt = old->second.UpdatedAt;
      }
      next[conv.ID] = std::move(c);
    }
    chats_ = std::move(next);
    saveChatsLocked();
  }
  // The event is sent after mu_ is released.
  emit("chats", arrayJson(chatViews()));
  return {};
}

void Service::cacheBlocked(const std::vector<api::User>& users) {
  // Replaces the whole set; entries without an id are skipped.
  std::set<std::string> next;
  for (const auto& u : users)
    if (!u.ID.empty()) next.insert(u.ID);
  std::unique_lock lk(blockedMu_);
  blocked_ = std::move(next);
}

bool Service::isBlocked(const std::string& userID) {
  // An empty id is never blocked.
  if (userID.empty()) return false;
  std::shared_lock lk(blockedMu_);
  return blocked_.count(userID) > 0;
}

}  // namespace velmo::core

// The data directory and its JSON record files.
//
// A `Store` names one data directory; it holds no other state and has no lock of its own: the
// service serialises writes of the same file (two writes of one file share one ".tmp" name).
// Every record file is replaced atomically, so a crash leaves the old or the new file. Damaged
// settings, account, lock and conversation files fail with "пошкоджено <file>: <reason>" and are
// never overwritten by a load; a damaged message file fails only its conversation.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/records.h"

namespace velmo::store {

class Store {
 public:
  // Locates the data directory ($VELMO_DATA, else "Velmo" in the user's configuration folder)
  // and creates it with its "messages" folder (0700).
  static Result<Store> New();
  // The same for a given directory.
  static Result<Store> Open(const std::string& dir);

  const std::string& Dir() const { return dir_; }

  // Takes an exclusive lock on the directory for the life of this process (or until the Store
  // and its copies are gone), so that two programs never write the same files.
  Result<> LockDirectory();

  Result<Settings> LoadSettings() const;
  Result<> SaveSettings(const Settings& s) const;
  // None when the file does not exist; the token comes back unsealed.
  Result<std::optional<Account>> LoadAccount() const;
  // Writes the account with its token sealed; does nothing for none.
  Result<> SaveAccount(const std::optional<Account>& a) const;
  Result<std::optional<Lock>> LoadLock() const;
  Result<> SaveLock(const std::optional<Lock>& l) const;
  Result<> ClearLock() const;
  Result<std::map<std::string, Chat>> LoadChats() const;
  // Write failures are swallowed: the in-memory table stays authoritative.
  void SaveChats(const std::map<std::string, Chat>& chats) const;
  // Control payloads are dropped; sorted oldest first (stable).
  Result<std::vector<Message>> LoadMessages(const std::string& conversationID) const;
  Result<> SaveMessages(const std::string& conversationID, const std::vector<Message>& msgs) const;
  // Removes the account, the conversation list, the key files and the message files.
  Result<> ClearLocalData() const;

  // The message file of a conversation; never outside the "messages" folder.
  std::string messagesPath(const std::string& conversationID) const;
  // The keys file of a user (Signal key state).
  std::string keysPath(const std::string& username) const;

  // Shared read (with the "пошкоджено" prefix on decode failures) and atomic write.
  template <class T>
  Result<> readJSON(const std::string& name, T& out) const {
    auto j = readJSONValue(name);
    if (!j) return std::unexpected(j.error());
    auto r = decodeJson(*j, out, name);
    if (!r) return std::unexpected(Error::wrap("пошкоджено " + name, r.error()));
    return {};
  }
  Result<> writeJSON(const std::string& name, const Json& value) const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  Result<Json> readJSONValue(const std::string& name) const;

  std::string dir_;
  std::shared_ptr<int> dirLock_;
};

// Whether a stored message text is a control payload (receipt, delete, call signal).
bool IsControlText(std::string_view text);
// "keys-" + the user name reduced to [a-z0-9_-] + ".json".
std::string keysFileName(const std::string& username);

}  // namespace velmo::store

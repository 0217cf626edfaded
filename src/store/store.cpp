/*
 * Maps one data directory onto its record files: settings, account, lock and the conversation list
 * at the top, one JSON file per conversation under messages, and one keys file per user. Loaders
 * turn a NotFound read error into defaults, none or an empty result and return every other error;
 * saves replace their files atomically with mode 0600. Opening creates the folders but takes no
 * lock; LockDirectory is a separate call.
 */
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/platform.h"
#include "base/seal.h"

namespace velmo::store {

namespace {

constexpr const char* kSettings = "settings.json";
constexpr const char* kAccount = "account.json";
constexpr const char* kChats = "conversations.json";
constexpr const char* kLock = "lock.json";
constexpr const char* kMessages = "messages";

// Reports whether a white-space character starts at byte i and stores its byte length in len, e.g.
// U+00A0 is the two bytes C2 A0 and sets len to 2, while U+3000 is E3 80 80 and sets 3.
bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  // Unicode white space that can start or end a text: U+0085, U+00A0, U+1680, U+2000-U+200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    len = 2;
    return true;
  }
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {
    len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
    len = 3;
    return true;
  }
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
    len = 3;
    return true;
  }
  return false;
}

std::string_view trimLeft(std::string_view s) {
  size_t len;
  while (!s.empty() && isSpaceAt(s, 0, len)) s.remove_prefix(len);
  return s;
}

// An empty variable counts as unset; with neither variable set the result is empty and New fails.
std::string configDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return "";
}

bool notExist(const Error& e) { return e.is(ErrorKind::NotFound); }

}  // namespace

bool IsControlText(std::string_view text) {
  // Only the start matters, so trimming the left end is enough.
  std::string_view t = trimLeft(text);
  // The prefixes are matched byte for byte after the trim, so a payload with a space after a colon
  // is not control text, while one whose type starts with receipt, such as receipts, is.
  return t.starts_with(R"({"t":"receipt)") || t.starts_with(R"({"t":"delete)") ||
         t.starts_with(R"({"t":"call)");
}

std::string keysFileName(const std::string& username) {
  std::string name;
  // Example: Ana.Bé lowers to ana, turns the dot into _, keeps b, and é (C3 A9) yields one _ from
  // its lead byte while the continuation byte, with top bits 10, is skipped, giving
  // keys-ana_b_.json.
  for (unsigned char c : username) {
    char l = static_cast<char>(std::tolower(c));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_')
      name += l;
    else if (c < 0x80 || (c & 0xC0) == 0xC0)  // one "_" per character, not per byte
      name += '_';
  }
  if (name.empty()) name = "default";
  return "keys-" + name + ".json";
}

Result<Store> Store::New() {
  std::string dir;
  if (const char* d = std::getenv("VELMO_DATA"); d && *d) {
    dir = d;
  } else {
    std::string base = configDir();
    if (base.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    dir = base + "/Velmo";
  }
  return Open(dir);
}

Result<Store> Store::Open(const std::string& dir) {
  if (auto r = makeDirs(joinPath(dir, kMessages), 0700); !r) return std::unexpected(r.error());
  return Store(dir);
}

Result<> Store::LockDirectory() {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + dir_, errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; the lock belongs
  // to this open descriptor, so even a second Store in the same process is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return fail("теку даних " + dir_ + " вже використовує інший запущений екземпляр Velmo");
    return fail(errnoError("lock " + dir_, e));
  }
  // The shared_ptr deleter closes the descriptor, which releases the lock when the last copy of
  // this Store is gone; copies made before this call hold no lock.
  dirLock_ = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return {};
}

Result<Json> Store::readJSONValue(const std::string& name) const {
  // Read errors pass through unchanged, so loaders can still test them for NotFound; only a parse
  // failure gets the prefix.
  auto text = readFile(joinPath(dir_, name));
  if (!text) return std::unexpected(text.error());
  auto j = parseJson(*text);
  if (!j) return std::unexpected(Error::wrap("пошкоджено " + name, j.error()));
  return j;
}

Result<> Store::writeJSON(const std::string& name, const Json& value) const {
  return writeFileAtomic(joinPath(dir_, name), encodeJsonIndent(value), 0600);
}

Result<Settings> Store::LoadSettings() const {
  Settings s;
  auto r = readJSON(kSettings, s);
  // Only NotFound falls back to defaults; an empty API base and app key are then filled from the
  // deployment, and the platform always comes from kPlatform, whatever the file says.
  if (!r && !notExist(r.error())) return std::unexpected(r.error());
  if (!r) s = Settings{};
  if (s.APIBase.empty()) s.APIBase = deployment().apiBase;
  if (s.AppKey.empty()) s.AppKey = deployment().appKey;
  s.Platform = kPlatform;
  return s;
}

Result<> Store::SaveSettings(const Settings& s) const { return writeJSON(kSettings, toJson(s)); }

Result<std::optional<Account>> Store::LoadAccount() const {
  Account a;
  auto r = readJSON(kAccount, a);
  if (!r) {
    if (notExist(r.error())) return std::optional<Account>();
    return std::unexpected(r.error());
  }
  // The stored token is sealed; if it fails to unseal, the whole account load fails under the
  // account file's prefix.
  auto token = unseal(a.Token);
  if (!token) return std::unexpected(Error::wrap(std::string("пошкоджено ") + kAccount, token.error()));
  a.Token = *token;
  return std::optional<Account>(std::move(a));
}

Result<> Store::SaveAccount(const std::optional<Account>& a) const {
  if (!a) return {};
  // A copy is sealed so the caller's account keeps its plain token; an empty token is written as
  // it is.
  Account out = *a;
  if (!out.Token.empty()) {
    auto sealed = seal(out.Token);
    if (!sealed) return std::unexpected(sealed.error());
    out.Token = *sealed;
  }
  return writeJSON(kAccount, toJson(out));
}

Result<std::optional<Lock>> Store::LoadLock() const {
  Lock l;
  auto r = readJSON(kLock, l);
  if (!r) {
    if (notExist(r.error())) return std::optional<Lock>();
    return std::unexpected(r.error());
  }
  return std::optional<Lock>(std::move(l));
}

Result<> Store::SaveLock(const std::optional<Lock>& l) const {
  if (!l) return {};
  return writeJSON(kLock, toJson(*l));
}

Result<> Store::ClearLock() const { return removeFile(joinPath(dir_, kLock)); }

Result<std::map<std::string, Chat>> Store::LoadChats() const {
  std::vector<std::optional<Chat>> list;
  // The file is an array of optional chats, so null entries are accepted and then skipped, as are
  // chats without a conversation ID; when two entries share an ID, the later one wins.
  auto r = readJSON(kChats, list);
  std::map<std::string, Chat> out;
  if (!r) {
    if (notExist(r.error())) return out;
    return std::unexpected(r.error());
  }
  for (auto& c : list) {
    if (!c || c->Conversation.ID.empty()) continue;
    out[c->Conversation.ID] = std::move(*c);
  }
  return out;
}

void Store::SaveChats(const std::map<std::string, Chat>& chats) const {
  std::vector<const Chat*> list;
  for (const auto& [id, c] : chats) list.push_back(&c);
  // Newest first by UpdatedAt; std::sort is not stable, so chats with equal times may come out in
  // any order.
  std::sort(list.begin(), list.end(),
            [](const Chat* a, const Chat* b) { return a->UpdatedAt > b->UpdatedAt; });
  Json arr = Json::array();
  for (const Chat* c : list) arr.push_back(toJson(*c));
  (void)writeJSON(kChats, arr);
}

std::string Store::messagesPath(const std::string& conversationID) const {
  std::string p = conversationID;
  std::string name;
  if (p.empty()) {
    name = ".";
  } else {
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    // A drive prefix and all but the last path component are dropped, e.g. C:a\b/ loses the
    // trailing slash, then C:, and becomes b, giving messages/b.json; an empty ID gives ..json.
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
      p = p.substr(2);
    auto pos = p.find_last_of("/\\");
    if (pos != std::string::npos) p = p.substr(pos + 1);
    name = p;  // empty when the identifier was only separators
  }
  return joinPath(joinPath(dir_, kMessages), name + ".json");
}

std::string Store::keysPath(const std::string& username) const {
  return joinPath(dir_, keysFileName(username));
}

Result<std::vector<Message>> Store::LoadMessages(const std::string& conversationID) const {
  std::vector<Message> msgs;
  auto text = readFile(messagesPath(conversationID));
  if (!text) {
    if (notExist(text.error())) return msgs;
    return std::unexpected(text.error());
  }
  auto r = decodeText(*text, msgs, "[]Message");
  if (!r) return std::unexpected(r.error());
  std::erase_if(msgs, [](const Message& m) { return IsControlText(m.Text); });
  std::stable_sort(msgs.begin(), msgs.end(),
                   [](const Message& a, const Message& b) { return a.CreatedAt < b.CreatedAt; });
  return msgs;
}

Result<> Store::SaveMessages(const std::string& conversationID,
                             const std::vector<Message>& msgs) const {
  return writeFileAtomic(messagesPath(conversationID), encodeJsonIndent(listJson(msgs)), 0600);
}

Result<> Store::ClearLocalData() const {
  std::optional<Error> first;
  // Keeps only the first failure other than NotFound and lets every later removal still run.
  auto note = [&](const Result<>& r) {
    if (!r && !first && !notExist(r.error())) first = r.error();
  };
  note(removeFile(joinPath(dir_, kAccount)));
  note(removeFile(joinPath(dir_, kChats)));
  // Removes the matching non-directory entries of one folder; with lstat a symbolic link is
  // removed itself rather than its target, entries that cannot be examined are skipped, and a
  // missing folder is not an error.
  auto sweep = [&](const std::string& dir, auto match) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (errno != ENOENT && !first) first = errnoError("open " + dir, errno);
      return;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = joinPath(dir, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (match(name)) note(removeFile(path));
    }
    ::closedir(d);
  };
  sweep(dir_, [](const std::string& n) {
    return n.starts_with("keys-") && (n.ends_with(".json") || n.ends_with(".json.tmp"));
  });
  sweep(joinPath(dir_, kMessages), [](const std::string&) { return true; });
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace velmo::store

/*
 * Starts and runs the single service object: it locks the data directory, loads the settings,
 * account, lock and chats into memory, then either stops while the app lock is on or starts the
 * background configuration fetch and loads the Signal keys. Run-time fields are read and written
 * under mu_, which is shared for reads; chatViews, emit and GetState copy what they need and
 * release it before calling out. Page requests arrive through Handle, each as a task in requests_,
 * and their answers leave as "rpc" events through the emitter. Close stops the request tasks, then
 * the background tasks, and only then drops the emitter and the log.
 */
#include "core/service.h"

#include <algorithm>
#include <mutex>

#include "base/file.h"

namespace velmo::core {

Result<std::unique_ptr<Service>> Service::NewService() {
  auto st = store::Store::New();
  // Any store failure (for example an unusable data directory) is returned as the start-up error,
  // and no Service is built.
  if (!st) return std::unexpected(st.error());
  return NewService(std::move(*st));
}

Result<std::unique_ptr<Service>> Service::NewService(store::Store st) {
  std::unique_ptr<Service> s(new Service(std::move(st)));
  // On a failed start the unique_ptr is dropped here, so the destructor runs Close on a
  // half-started service.
  if (auto r = s->start(); !r) return std::unexpected(r.error());
  return s;
}

Result<> Service::start() {
  // Two processes on one directory would overwrite each other's records.
  if (auto r = store_.LockDirectory(); !r) return r;

  auto settings = store_.LoadSettings();
  if (!settings) return std::unexpected(settings.error());
  // The loaded settings are written back at once, and a failed write aborts start-up just like a
  // failed read.
  if (auto r = store_.SaveSettings(*settings); !r) return r;

  auto account = store_.LoadAccount();
  if (!account) return std::unexpected(account.error());
  auto lock = store_.LoadLock();
  if (!lock) return std::unexpected(lock.error());
  auto chats = store_.LoadChats();
  if (!chats) return std::unexpected(chats.error());

  // A control payload stored as the last message (older files) is replaced by the last real
  // message of the conversation.
  for (auto& [id, chat] : *chats) {
    if (!chat.LastMessage || !store::IsControlText(chat.LastMessage->Text)) continue;
    auto msgs = store_.LoadMessages(id);
    if (msgs && !msgs->empty())
      chat.LastMessage = msgs->back();
    else
      chat.LastMessage.reset();
    // The unread count of a repaired chat is reset, so it no longer counts the control payload.
    chat.Unread = 0;
  }

  {
    std::unique_lock lk(mu_);
    settings_ = std::move(*settings);
    account_ = std::move(*account);
    chats_ = std::move(*chats);
    lock_ = std::move(*lock);
    // locked_ is true only for an enabled lock; a saved but disabled lock leaves the service
    // unlocked.
    locked_ = lock_ && lock_->Enabled;
  }

  {
    api::HttpOptions opts;
    opts.timeout = std::chrono::seconds(60);
    httpClient_ = std::make_shared<api::HttpClient>(opts);
  }

  if (auto lg = Logger::open(joinPath(store_.Dir(), "velmo.log")); lg) logger_ = std::move(*lg);

  // While locked nothing else starts until the user unlocks.
  if (isLocked()) return {};

  // The server's public configuration, fetched in the background (Tor mode waits for Tor first).
  Context root = background_.root();
  // The task captures this, so it must finish before the Service is destroyed; Close joins
  // background_ for that reason.
  background_.spawn([this, root] {
    Context ctx = root.withTimeout(std::chrono::seconds(120));
    ensureConfig(ctx);
  });

  loadEngineAtStart();
  return {};
}

void Service::loadEngineAtStart() {
  std::optional<store::Account> account;
  {
    std::shared_lock lk(mu_);
    account = account_;
  }
  // No engine is loaded without a saved, non-empty token; GetState then reports Auth as false.
  if (!account || account->Token.empty()) return;
  auto engine = signal::NewEngine(keysPath(account->Username));
  if (!engine) {
    logf("cannot load signal keys: %v", engine.error());
    // A keys file that fails to load clears the token and saves the account. The next snapshot
    // therefore shows the user as signed out instead of signed in without keys.
    std::unique_lock lk(mu_);
    account_->Token.clear();
    (void)store_.SaveAccount(account_);
    return;
  }
  std::unique_lock lk(mu_);
  engine_ = std::shared_ptr<signal::Engine>(std::move(*engine));
  // Polling of the inbox starts here once receiving exists.
}

Service::~Service() { Close(); }

void Service::Close() {
  // call_once makes repeated calls, including the one from the destructor, do nothing after the
  // first.
  std::call_once(closeOnce_, [this] {
    // Request tasks are stopped first because they can start server calls and raise events. The
    // emitter is cleared only after both groups are joined, so no task can reach it after Close.
    requests_.close();
    background_.close();
    {
      std::unique_lock lk(mu_);
      emitter_ = nullptr;
    }
    if (logger_) logger_->close();
  });
}

// Gives "" when no account is loaded; callers hold mu_.
std::string Service::meIDLocked() const { return account_ ? account_->UserID : ""; }

std::optional<LockInfo> Service::lockInfoLocked() const {
  if (!lock_ || !lock_->Enabled) return std::nullopt;
  LockInfo info;
  info.PinLength = lock_->PinLength;
  info.IdleMinutes = lock_->IdleMinutes;
  info.FailedAttempts = lock_->FailedAttempts;
  // Whole seconds of the remaining lock-out: the difference is divided by 10^9, so 2.7 s left
  // gives 2. A value that is not positive becomes 0.
  int64_t left = lock_->LockedUntil.since(Time::now()) / 1000000000LL;
  info.RetryAfter = std::max<int64_t>(0, left);
  return info;
}

void Service::chatViewLocked(const store::Chat& c, const std::string& me, ChatView& v) const {
  const auto& conv = c.Conversation;
  v.ID = conv.ID;
  v.Type = conv.Type;
  v.Members = conv.Members;
  v.MemberCount = static_cast<int64_t>(conv.Members.size());
  v.LastMessage = c.LastMessage;
  v.Unread = c.Unread;
  v.UpdatedAt = c.UpdatedAt;
  v.CreatedAt = conv.CreatedAt;
  v.Conversation = conv;
  v.Title = conv.TitleValue();
  v.AvatarSeed = conv.ID;
  if (conv.Type == "direct") {
    // In a direct chat the peer is the first member whose ID is not the current user's. If no such
    // member exists, the title falls back to "Особистий чат".
    auto peer = std::find_if(conv.Members.begin(), conv.Members.end(),
                             [&](const api::Member& m) { return m.ID != me; });
    if (peer != conv.Members.end()) {
      v.Title = displayName(*peer);
      v.PeerUsername = peer->Username;
      v.AvatarSeed = peer->Username;
    }
    if (v.Title.empty()) v.Title = "Особистий чат";
  } else if (v.Title.empty()) {
    v.Title = "Група";
  }
  // A conversation whose type is "group" gets the sender's name in the preview; every other type
  // does not.
  if (c.LastMessage) v.Subtitle = preview(*c.LastMessage, conv.Type == "group");
}

std::vector<ChatView> Service::chatViews() {
  std::vector<ChatView> out;
  {
    std::shared_lock lk(mu_);
    std::string me = meIDLocked();
    out.reserve(chats_.size());
    for (const auto& [id, c] : chats_) {
      ChatView v;
      chatViewLocked(c, me, v);
      out.push_back(std::move(v));
    }
  }
  // Newest first by UpdatedAt. std::sort is not stable, so chats with equal times may come out in
  // any order. Sorting runs after the shared lock is released.
  std::sort(out.begin(), out.end(),
            [](const ChatView& a, const ChatView& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

std::optional<ChatView> Service::chatViewFor(const std::string& conversationID) {
  std::shared_lock lk(mu_);
  auto it = chats_.find(conversationID);
  if (it == chats_.end()) return std::nullopt;
  ChatView v;
  chatViewLocked(it->second, meIDLocked(), v);
  return v;
}

State Service::GetState() {
  State st;
  {
    std::shared_lock lk(mu_);
    st.Lock = lockInfoLocked();
    // While locked, the snapshot carries only the lock status: no account, settings, configuration
    // or chats.
    if (locked_) {
      st.Locked = true;
      return st;
    }
    if (account_) {
      st.Auth = !account_->Token.empty() && engine_ != nullptr;
      st.User = api::User{account_->UserID, account_->Username, account_->DisplayName};
      st.DeviceID = account_->DeviceID;
      st.DeviceName = account_->DeviceName;
    }
    // The application key reaches the page only as maskKey's hint.
    st.Settings = SafeSettings{settings_.APIBase, settings_.Platform, maskKey(settings_.AppKey),
                               settings_.Tor, settings_.Theme};
    st.Config = config_;
    st.Discoverable = discoverable_;
    st.DataDir = store_.Dir();
  }
  // Called outside the block because chatViews takes mu_ itself.
  st.Chats = chatViews();
  return st;
}

void Service::SetEmitter(Emitter e) {
  std::unique_lock lk(mu_);
  emitter_ = std::move(e);
}

void Service::emit(const std::string& name, const Json& payload) {
  Emitter e;
  {
    std::shared_lock lk(mu_);
    // The emitter is copied under the lock and called without it, so a handler can call back into
    // the service without deadlocking.
    e = emitter_;
  }
  if (!e) return;
  e(name, encodeJson(payload));
}

void Service::Handle(const std::string& action, const std::string& args, int64_t id) {
  Context root = requests_.root();
  requests_.spawn([this, root, action, args, id] {
    // Each request gets its own 90-second limit, derived from the requests_ root that Close
    // cancels.
    Context ctx = root.withTimeout(std::chrono::seconds(90));
    auto result = dispatch(ctx, action, args);
    // Every reply carries "id" and "ok", plus either "data" or the error's message, so the page
    // can match it to its call.
    Json reply = Json::object();
    if (result) reply["data"] = *result;
    else reply["error"] = result.error().message();
    reply["id"] = id;
    reply["ok"] = result.has_value();
    emit("rpc", reply);
  });
}


}  // namespace velmo::core

// The program's settings: a JSON configuration file, then command-line flags over it.
#include <cstdlib>
#include <functional>

#include "app.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"

namespace velmo::server {

namespace {

// Kind decides how a flag's text becomes JSON: Text is stored as is, Flag goes through parseBool,
// Int goes through parseInt64, and List is appended to an array. It also picks the placeholder
// word in helpText.
enum class Kind { Text, Flag, Int, List };

// Each row ties a flag to a configuration-file key, so flags write into the same JSON tree the
// file fills and decode reads both in one way.
struct Setting {
  const char* flag;  // command-line flag without "--"; null: file only
  const char* key;   // path in the configuration file, "." between levels
  Kind kind;
  const char* help;
};

// Every setting of the file; the flags that exist override it.
const std::vector<Setting>& settings() {
  // The vector is built once, on the first call; C++ guarantees one initialization even if threads
  // call at once. Row order is the order of the help text. Three rows have no flag
  // (livekit.api_secret, turn.credential, turn.secret), so those values come only from the file
  // or, for the two secrets, the environment. checkKnownKeys rejects any file key missing here, so
  // a new setting needs a row here and a step in decode.
  static const std::vector<Setting> s = {
      {"listen", "listen", Kind::Text, "HOST:PORT to listen on (default 127.0.0.1:8787)"},
      {"data", "data_dir", Kind::Text,
       "data directory (default $XDG_DATA_HOME/velmo-server, else ~/.local/share/velmo-server)"},
      {"tls-cert", "tls_cert", Kind::Text, "PEM certificate file; with --tls-key serves HTTPS"},
      {"tls-key", "tls_key", Kind::Text, "PEM private key file"},
      {"app-key", "app_keys", Kind::List,
       "accepted X-App-Key value (repeatable); none: read or create DATA/app-key"},
      {"invite-code", "invite_codes", Kind::List, "single-use sign-up invite code (repeatable)"},
      {"name", "name", Kind::Text, "server name shown to clients (default Velmo)"},
      {"registration-enabled", "registration_enabled", Kind::Flag, "allow sign-up (default true)"},
      {"login-enabled", "login_enabled", Kind::Flag, "allow sign-in (default true)"},
      {"invite-code-required", "invite_code_required", Kind::Flag,
       "sign-up needs an invite code (default false)"},
      {"password-min-length", "password_min_length", Kind::Int,
       "minimum password length in bytes (default 10)"},
      {"max-devices-per-user", "max_devices_per_user", Kind::Int, "devices per account (default 5)"},
      {"uploads-enabled", "uploads.enabled", Kind::Flag, "allow attachments (default true)"},
      {"max-file-size-mb", "uploads.max_file_size_mb", Kind::Int,
       "largest attachment blob in MiB (default 25)"},
      {"max-request-size-mb", "uploads.max_request_size_mb", Kind::Int,
       "largest upload request in MiB (default 30)"},
      {"max-photos-per-message", "uploads.max_photos_per_message", Kind::Int,
       "photos per upload (default 4)"},
      {"photo-mime", "uploads.photo_mimes", Kind::List, "accepted photo type (repeatable)"},
      {"video-mime", "uploads.video_mimes", Kind::List, "accepted video type (repeatable)"},
      {"message-retention-days", "message_retention_days", Kind::Int,
       "days before undelivered envelopes, messages and attachments are purged (default 30; 0 "
       "keeps them)"},
      {"inactivity-months", "inactivity_months", Kind::Int,
       "delete accounts inactive for this many months (default: never)"},
      {"prekeys-recommended-min", "prekeys_recommended_min", Kind::Int,
       "one-time pre-keys a device should keep on the server (default 20)"},
      {"livekit-url", "livekit.url", Kind::Text, "LiveKit address for clients (ws:// or wss://)"},
      {"livekit-api-key", "livekit.api_key", Kind::Text, "LiveKit API key"},
      {nullptr, "livekit.api_secret", Kind::Text,
       "LiveKit API secret (file or $VELMO_LIVEKIT_API_SECRET only)"},
      {"livekit-token-ttl", "livekit.token_ttl_seconds", Kind::Int,
       "LiveKit token lifetime in seconds (default 3600)"},
      {"livekit-service-url", "livekit.service_url", Kind::Text,
       "LiveKit room service address (default: from --livekit-url)"},
      {"stun-url", "stun_urls", Kind::List, "STUN server URL (repeatable)"},
      {"turn-url", "turn.urls", Kind::List, "TURN server URL (repeatable)"},
      {"turn-username", "turn.username", Kind::Text, "static TURN user name"},
      {nullptr, "turn.credential", Kind::Text, "static TURN credential (file only)"},
      {nullptr, "turn.secret", Kind::Text,
       "TURN shared secret for time-limited credentials (file or $VELMO_TURN_SECRET only)"},
      {"turn-ttl", "turn.ttl_seconds", Kind::Int, "TURN credential lifetime (default 86400)"},
      {"login-max-failures", "login_max_failures", Kind::Int,
       "failed sign-ins per user name before 429 (default 5)"},
      {"login-window-seconds", "login_window_seconds", Kind::Int,
       "window of the failed sign-in count (default 900)"},
      {"kdf-log-n", "kdf_log_n", Kind::Int, "scrypt cost as log2 N (default 15)"},
      {"threads", "threads", Kind::Int, "request threads (default 32)"},
      {"purge-interval-seconds", "purge_interval_seconds", Kind::Int,
       "seconds between retention purges (default 3600)"},
  };
  return s;
}

// This always returns at least one part. "uploads.enabled" gives ["uploads", "enabled"], "a..b"
// gives ["a", "", "b"], and a key without dots gives itself.
std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = key.find('.', start);
    out.emplace_back(key.substr(start, i == key.npos ? key.npos : i - start));
    if (i == key.npos) return out;
    start = i + 1;
  }
}

// With create set, missing levels are added as objects, a null level is replaced by an object, and
// a missing leaf is added as null, ready for the caller to assign. Without create, nothing is
// written and a missing level gives nullptr. In both modes, a level that exists but is neither
// null nor an object gives nullptr.
Json* lookup(Json& root, std::string_view key, bool create) {
  Json* cur = &root;
  for (const auto& part : splitKey(key)) {
    if (create && cur->is_null()) *cur = Json::object();
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) {
      if (!create) return nullptr;
      (*cur)[part] = nullptr;
      it = cur->find(part);
    }
    cur = &*it;
  }
  return cur;
}

Result<bool> parseBool(std::string_view v) {
  // The comparison ignores ASCII case, so "YES", "On" and "0" are all accepted; any other text is
  // an error.
  std::string s = lowerASCII(v);
  if (s == "true" || s == "yes" || s == "on" || s == "1") return true;
  if (s == "false" || s == "no" || s == "off" || s == "0") return false;
  return fail(format("очікується true або false, а не %q", v));
}

Result<int64_t> parseInt64(std::string_view v) {
  // The text may hold at most 18 characters, so at most 18 digits, which stays below the int64
  // limit of about 9.22e18 and needs no overflow check. The "-" counts toward the 18, so a
  // negative number has at most 17 digits.
  if (v.empty() || v.size() > 18) return fail(format("очікується ціле число, а не %q", v));
  int64_t n = 0;
  size_t i = 0;
  bool neg = v[0] == '-';
  if (neg) i = 1;
  // A lone "-" is rejected. So are "+5", spaces and any other character that is not a digit, at
  // the loop below.
  if (i == v.size()) return fail(format("очікується ціле число, а не %q", v));
  for (; i < v.size(); i++) {
    if (v[i] < '0' || v[i] > '9') return fail(format("очікується ціле число, а не %q", v));
    n = n * 10 + (v[i] - '0');
  }
  return neg ? -n : n;
}

// Checks the file's members against the known settings, so a misspelt key is reported.
Result<> checkKnownKeys(const Json& j, const std::string& prefix) {
  // A member is accepted when its full dotted key equals a setting key. If it is a prefix of one
  // and holds an object, the check recurses into it: "uploads": {"enabled": false} passes through
  // prefix "uploads". Because the prefix test adds ".", "turn" matches "turn.urls" but "tur"
  // matches nothing. A parent key holding a non-object, such as "livekit": 1, is rejected. A known
  // leaf of the wrong type passes here and is caught later by Reader.
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    bool known = false, parent = false;
    for (const auto& s : settings()) {
      known |= key == s.key;
      parent |= std::string_view(s.key).starts_with(key + ".");
    }
    if (parent && it.value().is_object()) {
      if (auto r = checkKnownKeys(it.value(), key); !r) return r;
    } else if (!known) {
      return fail(format("невідомий параметр %q", key));
    }
  }
  return {};
}

std::string defaultDataDir() {
  // XDG_DATA_HOME is used when set and non-empty. Otherwise HOME/.local/share is used, and without
  // HOME the path falls back to "." relative to the working directory.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return joinPath(xdg, "velmo-server");
  const char* home = std::getenv("HOME");
  return joinPath(joinPath(home && *home ? home : ".", ".local/share"), "velmo-server");
}

// Reads typed values from the merged tree. An absent key or a JSON null leaves out untouched, so
// the defaults already in Options stay.
class Reader {
 public:
  explicit Reader(const Json& root) : root_(root) {}
  const Json* at(std::string_view key) const {
    // The const_cast is harmless only because lookup with create false never writes to the tree.
    return lookup(const_cast<Json&>(root_), key, false);
  }
  Result<> text(std::string_view key, std::string& out) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail(format("%s: очікується текст", key));
    out = v->get<std::string>();
    return {};
  }
  Result<> flag(std::string_view key, bool& out) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return {};
    if (!v->is_boolean()) return fail(format("%s: очікується true або false", key));
    out = v->get<bool>();
    return {};
  }
  template <class I>
  Result<> integer(std::string_view key, I& out, int64_t min, int64_t max) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return {};
    // Floating-point values such as 10.0 fail is_number_integer and are rejected. The range is
    // checked in int64 before the value is converted to I.
    if (!v->is_number_integer()) return fail(format("%s: очікується ціле число", key));
    int64_t n = v->get<int64_t>();
    if (n < min || n > max) return fail(format("%s: значення має бути від %d до %d", key, min, max));
    out = I(n);
    return {};
  }
  Result<> list(std::string_view key, std::vector<std::string>& out) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return fail(format("%s: очікується список текстів", key));
    // The list replaces the previous contents rather than adding to them, so a file list replaces
    // the default list of MIME types, and an empty array leaves the list empty.
    out.clear();
    for (const auto& x : *v) {
      if (!x.is_string()) return fail(format("%s: очікується список текстів", key));
      out.push_back(x.get<std::string>());
    }
    return {};
  }

 private:
  const Json& root_;
};

Result<> parseListen(const std::string& listen, Options& o) {
  // The split is at the last colon, so "[::1]:8787" gives port 8787 and, once the brackets are
  // stripped, host "::1". A colon at index 0, as in ":8787", is rejected because the host would be
  // empty. Ports from 0 to 65535 are accepted.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return fail(format("listen: очікується HOST:PORT, а не %q", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto port = parseInt64(listen.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return fail(format("listen: некоректний порт у %q", listen));
  o.host = host;
  o.port = int(*port);
  return {};
}

Result<> decode(const Json& root, Options& o) {
  Reader r(root);
  auto& pc = o.publicConfig;
  auto& up = pc.Uploads_;
  std::string listen = "127.0.0.1:8787";
  // 2^40 is the upper bound for the two settings with no natural maximum: the TURN lifetime and
  // the purge interval.
  const int64_t big = int64_t(1) << 40;
  // The steps run in this order and stop at the first error, so only the earliest bad key in this
  // list is reported.
  std::vector<std::function<Result<>()>> steps = {
      [&] { return r.text("listen", listen); },
      [&] { return r.text("data_dir", o.dataDir); },
      [&] { return r.text("tls_cert", o.tlsCert); },
      [&] { return r.text("tls_key", o.tlsKey); },
      [&] { return r.list("app_keys", o.appKeys); },
      [&] { return r.list("invite_codes", o.inviteCodes); },
      [&] { return r.text("name", pc.Name); },
      [&] { return r.flag("registration_enabled", pc.RegistrationEnabled); },
      [&] { return r.flag("login_enabled", pc.LoginEnabled); },
      [&] { return r.flag("invite_code_required", pc.InviteCodeRequired); },
      [&] { return r.integer("password_min_length", pc.PasswordMinLength, 1, 1024); },
      [&] { return r.integer("max_devices_per_user", pc.MaxDevicesPerUser, 1, 1000); },
      [&] { return r.flag("uploads.enabled", up.Enabled); },
      [&] { return r.integer("uploads.max_file_size_mb", up.MaxFileSizeMB, 1, 100); },
      [&] { return r.integer("uploads.max_request_size_mb", up.MaxRequestSizeMB, 1, 400); },
      [&] { return r.integer("uploads.max_photos_per_message", up.MaxPhotosPerMessage, 1, 16); },
      [&] { return r.list("uploads.photo_mimes", up.PhotoMimes); },
      [&] { return r.list("uploads.video_mimes", up.VideoMimes); },
      [&] { return r.integer("message_retention_days", pc.MessageRetentionDays, 0, 36500); },
      [&]() -> Result<> {
        // 0 and absence both leave InactivityMonths as it was, meaning accounts are never deleted.
        // Only a positive number sets it: 6 sets 6, while 0 changes nothing.
        int64_t months = 0;
        if (auto e = r.integer("inactivity_months", months, 0, 1200); !e) return e;
        if (r.at("inactivity_months") && !r.at("inactivity_months")->is_null() && months > 0)
          pc.InactivityMonths = months;
        return {};
      },
      [&] { return r.integer("prekeys_recommended_min", o.prekeysRecommendedMin, 0, 10000); },
      [&] { return r.text("livekit.url", o.livekit.url); },
      [&] { return r.text("livekit.api_key", o.livekit.apiKey); },
      [&] { return r.text("livekit.api_secret", o.livekit.apiSecret); },
      [&] { return r.integer("livekit.token_ttl_seconds", o.livekit.tokenTTLSeconds, 60, 86400 * 7); },
      [&] { return r.text("livekit.service_url", o.livekit.serviceURL); },
      [&] { return r.list("stun_urls", o.stunURLs); },
      [&] { return r.list("turn.urls", o.turn.urls); },
      [&] { return r.text("turn.username", o.turn.username); },
      [&] { return r.text("turn.credential", o.turn.credential); },
      [&] { return r.text("turn.secret", o.turn.secret); },
      [&] { return r.integer("turn.ttl_seconds", o.turn.ttlSeconds, 60, big); },
      [&] { return r.integer("login_max_failures", o.loginMaxFailures, 1, 1000); },
      [&] { return r.integer("login_window_seconds", o.loginWindowSeconds, 1, 86400 * 30); },
      [&] { return r.integer("kdf_log_n", o.kdfLogN, 10, 20); },
      [&] { return r.integer("threads", o.threads, 2, 1024); },
      [&] { return r.integer("purge_interval_seconds", o.purgeIntervalSeconds, 1, big); },
  };
  for (auto& step : steps)
    if (auto e = step(); !e) return e;
  // Secrets in the environment are applied after the file and flags, so they win over both. An
  // empty variable is ignored.
  if (const char* s = std::getenv("VELMO_LIVEKIT_API_SECRET"); s && *s) o.livekit.apiSecret = s;
  if (const char* s = std::getenv("VELMO_TURN_SECRET"); s && *s) o.turn.secret = s;
  return parseListen(listen, o);
}

}  // namespace

// The help text is generated from settings(), so every flag and every file key appears. The left
// column is padded to 32 characters; a longer entry gets two spaces before its help text.
std::string helpText() {
  std::string s =
      "Usage: velmo-server [--config FILE] [--listen HOST:PORT] [--data DIR] [--app-key KEY]...\n"
      "\n"
      "The REST server of a Velmo deployment. Settings come from the JSON configuration file\n"
      "(--config) and are overridden by flags. Flags take a value as --flag VALUE or\n"
      "--flag=VALUE; repeatable flags replace the file's list.\n"
      "\n"
      "  --config FILE  JSON configuration file\n"
      "  --help         this text\n";
  for (const auto& st : settings()) {
    if (!st.flag) continue;
    std::string left = std::string("  --") + st.flag;
    const char* arg = st.kind == Kind::Flag ? " BOOL" : st.kind == Kind::Int ? " N" : " VALUE";
    left += arg;
    if (left.size() < 32) left.resize(32, ' ');
    else left += "  ";
    s += left + st.help + "\n";
  }
  s += "\nConfiguration file keys (dots are nested objects):\n";
  for (const auto& st : settings()) {
    std::string left = std::string("  ") + st.key;
    if (left.size() < 32) left.resize(32, ' ');
    else left += "  ";
    s += left + st.help + "\n";
  }
  s +=
      "\nExample: velmo-server --listen 127.0.0.1:8787 --data /var/lib/velmo-server "
      "--app-key my-deployment-key\n";
  return s;
}

// The first pass finds --help and --config anywhere in the arguments, so the file is loaded before
// any flag overrides it, whatever the order. --help returns at once, even when other arguments are
// invalid. With several --config arguments, the last one wins.
Result<ProgramOptions> parseProgramOptions(const std::vector<std::string>& args) {
  ProgramOptions p;
  // Pass 1: --help and --config.
  std::string configPath;
  for (size_t i = 0; i < args.size(); i++) {
    const auto& a = args[i];
    if (a == "--help" || a == "-h") {
      p.help = true;
      return p;
    }
    if (a == "--config") {
      if (i + 1 >= args.size()) return fail("--config: не вказано файл");
      configPath = args[++i];
    } else if (a.starts_with("--config=")) {
      configPath = a.substr(9);
    }
  }
  Json root = Json::object();
  if (!configPath.empty()) {
    auto text = readFile(configPath);
    if (!text) return failWrap("файл конфігурації " + configPath, text.error());
    auto j = parseJson(*text);
    if (!j || !j->is_object())
      return fail(format("файл конфігурації %s: очікується об'єкт JSON", configPath));
    root = *j;
    // Unknown keys in the file are rejected before any flag is applied.
    if (auto r = checkKnownKeys(root, ""); !r)
      return failWrap("файл конфігурації " + configPath, r.error());
  }
  // Pass 2: flags over the file.
  std::vector<std::string> listsSeen;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    // The second pass skips --config together with its separate value, which the first pass
    // already used.
    if (a == "--config") {
      i++;
      continue;
    }
    if (a.starts_with("--config=")) continue;
    // Positional arguments and single-dash options other than -h, which the first pass handles,
    // are rejected.
    if (!a.starts_with("--")) return fail(format("невідомий аргумент %q", a));
    std::string name = a.substr(2), value;
    bool inlineValue = false;
    // The split is at the first "=", so the value may contain "=": "--app-key=a=b" gives name
    // "app-key" and value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    const Setting* st = nullptr;
    for (const auto& s : settings())
      if (s.flag && name == s.flag) st = &s;
    if (!st) return fail(format("невідомий прапорець --%s (див. --help)", name));
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail(format("--%s: не вказано значення", name));
      // The separate form takes the next argument even when it starts with "--", so "--name
      // --listen" sets the name to "--listen".
      value = args[++i];
    }
    // The flag writes into the same tree the file filled, so its value replaces the file's value
    // and goes through decode's type and range checks. An Int flag given "abc" fails here, while a
    // number outside the range fails in decode.
    Json* slot = lookup(root, st->key, true);
    if (!slot) return fail(format("--%s: конфлікт із файлом конфігурації", name));
    switch (st->kind) {
      case Kind::Text: *slot = value; break;
      case Kind::Flag: {
        auto b = parseBool(value);
        if (!b) return failWrap("--" + name, b.error());
        *slot = *b;
        break;
      }
      case Kind::Int: {
        auto n = parseInt64(value);
        if (!n) return failWrap("--" + name, n.error());
        *slot = *n;
        break;
      }
      case Kind::List:
        // The first occurrence of a list flag replaces the file's array, and later ones append.
        // "--stun-url A --stun-url B" gives ["A", "B"] whatever the file held.
        if (std::find(listsSeen.begin(), listsSeen.end(), name) == listsSeen.end()) {
          listsSeen.push_back(name);
          *slot = Json::array();
        }
        slot->push_back(value);
        break;
    }
  }
  p.server.port = 8787;
  if (auto r = decode(root, p.server); !r) return std::unexpected(r.error());
  // The default data directory is used only when neither the file nor --data set one.
  if (p.server.dataDir.empty()) p.server.dataDir = defaultDataDir();
  return p;
}

// This runs only when neither the file nor any flag gave an application key. The key is then read
// from DATA/app-key with surrounding whitespace trimmed, and a file that is present but blank is
// an error. Read errors other than a missing file are returned unchanged.
Result<> ensureAppKey(ProgramOptions& p) {
  if (!p.server.appKeys.empty()) return {};
  p.appKeyFile = joinPath(p.server.dataDir, "app-key");
  auto text = readFile(p.appKeyFile);
  if (text) {
    std::string key = trimSpace(*text);
    if (key.empty()) return fail(format("файл ключа застосунку %s порожній", p.appKeyFile));
    p.server.appKeys.push_back(key);
    return {};
  }
  if (text.error().kind() != ErrorKind::NotFound) return std::unexpected(text.error());
  // A missing key file leads to creating the data directory with mode 0700. The new key is then
  // written atomically with mode 0600, and appKeyGenerated tells main to print it once.
  if (auto r = makeDirs(p.server.dataDir, 0700); !r) return r;
  // 24 random bytes give a key of 48 hex characters.
  std::string key = hexEncode(randomBytes(24));
  if (auto r = writeFileAtomic(p.appKeyFile, key + "\n", 0600); !r) return r;
  p.server.appKeys.push_back(key);
  p.appKeyGenerated = true;
  return {};
}

}  // namespace velmo::server

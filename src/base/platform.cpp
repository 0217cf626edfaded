/*
 * Builds the deployment once, on first call, from build-time defaults and an optional JSON file
 * whose path the environment can override.
 */
#include "base/platform.h"

#include <cstdlib>

#include "base/file.h"
#include "base/json.h"

#ifndef VELMO_DEFAULT_API_BASE
#define VELMO_DEFAULT_API_BASE ""
#endif
#ifndef VELMO_DEFAULT_APP_KEY
#define VELMO_DEFAULT_APP_KEY ""
#endif
#ifndef VELMO_DEPLOYMENT_FILE
#define VELMO_DEPLOYMENT_FILE "/etc/velmo/deployment.json"
#endif

namespace velmo {

const Deployment& deployment() {
  static const Deployment d = [] {
    Deployment out{VELMO_DEFAULT_API_BASE, VELMO_DEFAULT_APP_KEY};
    const char* env = std::getenv("VELMO_DEPLOYMENT_FILE");
    std::string path = env && *env ? env : VELMO_DEPLOYMENT_FILE;
    auto text = readFile(path);
    // A missing file, invalid JSON or a non-object keeps the build defaults.
    if (!text) return out;
    auto j = parseJson(*text);
    if (!j || !j->is_object()) return out;
    std::string base, key;
    ObjectReader(*j, "Deployment").get("api_base", base).get("app_key", key);
    // An empty value leaves the build-time value, so the file can override one field alone.
    if (!base.empty()) out.apiBase = base;
    if (!key.empty()) out.appKey = key;
    return out;
  }();
  return d;
}

}  // namespace velmo

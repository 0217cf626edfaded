// What this build is and the deployment it talks to by default.
#pragma once

#include <string>

namespace velmo {

inline constexpr const char* kVersion = "1.0.0";
// The platform the program was built for: the settings' platform, X-Client-Platform, texts.
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kPlatformTitle = "Linux";
inline constexpr const char* kDeviceName = "Velmo 1.0.0 · Linux x64";
inline constexpr const char* kUserAgent = "Velmo/1.0.0 (Linux; desktop)";

struct Deployment {
  std::string apiBase;  // the server's base URL, ending in "/api/v1"
  std::string appKey;   // the default application key
};

// Build-time values (CMake cache), overridden field by field by the deployment file
// ($VELMO_DEPLOYMENT_FILE, else the path fixed at build time) when it exists:
// {"api_base": "...", "app_key": "..."}. Read once.
const Deployment& deployment();

}  // namespace velmo

#pragma once

#include <string>
#include <string_view>

#include "proxy_export.h"

namespace veltrox::proxy {

// The named settings of the product that outlive a start and a stop:
// strings, with booleans stored as "True"/"False". Safe to use from any
// thread. Apart from the root's texts, the core looks up none of them while
// it serves; a connection's settings are typed, in `Settings`, resolved once
// at start.
//
// Names in use:
//   fiddler.network.streaming.abortifclientaborts  (bool) read by the engine
//       at start into Settings::abortWithClient
//   fiddler.certmaker.bc.key, fiddler.certmaker.bc.cert  the root's PEM texts
class VELTROX_PROXY_API Preferences {
 public:
  static std::string GetString(std::string_view name, std::string_view fallback = {});
  static void SetString(std::string_view name, std::string_view value);
  static bool GetBool(std::string_view name, bool fallback);
  static void SetBool(std::string_view name, bool value);
  static long long GetInteger(std::string_view name, long long fallback);
  static void Remove(std::string_view name);
};

}  // namespace veltrox::proxy

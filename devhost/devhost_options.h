// The command line of arx-devhost.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devhost/http_front.h"

namespace arx::devhost {

struct DevhostOptions {
  std::string plugin_path;  // empty: the plugin beside the program (../lib)
  std::string seed_path;
  std::string log_file;
  std::string port_file;  // receives the port once the host listens
  bool quiet = false;
  bool time_calls = false;  // the host's call clock, read at /devhost/timing
  HttpOptions http;
};

// Nothing, with a message (or the usage text for --help), when the arguments are wrong.
std::optional<DevhostOptions> ParseOptions(const std::vector<std::string>& args,
                                           std::string* message);
std::string UsageText();

}  // namespace arx::devhost

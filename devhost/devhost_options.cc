/*
 * Turns the program's arguments into a DevhostOptions, or into a message for the user when they
 * ask for help or something is wrong. ParseOptions goes through the arguments once, from left to
 * right: the options without a value are settled first, then the rest are split into name and
 * value and stored, numbers passing through ParseNumber's range check. Parsing stops at the first
 * error, and a repeated option keeps its last value.
 */
#include "devhost/devhost_options.h"

#include <charconv>

namespace arx::devhost {
namespace {

// Accepts only a whole decimal number within the two inclusive bounds. Empty text, trailing
// characters as in "80x", a leading "+" or space, and overflow all fail, and `out` is then left
// alone.
bool ParseNumber(const std::string& text, long long low, long long high, long long* out) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

// The defaults and limits here are plain text, so a change to the real ones must be made here too.
std::string UsageText() {
  return "usage: arx-devhost [options]\n"
         "  --plugin PATH     plugin library (default: ../lib/plx-be-arx-chat.so beside the "
         "program)\n"
         "  --seed FILE       JSON file with the core's resources: {\"resources\": {path: value}}\n"
         "  --address ADDR    address to listen on (default 127.0.0.1)\n"
         "  --port N          port to listen on (default 8421; 0 picks a free port)\n"
         "  --port-file FILE  write the port there once listening\n"
         "  --max-body BYTES  largest request body accepted (default 8388608)\n"
         "  --timeout SECS    longest wait for a plugin endpoint (default 60)\n"
         "  --log-file FILE   also append the log to FILE\n"
         "  --console DIR     the web console's files, served at / (default: the tree's "
         "devhost/console)\n"
         "  --quiet           no log on standard output\n"
         "  --time-calls      time every call between host and plugin (GET /devhost/timing)\n";
}

std::optional<DevhostOptions> ParseOptions(const std::vector<std::string>& args,
                                           std::string* message) {
  DevhostOptions options;
#ifdef ARX_DEVHOST_CONSOLE_FOLDER
  // Set before the loop so that --console can replace it.
  options.http.console_folder = ARX_DEVHOST_CONSOLE_FOLDER;
#endif
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      *message = UsageText();
      return std::nullopt;
    }
    // Options without a value must be handled before the split below, which would take the next
    // argument as their value. "--quiet=1" does not match here and ends as an unknown option.
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (arg == "--time-calls") {
      options.time_calls = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    // Only the first "=" splits, so "--seed=a=b" gives the value "a=b". Without one, the next
    // argument is the value, whatever it looks like, and the loop skips it.
    size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *message = "missing value for " + arg + "\n" + UsageText();
      return std::nullopt;
    }
    long long number = 0;
    if (name == "--plugin") {
      options.plugin_path = value;
    } else if (name == "--seed") {
      options.seed_path = value;
    } else if (name == "--address") {
      options.http.address = value;
    } else if (name == "--port") {
      if (!ParseNumber(value, 0, 65535, &number)) {
        *message = "--port takes a number from 0 to 65535";
        return std::nullopt;
      }
      options.http.port = static_cast<int>(number);
    } else if (name == "--port-file") {
      options.port_file = value;
    } else if (name == "--max-body") {
      if (!ParseNumber(value, 1, 1ll << 30, &number)) {
        *message = "--max-body takes a number of bytes from 1 to 1073741824";
        return std::nullopt;
      }
      options.http.max_body = static_cast<size_t>(number);
    } else if (name == "--timeout") {
      if (!ParseNumber(value, 1, 3600, &number)) {
        *message = "--timeout takes a number of seconds from 1 to 3600";
        return std::nullopt;
      }
      // The upper bound of 3600 seconds keeps the product at 3600000 ms or less.
      options.http.call_timeout = std::chrono::milliseconds(number * 1000);
    } else if (name == "--console") {
      options.http.console_folder = value;
    } else if (name == "--log-file") {
      options.log_file = value;
    } else {
      *message = "unknown option " + arg + "\n" + UsageText();
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace arx::devhost

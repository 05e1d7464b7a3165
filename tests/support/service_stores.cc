/*
 * Turns service, domain and player into paths under the service's data folder, then writes or
 * deletes files there directly. ServiceHostData encodes the domain, and the roster and
 * conversation functions build their folders on it. Nothing here talks to a running service; a
 * failed roster write is reported through `error`.
 */
#include "service_stores.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace arx::testing {

// "arx.test" becomes "arx%2etest". The loop takes bytes as unsigned, so one above 0x7f still
// prints as two hex digits and fits `escaped` with its percent sign and terminator.
std::string ServicePathEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::string ServiceHostData(const xmpp::testing::DevService& service) {
  return service.dir + "/data/" + ServicePathEncode(service.domain);
}

std::string PlayerAddress(const xmpp::testing::DevService& service, long id) {
  return "sum" + std::to_string(id) + "@" + service.domain;
}

void RemoveConversations(const xmpp::testing::DevService& service, int player) {
  std::string dir = ServiceHostData(service) + "/arx_conversations/" +
                    ServicePathEncode("sum" + std::to_string(player));
  // A player without a conversation folder has nothing to empty, so a failed opendir is no error.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.ends_with(".log")) unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
}

bool WriteRosterStore(const xmpp::testing::DevService& service, int player,
                      const std::vector<long>& friends, std::string* error) {
  std::string dir = ServiceHostData(service) + "/arx_roster";
  // mkdir makes just the last level, so the domain's data folder must exist already.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + dir;
    return false;
  }
  static const char* kGroups[] = {"Duo Partners", "Weekend Squad", "Clash Team"};
  std::string text = "return {\n\t[\"items\"] = {\n";
  for (size_t i = 0; i < friends.size(); ++i) {
    text +=
        "\t\t[\"" + PlayerAddress(service, friends[i]) + "\"] = { [\"subscription\"] = \"both\"; ";
    // Friend 0 gets no group, 1 "Weekend Squad", 2 "Clash Team", 3 "Duo Partners", 4 none again.
    if (i % 4 != 0) text += std::string("[\"group\"] = \"") + kGroups[i % 3] + "\"; ";
    if (i % 5 == 0)
      text += "[\"note\"] = \"met in ranked, season " + std::to_string(i % 9) + "\"; ";
    text += "};\n";
  }
  text +=
      "\t};\n\t[\"groups\"] = { [\"Duo Partners\"] = 1; [\"Weekend Squad\"] = 2; "
      "[\"Clash Team\"] = 3; };\n};\n";
  std::string path = dir + "/sum" + std::to_string(player) + ".dat";
  std::ofstream file(path, std::ios::trunc);
  file << text;
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace arx::testing

/*
 * Turns the data folder of a development chat service into a filled DevService and runs the
 * service's script through bash. Load is the base: it takes the folder from the environment, reads
 * service.env, then the account file that names, then names.txt. StartIn runs the script first,
 * points the environment at the folder and calls Load. Started wraps StartIn to share one instance
 * across the process.
 */
#include "dev_service.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace arx::xmpp::testing {

bool DevService::Load(DevService* service, std::string* error) {
  const char* dir = std::getenv("ARX_DEVSERVICE_DIR");
  if (dir == nullptr || *dir == '\0') {
    *error = "ARX_DEVSERVICE_DIR is not set; run through ctest (label prosody or ejabberd)";
    return false;
  }
  service->dir = dir;
  std::ifstream env(service->dir + "/service.env");
  if (!env) {
    *error = "no service.env in " + service->dir + "; the service's start has not run";
    return false;
  }
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(env, line);) {
    size_t equals = line.find('=');
    // Splits at the first '=', so "A=b=c" stores "b=c" under A; a repeated key keeps its last
    // value.
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  service->kind = values["ARX_DEVSERVICE_KIND"];
  service->host = values["ARX_DEVSERVICE_HOST"];
  // A missing or non-numeric port becomes 0, which the completeness check below rejects.
  service->tls_port = std::atoi(values["ARX_DEVSERVICE_TLS_PORT"].c_str());
  service->domain = values["ARX_DEVSERVICE_DOMAIN"];
  std::istringstream room_domains(values["ARX_DEVSERVICE_ROOM_DOMAINS"]);
  for (std::string domain; std::getline(room_domains, domain, ',');)
    if (!domain.empty()) service->room_domains.push_back(domain);
  service->ca_file = values["ARX_DEVSERVICE_CA"];
  service->other_ca_file = values["ARX_DEVSERVICE_OTHER_CA"];
  service->script = values["ARX_DEVSERVICE_SCRIPT"];
  // Only the exact value "off" turns this on-by-default flag off; a missing key leaves it on.
  service->stream_management = values["ARX_DEVSERVICE_STREAM_MANAGEMENT"] != "off";
  service->resume_window_s = std::atoi(values["ARX_DEVSERVICE_RESUME_WINDOW"].c_str());
  service->stanza_limit = std::strtoul(values["ARX_DEVSERVICE_STANZA_LIMIT"].c_str(), nullptr, 10);
  std::ifstream accounts(values["ARX_DEVSERVICE_ACCOUNTS_FILE"]);
  for (std::string line; std::getline(accounts, line);) {
    std::istringstream fields(line);
    std::string user, password;
    if (fields >> user >> password) service->accounts.emplace_back(user, password);
  }
  std::ifstream names(service->dir + "/names.txt");
  for (std::string line; std::getline(names, line);) {
    // Only the first space separates, so "sum1001 Mira Sol" gives the display name "Mira Sol".
    size_t space = line.find(' ');
    if (space != std::string::npos)
      service->names.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  // Tests log in as accounts 0 and 1, hence at least two; display names may be missing.
  if (service->kind.empty() || service->tls_port == 0 || service->accounts.size() < 2) {
    *error = "incomplete service description in " + service->dir;
    return false;
  }
  return true;
}

const DevService& DevService::Started(const char* default_dir, const char* default_script) {
  // Initialised on the first call only; later calls return the same service whatever their
  // arguments.
  static DevService service = [&] {
    const char* dir = std::getenv("ARX_DEVSERVICE_DIR");
    DevService loaded;
    std::string error;
    if (!StartIn(dir != nullptr ? dir : default_dir, default_script, &loaded, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return loaded;
  }();
  return service;
}

bool DevService::StartIn(const std::string& dir, const std::string& script, DevService* service,
                         std::string* error) {
  std::string start = "bash '" + script + "' start '" + dir + "' >/dev/null";
  if (std::system(start.c_str()) != 0) {
    *error = "the service of " + script + " did not start in " + dir;
    return false;
  }
  // Load reads the folder from the environment, as the tests set it.
  setenv("ARX_DEVSERVICE_DIR", dir.c_str(), 1);
  if (!Load(service, error)) return false;
  // Has to follow Load, which fills in ca_file, and precede the first TLS connection that should
  // trust it.
  setenv("SSL_CERT_FILE", service->ca_file.c_str(), 1);
  return true;
}

std::string DevService::DisplayName(int id) const {
  std::string user = "sum" + std::to_string(id);
  for (const auto& [name_user, name] : names)
    if (name_user == user) return name;
  return "";
}

bool DevService::Run(const std::string& command) const {
  // The command stands unquoted before the folder, the argument order the script also gets in
  // StartIn.
  std::string line = "bash '" + script + "' " + command + " '" + dir + "' >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

}  // namespace arx::xmpp::testing

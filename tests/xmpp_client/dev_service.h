// A development chat service as the tests find it: which server, ports, domains, certificate
// authorities and test accounts, read from the files its script (devservice/prosody.sh or
// devservice/ejabberd.sh) writes into its data folder (ARX_DEVSERVICE_DIR).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace arx::xmpp::testing {

struct DevService {
  // Which server it is: "prosody" runs our service modules, "ejabberd" is a standard server.
  std::string kind;
  std::string host;
  int tls_port = 0;
  std::string domain;
  std::vector<std::string> room_domains;  // multi-user chat services
  std::string ca_file;                    // the authority that issued the server certificate
  std::string other_ca_file;              // an authority that did not
  std::string script;
  std::string dir;
  std::vector<std::pair<std::string, std::string>> accounts;  // user, password
  std::vector<std::pair<std::string, std::string>> names;     // user, display name
  // Whether the server offers stream management, and how long it keeps a dropped session.
  bool stream_management = true;
  int resume_window_s = 0;
  // The most bytes the server takes in a client's stanza; 0 when it did not say.
  size_t stanza_limit = 0;

  // False with `error` set when the service has not been set up.
  static bool Load(DevService* service, std::string* error);
  // For benchmarks, run outside CTest: starts the service in $ARX_DEVSERVICE_DIR (set to
  // `default_dir` when unset) unless it runs, loads it once and trusts its authority through
  // SSL_CERT_FILE. Aborts when the service cannot be had.
  static const DevService& Started(const char* default_dir, const char* default_script);
  // For benchmarks that use more than one service: starts the service of `script` in `dir`
  // unless it runs, loads it and trusts its authority through SSL_CERT_FILE (which a later
  // call moves to its own service). False with `error` set when it cannot be had.
  static bool StartIn(const std::string& dir, const std::string& script, DevService* service,
                      std::string* error);
  // Whether what only our own service modules do is there (login tokens, account states,
  // display names, unasked carbons, IQ answer addresses); tests of it skip elsewhere.
  bool RunsServiceModules() const { return kind == "prosody"; }
  // The password of an account as the client puts it on the wire: both services accept the
  // stored password only behind the "AIR_" prefix.
  std::string LoginPassword(size_t account) const { return "AIR_" + accounts.at(account).second; }
  // The display name of account `id` (1001 upwards); empty when it has none.
  std::string DisplayName(int id) const;
  // Runs the service's script with a command ("start", "stop"); true on success.
  bool Run(const std::string& command) const;
};

}  // namespace arx::xmpp::testing

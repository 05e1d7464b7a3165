// arx-devhost: loads the plugin, serves its API over HTTP and plays the client core.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/devhost_options.h"
#include "devhost/event_stream.h"
#include "devhost/host_log.h"
#include "devhost/http_front.h"
#include "devhost/plugin_host.h"

namespace {

// Follows the /proc/self/exe link, so the default plugin path doesn't depend on the working
// directory: /opt/arx/bin/arx-devhost gives /opt/arx/bin. Falls back to "." when the link can't be
// read.
std::string ProgramDirectory() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return ".";
  std::string path(buffer.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Reads the whole file as bytes. An empty file still counts as read: only `text` notes that
// nothing was inserted, and *out becomes empty.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  *out = text.str();
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace arx::devhost;
  std::string message;
  auto options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &message);
  if (!options) {
    bool help = message == UsageText();
    (help ? std::cout : std::cerr) << message;
    return help ? 0 : 2;
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  HostLog log;
  log.SetQuiet(options->quiet);
  if (!options->log_file.empty() && !log.OpenFile(options->log_file, &message)) {
    std::cerr << "arx-devhost: " << message << "\n";
    return 2;
  }

  CoreStore store;
  if (!options->seed_path.empty()) {
    std::string seed;
    if (!ReadFile(options->seed_path, &seed)) {
      log.Write(2, "devhost", "cannot read seed file '" + options->seed_path + "'");
      return 2;
    }
    if (!store.LoadSeed(seed, &message)) {
      log.Write(2, "devhost", "seed file '" + options->seed_path + "': " + message);
      return 2;
    }
    log.Write(0, "devhost",
              "seeded " + std::to_string(store.Paths().size()) + " core resources from " +
                  options->seed_path);
  }
  CoreService core(store);
  EventStream events;
  PluginHost host(log, core, events);
  // Also switched on from the environment, for programs that start the host for a scenario.
  const char* time_calls = std::getenv("ARX_DEVHOST_TIME_CALLS");
  host.clock().Enable(options->time_calls ||
                      (time_calls != nullptr && *time_calls != '\0' && *time_calls != '0'));

  std::string plugin = options->plugin_path.empty()
                           ? ProgramDirectory() + "/../lib/plx-be-arx-chat.so"
                           : options->plugin_path;
  if (!host.Load(plugin, &message)) {
    log.Write(2, "devhost", message);
    return 1;
  }
  if (!host.Initialize(&message)) {
    log.Write(2, "devhost", message);
    host.Shutdown();
    return 1;
  }
  HttpFront front(log, host, core, events);
  if (!front.Start(options->http, &message)) {
    log.Write(2, "devhost", message);
    host.Shutdown();
    return 1;
  }
  if (!options->port_file.empty()) {
    // Written whole under another name first, so that a reader never sees half a number.
    std::string temporary = options->port_file + ".tmp";
    std::ofstream(temporary) << front.port() << "\n";
    std::rename(temporary.c_str(), options->port_file.c_str());
  }

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  log.Write(
      0, "devhost",
      std::string("received ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  front.Stop();
  host.Shutdown();
  log.Write(0, "devhost", "stopped");
  return 0;
}

/*
 * Reads CPU time and context switches from Linux's /proc text files. The process total comes from
 * one stat line, the switches from the status file of each entry in the task folder. A process
 * that cannot be read gives 0 or an empty map, not an error.
 */
#include "process_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace arx::testing {

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name stands in parentheses and may itself hold spaces or ')', so only the last ')' surely
  // ends it.
  size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  // After the name come the fields from the third on; utime and stime are the 14th and 15th.
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  // Skips eleven fields, 3 to 13, which leaves utime as the next one read.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  // Both are in clock ticks: at 100 ticks a second, 150 + 50 gives 2.0 seconds.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::map<long, ThreadSwitches> ThreadSwitchCounts(pid_t pid) {
  std::map<long, ThreadSwitches> threads;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return threads;
  while (dirent* entry = readdir(d)) {
    long tid = std::atol(entry->d_name);
    // Drops "." and "..", which atol turns into 0.
    if (tid <= 0) continue;
    std::ifstream status(base + "/" + entry->d_name + "/status");
    ThreadSwitches count;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) {
        count.name = line.substr(5);
        count.name.erase(0, count.name.find_first_not_of(" \t"));
      } else if (line.starts_with("voluntary_ctxt_switches:") ||
                 line.starts_with("nonvoluntary_ctxt_switches:")) {
        count.switches += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
    // A thread that ended before its status was opened is still entered, with an empty name and 0
    // switches.
    threads[tid] = count;
  }
  closedir(d);
  return threads;
}

bool IsPluginThread(const std::string& name) {
  return name == "devhost-plugin" || name.starts_with("arx-chat");
}

}  // namespace arx::testing

/*
 * Runs one host program in a folder of its own and sees it to its end. The constructor forks and
 * executes it, WaitForPort polls the port file, and Stop signals and reaps it. Registered secrets
 * are searched for in the log and the collected events once the process is reaped; the destructor
 * does whatever is still left of this before it deletes the folder.
 */
#include "devhost_process.h"

#include "devhost_event_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace arx::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

DevhostProcess::DevhostProcess(const std::string& program, const std::string& plugin,
                               const std::string& seed_text, const std::string& seed_path) {
  // The pid keeps test processes apart and the counter keeps the hosts of one process apart, so
  // their folders do not collide.
  static std::atomic<int> counter{0};
  dir_ = ::testing::TempDir() + "devhost_process_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
  mkdir(dir_.c_str(), 0700);
  log_ = dir_ + "/host.log";
  port_file_ = dir_ + "/port";
  std::string seed = seed_path;
  if (seed.empty()) {
    seed = dir_ + "/seed.json";
    std::ofstream(seed) << seed_text;
  }
  std::vector<std::string> args = {program, "--plugin",    plugin,     "--port",
                                   "0",     "--port-file", port_file_, "--seed",
                                   seed,    "--log-file",  log_,       "--quiet"};
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(127);
  }
}

DevhostProcess::~DevhostProcess() {
  // Stop sets pid_ to -1 when it reaps the child, so the second check tells an abnormal exit,
  // which also returns -1, from a timeout that still needs SIGKILL.
  if (pid_ > 0 && Stop(SIGTERM) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CheckSecrets();
  std::remove(log_.c_str());
  std::remove(port_file_.c_str());
  std::remove((dir_ + "/seed.json").c_str());
  rmdir(dir_.c_str());
}

void DevhostProcess::WatchSecret(const std::string& secret) {
  if (secret.size() < 4) return;  // too short to tell from ordinary text
  secrets_.push_back(secret);
  secrets_.push_back("AIR_" + secret);
  WatchEvents();
}

void DevhostProcess::WatchEvents() {
  // Both WatchSecret and WaitForPort call this, so the reader starts with whichever of secret and
  // port comes last.
  if (events_ || secrets_.empty() || port_ == 0 || pid_ <= 0) return;
  events_ = std::make_unique<DevhostEventReader>(port_);
}

void DevhostProcess::CheckSecrets() {
  if (secrets_.empty()) return;
  std::string text = log();
  if (events_) text += events_->text();
  for (const std::string& secret : secrets_) {
    // A secret inside an encoded PLAIN answer shows as one of three Base64 spellings,
    // depending on where it falls in the groups of three bytes; the middle of each is
    // independent of what surrounds the secret.
    std::vector<std::string> forms = {secret};
    // An 8-byte secret at shift 0 encodes to 12 characters, of which the middle 4 are searched
    // for; at shift 2 it is 10 bytes and 16 characters, which leaves 8.
    for (size_t shift = 0; shift < 3; ++shift) {
      std::string padded = std::string(shift, '\0') + secret;
      // The extra byte takes the terminating NUL that EVP_EncodeBlock writes.
      std::string encoded(4 * ((padded.size() + 2) / 3) + 1, '\0');
      int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(padded.data()),
                                   static_cast<int>(padded.size()));
      // Leave out the groups touched by the unknown neighbours.
      if (length > 8) forms.push_back(encoded.substr(4, static_cast<size_t>(length) - 8));
    }
    for (const std::string& form : forms) {
      if (text.find(form) != std::string::npos)
        ADD_FAILURE() << "the development host's log holds a secret it was given: " << form;
    }
  }
  // Emptying the list makes the destructor's check do nothing when Stop has already made it.
  secrets_.clear();
}

int DevhostProcess::WaitForPort() {
  Eventually([&] { return !ReadFile(port_file_).empty(); });
  std::string text = ReadFile(port_file_);
  port_ = text.empty() ? 0 : std::stoi(text);
  WatchEvents();
  return port_;
}

int DevhostProcess::Stop(int signal_number) {
  kill(pid_, signal_number);
  int status = 0;
  // 600 rounds of 50 ms give the 30 seconds.
  for (int i = 0; i < 600; ++i) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      CheckSecrets();
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace arx::testing

// Times every call between the host and the plugin, in both directions, for finding what
// holds a host thread. A stretch is the time a host thread spends inside the plugin without
// giving the host its thread back: from a call's entry (or the return of a yield the plugin
// made in it) to the call's return (or its next yield); that is what a game's frame waits
// for. Each stretch is filed under its call's label ("GET /arx-chat/v1/friends", "timer
// ...", "event ..."), with the part of it spent in host functions that the plugin called
// meanwhile. Host functions are timed by name, whichever thread calls them; calls from the
// plugin's own threads are filed apart.
//
// Off until enabled; a clock that is off costs a load per call and times nothing. Thread
// contract: any thread may enter, call and read; each thread keeps its own open calls, and
// the figures are behind one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace arx::devhost {

class CallClock {
 public:
  // How a set of durations is summed up. The percentiles come from buckets a quarter of an
  // octave wide (they read the bucket's upper edge); the longest is exact.
  struct Figures {
    uint64_t count = 0;
    int64_t total_ns = 0;
    int64_t longest_ns = 0;
    // Stretches only: the longest of the parts spent outside host functions.
    int64_t longest_own_ns = 0;
    int64_t own_total_ns = 0;
    static constexpr int kBuckets = 128;
    uint32_t buckets[kBuckets] = {};

    void Add(int64_t ns);
    // The duration below which `share` (0 to 1) of the durations lie.
    int64_t Percentile(double share) const;
  };

  // A host call into the plugin, timed from construction to destruction on this thread.
  class Entry {
   public:
    Entry(CallClock& clock, std::string_view label);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    CallClock* clock_;  // null while the clock is off
  };

  // A host function the plugin called. A yield ends the stretch of the call it was made in,
  // and its return begins a new one.
  class HostCall {
   public:
    HostCall(CallClock& clock, const char* function, bool yields = false);
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

   private:
    CallClock* clock_;  // null while the clock is off
    const char* function_;
    bool yields_;
    bool in_stretch_ = false;
    int64_t start_ = 0;
  };

  CallClock() = default;
  CallClock(const CallClock&) = delete;
  CallClock& operator=(const CallClock&) = delete;

  void Enable(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Forgets every figure; calls open now are filed when they end.
  void Reset();

  // The figures as JSON: {"enabled", "longest": {label, ms}, "stretches": [{label, count,
  // totalMs, p50Ms, p99Ms, longestMs, longestOwnMs}], "hostFunctions": [{name, calls,
  // totalMs, p50Ms, longestMs}]}, stretches longest first.
  std::string ReportJson() const;

  // Copies, for tests and tools in process.
  std::map<std::string, Figures> stretches() const;
  std::map<std::string, Figures> host_functions() const;

  // Nanoseconds of the steady clock, or of the source tests set.
  int64_t NowNs() const { return now_ ? now_() : SteadyNs(); }
  void SetTimeSource(int64_t (*now)()) { now_ = now; }

 private:
  static int64_t SteadyNs();
  void Open(std::string_view label);
  void Close();
  // Ends the current segment of the innermost open call of this thread; false when there is
  // none.
  bool Pause();
  void Resume();
  void FileStretch(const std::string& label, int64_t ns, int64_t host_ns);
  void FileHostCall(const char* function, bool from_host_thread, int64_t ns);
  // Adds `ns` to the host time of the innermost open call of this thread.
  static void AddHostTime(int64_t ns);

  std::atomic<bool> enabled_{false};
  int64_t (*now_)() = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, Figures> stretches_;
  std::map<std::string, Figures> host_functions_;
  std::string longest_label_;
  int64_t longest_ns_ = 0;
};

}  // namespace arx::devhost

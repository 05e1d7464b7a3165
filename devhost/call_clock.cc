/*
 * Measures how long a thread stays inside each call into the plugin and how long the host
 * functions called there take, then sums both up by name for a JSON report. An Entry pushes its
 * call onto a per-thread stack and pops and files it when destroyed. A HostCall made meanwhile
 * either adds its time to the innermost call or, if it yields, splits that call into separate
 * stretches. Both act on the back of the stack, so their scopes must nest. The stack needs no
 * lock, while the summed figures are shared and sit behind the mutex.
 */
#include "devhost/call_clock.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace arx::devhost {
namespace {

// The calls into the plugin that this thread has open, innermost last.
struct OpenCall {
  std::string label;
  int64_t start;
  int64_t host_ns;  // spent in host functions since `start`
  bool paused;      // in a yield: the next segment starts at its return
};
thread_local std::vector<OpenCall> open_calls;

// Bucket 0 holds everything under a microsecond; bucket i (from 1) up to 2^(i/4) us.
int BucketOf(int64_t ns) {
  if (ns < 1000) return 0;
  // 1500 ns gives 4 * log2(1.5) = 2.34, floored to 2, so bucket 3, whose upper edge is 2^(3/4) us
  // or 1681 ns. The clamp puts durations beyond the last edge into the last bucket.
  int index = static_cast<int>(std::floor(4 * std::log2(static_cast<double>(ns) / 1000.0))) + 1;
  return std::clamp(index, 1, CallClock::Figures::kBuckets - 1);
}

int64_t UpperEdge(int bucket) {
  return bucket == 0 ? 1000 : static_cast<int64_t>(1000.0 * std::exp2(bucket / 4.0));
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

void CallClock::Figures::Add(int64_t ns) {
  ++count;
  total_ns += ns;
  longest_ns = std::max(longest_ns, ns);
  ++buckets[BucketOf(ns)];
}

// Walks the buckets upward until they hold the wanted rank. With 500, 1500 and 3000 ns and a share
// of 0.5 the rank is ceil(1.5) = 2, reached in bucket 3, so the answer is 1681 ns.
int64_t CallClock::Figures::Percentile(double share) const {
  if (count == 0) return 0;
  uint64_t wanted = static_cast<uint64_t>(std::ceil(share * static_cast<double>(count)));
  // A share of 0 would give rank 0, which bucket 0 satisfies even when it is empty.
  wanted = std::max<uint64_t>(wanted, 1);
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets[i];
    // The edge can lie above every duration filed, so the exact longest caps it.
    if (seen >= wanted) return std::min(UpperEdge(i), longest_ns);
  }
  return longest_ns;
}

int64_t CallClock::SteadyNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether to time is decided once, here: a change through Enable during the call cannot leave an
// Open without its Close.
CallClock::Entry::Entry(CallClock& clock, std::string_view label)
    : clock_(clock.enabled() ? &clock : nullptr) {
  if (clock_) clock_->Open(label);
}

CallClock::Entry::~Entry() {
  if (clock_) clock_->Close();
}

CallClock::HostCall::HostCall(CallClock& clock, const char* function, bool yields)
    : clock_(clock.enabled() ? &clock : nullptr), function_(function), yields_(yields) {
  if (!clock_) return;
  // Pausing comes before the start time is read, so the wait of a yield counts for the host
  // function and not for the stretch. The result is kept so that the destructor resumes only what
  // this object paused.
  in_stretch_ = yields_ ? clock_->Pause() : !open_calls.empty();
  start_ = clock_->NowNs();
}

CallClock::HostCall::~HostCall() {
  if (!clock_) return;
  int64_t ns = clock_->NowNs() - start_;
  clock_->FileHostCall(function_, in_stretch_, ns);
  if (!in_stretch_) return;
  if (yields_) {
    clock_->Resume();
  } else {
    AddHostTime(ns);
  }
}

void CallClock::Open(std::string_view label) {
  open_calls.push_back(OpenCall{std::string(label), NowNs(), 0, false});
}

void CallClock::Close() {
  if (open_calls.empty()) return;
  OpenCall call = std::move(open_calls.back());
  open_calls.pop_back();
  // A call that ends while paused had its last stretch filed by Pause, so nothing is left to file.
  if (!call.paused) FileStretch(call.label, NowNs() - call.start, call.host_ns);
}

bool CallClock::Pause() {
  if (open_calls.empty()) return false;
  OpenCall& call = open_calls.back();
  // Already paused: the stretch is filed, and the outer yield is the one that resumes the call.
  if (call.paused) return false;
  FileStretch(call.label, NowNs() - call.start, call.host_ns);
  call.paused = true;
  return true;
}

void CallClock::Resume() {
  if (open_calls.empty()) return;
  OpenCall& call = open_calls.back();
  call.paused = false;
  call.start = NowNs();
  // The host time so far went out with the stretch that Pause filed; the new stretch starts from
  // none.
  call.host_ns = 0;
}

void CallClock::AddHostTime(int64_t ns) {
  if (!open_calls.empty()) open_calls.back().host_ns += ns;
}

void CallClock::FileStretch(const std::string& label, int64_t ns, int64_t host_ns) {
  std::lock_guard lock(mutex_);
  Figures& figures = stretches_[label];
  figures.Add(ns);
  // `host_ns` is part of `ns`, so the difference is the time spent in the plugin's own code, held
  // at zero or above.
  int64_t own = std::max<int64_t>(ns - host_ns, 0);
  figures.own_total_ns += own;
  figures.longest_own_ns = std::max(figures.longest_own_ns, own);
  if (ns > longest_ns_) {
    longest_ns_ = ns;
    longest_label_ = label;
  }
}

void CallClock::FileHostCall(const char* function, bool from_host_thread, int64_t ns) {
  std::string name = function;
  // The suffix keeps apart calls made where this thread had no open call, and also a yield made
  // inside a call already paused.
  if (!from_host_thread) name += " (plugin thread)";
  std::lock_guard lock(mutex_);
  host_functions_[name].Add(ns);
}

void CallClock::Reset() {
  std::lock_guard lock(mutex_);
  stretches_.clear();
  host_functions_.clear();
  longest_label_.clear();
  longest_ns_ = 0;
}

std::map<std::string, CallClock::Figures> CallClock::stretches() const {
  std::lock_guard lock(mutex_);
  return stretches_;
}

std::map<std::string, CallClock::Figures> CallClock::host_functions() const {
  std::lock_guard lock(mutex_);
  return host_functions_;
}

std::string CallClock::ReportJson() const {
  std::lock_guard lock(mutex_);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("enabled");
  writer.Bool(enabled());
  writer.Key("longest");
  writer.StartObject();
  writer.Key("label");
  writer.String(longest_label_.c_str());
  writer.Key("ms");
  writer.Double(Ms(longest_ns_));
  writer.EndObject();

  // Pointers spare copying each entry's bucket array for the sort. They stay valid because the
  // lock is held until the report is written; for the same reason stretches(), which takes that
  // lock, must not be called here.
  std::vector<const std::pair<const std::string, Figures>*> stretches;
  for (const auto& entry : stretches_) stretches.push_back(&entry);
  std::sort(stretches.begin(), stretches.end(),
            [](auto* a, auto* b) { return a->second.longest_ns > b->second.longest_ns; });
  writer.Key("stretches");
  writer.StartArray();
  for (const auto* entry : stretches) {
    const Figures& f = entry->second;
    writer.StartObject();
    writer.Key("label");
    writer.String(entry->first.c_str());
    writer.Key("count");
    writer.Uint64(f.count);
    writer.Key("totalMs");
    writer.Double(Ms(f.total_ns));
    writer.Key("ownTotalMs");
    writer.Double(Ms(f.own_total_ns));
    writer.Key("p50Ms");
    writer.Double(Ms(f.Percentile(0.5)));
    writer.Key("p99Ms");
    writer.Double(Ms(f.Percentile(0.99)));
    writer.Key("longestMs");
    writer.Double(Ms(f.longest_ns));
    writer.Key("longestOwnMs");
    writer.Double(Ms(f.longest_own_ns));
    writer.EndObject();
  }
  writer.EndArray();

  writer.Key("hostFunctions");
  writer.StartArray();
  for (const auto& [name, f] : host_functions_) {
    writer.StartObject();
    writer.Key("name");
    writer.String(name.c_str());
    writer.Key("calls");
    writer.Uint64(f.count);
    writer.Key("totalMs");
    writer.Double(Ms(f.total_ns));
    writer.Key("p50Ms");
    writer.Double(Ms(f.Percentile(0.5)));
    writer.Key("longestMs");
    writer.Double(Ms(f.longest_ns));
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace arx::devhost

// Binding values against RapidJSON on friend-list shaped data, each beside its
// reference in the same run:
//   BuildAndConvert   10,000 friend records built as BindingProperty and
//                     converted to NativeValue (then released), against the
//                     same data built as a RapidJSON document; by hand, member
//                     by member (_Binding), from the native records through
//                     the registry straight to the native form (_Records), and
//                     through a value first (_RecordsValue).
//   WriteJson         5,000 native friend records written as JSON, straight
//                     (_Binding) and through a value first (_BindingValue),
//                     against RapidJSON's Writer writing them directly.
//   ReadJson          that JSON text read into a BindingProperty, against
//                     RapidJSON's Document parse.
// Allocations are counted by this binary's operator new. At the end the ratio
// reference CPU time / our CPU time is printed for each pair (1.0 = as fast).
// The machines this runs on are shared and page faults are costly there, so
// the C allocator keeps freed memory for both sides alike (no trimming).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <malloc.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "binding/json_reader.h"
#include "binding/json_writer.h"
#include "binding/native_value.h"
#include "binding/type_builder.h"

namespace {
// Runs read this counter just before and just after their timed loop and report the difference, so
// input made before the first read is not counted. It is atomic because operator new can be called
// from any thread. Memory taken with malloc directly, as RapidJSON's default CrtAllocator does,
// never reaches it.
std::atomic<uint64_t> allocations{0};
}

// The library's default array and nothrow forms forward to this one, so they are counted too.
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the next line would take for a failure, and operator new has
  // to return a usable pointer even for size zero.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Has to be replaced together with operator new: the memory comes from malloc, so it must go back
// through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace arx::binding {
namespace {

// The member list is repeated in MakeFriends, Registry, the two builds by hand and
// WriteFriendsDirect. A member added here has to be added there too, or the two sides of a pair no
// longer do the same work.
struct Friend {
  uint64_t summonerId = 0;
  std::string name;
  std::string gameName;
  std::string gameTag;
  std::string availability;
  std::string statusMessage;
  std::string groupName;
  uint32_t groupId = 0;
  std::string product;
  bool isMuted = false;
  int64_t lastSeenOnlineTimestamp = 0;
};

// The lengths of these three tables, 5, 3 and 4, are written out as the moduli in MakeFriends. A
// table made shorter without changing its modulus would be read past its end.
const char* kAvailability[] = {"chat", "away", "dnd", "offline", "mobile"};
const char* kGroups[] = {"General", "Work", "Ranked duo"};
const char* kStatus[] = {"", "in queue", "brb", "Playing ranked"};

// Each record depends on its index alone, so two runs with the same count work on equal data.
// Record 7, for example, gets id 100000049, name "Summoner7", availability "dnd" (7 % 5 = 2),
// status "Playing ranked" (7 % 4 = 3) and group 1, "Work" (7 % 3 = 1).
std::vector<Friend> MakeFriends(size_t count) {
  std::vector<Friend> friends(count);
  for (size_t i = 0; i < count; ++i) {
    Friend& f = friends[i];
    f.summonerId = 100000000 + i * 7;
    f.name = "Summoner" + std::to_string(i);
    f.gameName = "Player" + std::to_string(i);
    f.gameTag = "EUW";
    f.availability = kAvailability[i % 5];
    f.statusMessage = kStatus[i % 4];
    f.groupName = kGroups[i % 3];
    // Uses the same modulus as groupName, so a group's id and name stay in step.
    f.groupId = static_cast<uint32_t>(i % 3);
    f.product = "league_of_legends";
    // True for records 0, 11, 22 and so on.
    f.isMuted = i % 11 == 0;
    f.lastSeenOnlineTimestamp = 1700000000000 + static_cast<int64_t>(i);
  }
  return friends;
}

// Built on the first call and kept until the process ends. The benchmarks call this before they
// read the allocation counter, so building the registry is not charged to the records.
const BindingRegistry& Registry() {
  static BindingRegistry* registry = [] {
    auto* r = new BindingRegistry;
    // Ties each member name to a pointer to the member. The names have to match the ones set by
    // hand in BM_BuildAndConvert_Binding and written by WriteFriendsDirect for the outputs to be
    // comparable.
    RegisterRecord<Friend>(*r, "FriendResource")
        .Field("summonerId", &Friend::summonerId)
        .Field("name", &Friend::name)
        .Field("gameName", &Friend::gameName)
        .Field("gameTag", &Friend::gameTag)
        .Field("availability", &Friend::availability)
        .Field("statusMessage", &Friend::statusMessage)
        .Field("groupName", &Friend::groupName)
        .Field("groupId", &Friend::groupId)
        .Field("product", &Friend::product)
        .Field("isMuted", &Friend::isMuted)
        .Field("lastSeenOnlineTimestamp", &Friend::lastSeenOnlineTimestamp);
    return r;
  }();
  return *registry;
}

// Each count goes both to MakeFriends and to SetPerRecordCounters. A benchmark must use the same
// one in both places, or its per-record figures are scaled wrongly.
constexpr size_t kBuildRecords = 10000;
constexpr size_t kJsonRecords = 5000;

// Call this after the timed loop, when iterations() holds the final number. With 10 iterations of
// 10,000 records, total is 100,000, and 5,500,000 allocations come out as 55 per record.
void SetPerRecordCounters(benchmark::State& state, size_t records, uint64_t allocated) {
  double total = static_cast<double>(state.iterations()) * static_cast<double>(records);
  state.counters["allocs/record"] = static_cast<double>(allocated) / total;
  // kIsRate divides the total by the elapsed time and kInvert turns the result over, which leaves
  // seconds per record: 100,000 records in 0.05 s are 2,000,000 per second, shown as 500 ns.
  state.counters["time/record"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BuildAndConvert_Binding(benchmark::State& state) {
  const std::vector<Friend> friends = MakeFriends(kBuildRecords);
  // Read after the input is made, so the strings of the records themselves are left out.
  uint64_t before = allocations.load();
  for (auto _ : state) {
    BindingProperty list;
    // The RapidJSON side reserves its array in the same way, so neither list has an advantage from
    // knowing its size.
    list.Reserve(friends.size());
    for (const Friend& f : friends) {
      // The new element is filled in place through this reference, so no finished record has to be
      // copied into the list.
      BindingProperty& v = list.Append();
      v["summonerId"].SetUnsigned(f.summonerId);
      v["name"].SetString(f.name);
      v["gameName"].SetString(f.gameName);
      v["gameTag"].SetString(f.gameTag);
      v["availability"].SetString(f.availability);
      v["statusMessage"].SetString(f.statusMessage);
      v["groupName"].SetString(f.groupName);
      v["groupId"].SetUnsigned(f.groupId);
      v["product"].SetString(f.product);
      v["isMuted"].SetBool(f.isMuted);
      v["lastSeenOnlineTimestamp"].SetSigned(f.lastSeenOnlineTimestamp);
    }
    NativeValue native;
    // The list is put together from plain values and no registered record type is involved, hence
    // no registry.
    ToNativeValue(list, nullptr, &native);
    benchmark::DoNotOptimize(native);
    // Releasing inside the loop puts its cost into the measured time and keeps native values from
    // piling up over the iterations. The list is destroyed at the end of the body and is timed as
    // well.
    ReleaseNativeValue(&native);
  }
  SetPerRecordCounters(state, kBuildRecords, allocations.load() - before);
}

void BM_BuildAndConvert_Records(benchmark::State& state) {
  const std::vector<Friend> friends = MakeFriends(kBuildRecords);
  const BindingRegistry& registry = Registry();
  uint64_t before = allocations.load();
  for (auto _ : state) {
    NativeValue native;
    BindingResult written = MakeNativeValue(friends, &registry, &native);
    // SkipWithError marks the run as failed but does not leave the body, so the release below is
    // still reached.
    if (!written.ok()) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(native);
    ReleaseNativeValue(&native);
  }
  SetPerRecordCounters(state, kBuildRecords, allocations.load() - before);
}

// Differs from the _Records run by the intermediate value, so the gap between the two is the price
// of that step.
void BM_BuildAndConvert_RecordsValue(benchmark::State& state) {
  const std::vector<Friend> friends = MakeFriends(kBuildRecords);
  const BindingRegistry& registry = Registry();
  uint64_t before = allocations.load();
  for (auto _ : state) {
    BindingResult value = ToBindingProperty(friends, &registry);
    NativeValue native;
    ToNativeValue(value.value(), &registry, &native);
    benchmark::DoNotOptimize(native);
    ReleaseNativeValue(&native);
  }
  SetPerRecordCounters(state, kBuildRecords, allocations.load() - before);
}

void BM_BuildAndConvert_RapidJson(benchmark::State& state) {
  const std::vector<Friend> friends = MakeFriends(kBuildRecords);
  uint64_t before = allocations.load();
  for (auto _ : state) {
    rapidjson::Document doc;
    // Arrays, members and copied strings take their memory from this allocator. It belongs to the
    // document, so everything is freed when doc goes out of scope at the end of each iteration,
    // inside the timing.
    auto& a = doc.GetAllocator();
    doc.SetArray();
    doc.Reserve(static_cast<rapidjson::SizeType>(friends.size()), a);
    for (const Friend& f : friends) {
      rapidjson::Value v(rapidjson::kObjectType);
      v.AddMember("summonerId", f.summonerId, a);
      // Passing the allocator makes RapidJSON copy the text, while the member name, a literal, is
      // kept by pointer.
      v.AddMember("name", rapidjson::Value(f.name.c_str(), a), a);
      v.AddMember("gameName", rapidjson::Value(f.gameName.c_str(), a), a);
      v.AddMember("gameTag", rapidjson::Value(f.gameTag.c_str(), a), a);
      v.AddMember("availability", rapidjson::Value(f.availability.c_str(), a), a);
      v.AddMember("statusMessage", rapidjson::Value(f.statusMessage.c_str(), a), a);
      v.AddMember("groupName", rapidjson::Value(f.groupName.c_str(), a), a);
      v.AddMember("groupId", f.groupId, a);
      v.AddMember("product", rapidjson::Value(f.product.c_str(), a), a);
      v.AddMember("isMuted", f.isMuted, a);
      v.AddMember("lastSeenOnlineTimestamp", f.lastSeenOnlineTimestamp, a);
      // PushBack moves the value and leaves v null, which is why a fresh object is made for each
      // friend.
      doc.PushBack(v, a);
    }
    benchmark::DoNotOptimize(doc);
  }
  SetPerRecordCounters(state, kBuildRecords, allocations.load() - before);
}

void BM_WriteJson_Binding(benchmark::State& state) {
  const std::vector<Friend> friends = MakeFriends(kJsonRecords);
  const BindingRegistry& registry = Registry();
  uint64_t before = allocations.load();
  size_t bytes = 0;
  for (auto _ : state) {
    BindingResult result;
    std::string json = SerializeToJson(friends, &registry, result);
    // The input never changes, so the size from the last iteration times the number of iterations
    // gives the total bytes below.
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  SetPerRecordCounters(state, kJsonRecords, allocations.load() - before);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void BM_WriteJson_BindingValue(benchmark::State& state) {
  const std::vector<Friend> friends = MakeFriends(kJsonRecords);
  const BindingRegistry& registry = Registry();
  uint64_t before = allocations.load();
  size_t bytes = 0;
  for (auto _ : state) {
    BindingResult value = ToBindingProperty(friends, &registry);
    // The value already carries the member names, so this step takes no registry.
    std::string json = WriteJson(value.value());
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  SetPerRecordCounters(state, kJsonRecords, allocations.load() - before);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

// Serves both as the timed reference for writing and, through FriendsJson, as the source of the
// text for the reading pair. A change to its output therefore changes both pairs.
void WriteFriendsDirect(const std::vector<Friend>& friends, rapidjson::StringBuffer& buffer) {
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartArray();
  // Members in the same (name) order as the binding writer.
  for (const Friend& f : friends) {
    w.StartObject();
    // The comma operator runs Key first and then the value. The writer needs exactly one value
    // after each key, in that order.
    w.Key("availability"), w.String(f.availability.c_str());
    w.Key("gameName"), w.String(f.gameName.c_str());
    w.Key("gameTag"), w.String(f.gameTag.c_str());
    w.Key("groupId"), w.Uint(f.groupId);
    w.Key("groupName"), w.String(f.groupName.c_str());
    w.Key("isMuted"), w.Bool(f.isMuted);
    w.Key("lastSeenOnlineTimestamp"), w.Int64(f.lastSeenOnlineTimestamp);
    w.Key("name"), w.String(f.name.c_str());
    w.Key("product"), w.String(f.product.c_str());
    w.Key("statusMessage"), w.String(f.statusMessage.c_str());
    w.Key("summonerId"), w.Uint64(f.summonerId);
    w.EndObject();
  }
  w.EndArray();
}

void BM_WriteJson_RapidJson(benchmark::State& state) {
  const std::vector<Friend> friends = MakeFriends(kJsonRecords);
  uint64_t before = allocations.load();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new buffer per iteration makes its growth part of the cost, as it is for the string
    // returned on the binding side.
    rapidjson::StringBuffer buffer;
    WriteFriendsDirect(friends, buffer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetPerRecordCounters(state, kJsonRecords, allocations.load() - before);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

// Both readers get this same text. It is made before they read the allocation counter, so neither
// is charged for it.
std::string FriendsJson() {
  rapidjson::StringBuffer buffer;
  WriteFriendsDirect(MakeFriends(kJsonRecords), buffer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_ReadJson_Binding(benchmark::State& state) {
  const std::string text = FriendsJson();
  uint64_t before = allocations.load();
  for (auto _ : state) {
    BindingResult result = ReadJson(text);
    if (!result.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(result);
  }
  SetPerRecordCounters(state, kJsonRecords, allocations.load() - before);
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

void BM_ReadJson_RapidJson(benchmark::State& state) {
  const std::string text = FriendsJson();
  uint64_t before = allocations.load();
  for (auto _ : state) {
    rapidjson::Document doc;
    // Parse, unlike ParseInsitu, leaves its input unchanged, so the same text can be read again in
    // the next iteration.
    doc.Parse(text.c_str());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  SetPerRecordCounters(state, kJsonRecords, allocations.load() - before);
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// PrintRatios finds the results by these function names. After a rename its lookup fails and the
// pair is left out without a message.
BENCHMARK(BM_BuildAndConvert_Binding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndConvert_Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndConvert_RecordsValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndConvert_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson_Binding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson_BindingValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJson_Binding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJson_RapidJson)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so that the pairs can be compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base class prints the usual table; the loop then keeps the times for PrintRatios.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Leaves out aggregates such as mean and median, and runs that have no time per iteration.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The time is in the run's own unit. All benchmarks here use milliseconds, so the unit
        // cancels out in the ratio. A repetition under the same name overwrites the one before it.
        times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
  }
  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BuildAndConvert", "Binding"},      {"BuildAndConvert", "Records"},
        {"BuildAndConvert", "RecordsValue"}, {"WriteJson", "Binding"},
        {"WriteJson", "BindingValue"},       {"ReadJson", "Binding"}};
    for (const auto& [pair, ours_name] : pairs) {
      // "WriteJson" and "BindingValue", for example, give BM_WriteJson_BindingValue, which is
      // compared with BM_WriteJson_RapidJson.
      auto ours = times_.find(std::string("BM_") + pair + "_" + ours_name);
      auto ref = times_.find(std::string("BM_") + pair + "_RapidJson");
      // A command-line filter can leave either side out, and a time of zero could not be divided
      // by.
      if (ours == times_.end() || ref == times_.end() || ours->second <= 0) continue;
      // With 12 ms for RapidJSON and 8 ms for the binding this prints 1.50, so values above 1 mean
      // the binding is faster.
      std::printf("%-16s %-12s speed ratio (RapidJSON CPU time / binding CPU time): %.2f\n", pair,
                  ours_name, ref->second / ours->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace arx::binding

int main(int argc, char** argv) {
  // 1 << 30 is 1 GiB: free keeps unused memory at the top of the heap up to that size. Set before
  // any benchmark runs, so that it applies to both sides of each pair.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  arx::binding::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to come after the runs, since the times are collected while they are reported.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

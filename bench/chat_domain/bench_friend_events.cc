// Friend events from the storage change to a subscriber's event callback in the
// development host: the storage's change signal, the chat plugin's event
// publisher, the conversion to the interface form, the host's sendEvent (JSON
// payload and event-stream line) and its delivery on the host's plugin thread.
//   FriendUpdate      one friend's presence changes; events/s reach the callback
//   FriendListCreate  the 500-friend list published as one Create
//   StanzaParser      the stream parser alone on the presence storm's bytes, as
//                     the reference of the same machine in the same run
// At the end the rates are printed side by side with their ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/core/chat_api_types_registration.h"
#include "chat/core/chat_event_publisher.h"
#include "chat/domain/chat_storage.h"
#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/event_stream.h"
#include "devhost/host_log.h"
#include "devhost/plugin_host.h"
#include "net/signal.h"
#include "presence_corpus.h"
#include "runtime/app_module.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::FriendResource;
using Clock = std::chrono::steady_clock;

// Large batches spread the cost of one WaitFor call over many events.
constexpr int kUpdatesPerIteration = 20'000;
constexpr int kListsPerIteration = 20;
// Both the updates and the list creation have to arrive under this name, as it is the one
// subscription that feeds the counter.
constexpr char kFriendsEvent[] = "OnJsonApiEvent_arx-chat_v1_friends";

// Zero means that the benchmark did not run or failed, and main then prints no ratio. The library
// may call a benchmark several times while it settles the iteration count; the last call's rate
// stays.
double g_parser_rate = 0;
double g_update_rate = 0;

// The chat plugin's module, in this process, attached to the development host.
class ChatModule : public runtime::AppModule {
 public:
  ChatModule() {
    SetIdentity("arx-chat");
    RegisterRuntimeApi();
    RegisterChatApiTypes(registry());
  }
};

// Counts what reaches a subscriber of the friends' events.
void CountEvent(NativeEvent* event) {
  // user is the address of delivered_ given to subscribe. The callback runs on the host's plugin
  // thread while the benchmark thread polls, hence the atomic. Relaxed order is enough because
  // nothing but the number passes between them.
  static_cast<std::atomic<long>*>(event->user)->fetch_add(1, std::memory_order_relaxed);
}

// Joins the whole path: a put into the storage raises a signal, the publisher turns it into an
// event of the module, the host delivers that, and CountEvent raises delivered_. The benchmark
// thread drives one end and waits at the other with WaitFor.
class FriendEventPath : public net::SignalReceiver {
 public:
  FriendEventPath() : core_(store_), host_(log_, core_, stream_) {
    log_.SetQuiet(true);
    HostContext* context = host_.Attach();
    // An early return leaves ready_ false and publisher_ null, so callers must check ready()
    // before they use publisher().
    if (!context || !module_.Initialize(context)) return;
    HostFunctions* f = context->functions;
    // Subscribes before the first friend is stored; otherwise the events of the initial friends
    // would be missed and the wait below would time out.
    f->subscribe(f, kFriendsEvent, context->pluginHandle, &CountEvent, &delivered_, 0);
    publisher_ = std::make_unique<ChatEventPublisher>(module_);
    storage_->FriendAdded.Connect(this,
                                  [this](const FriendResource& r) { publisher_->FriendAdded(r); });
    storage_->FriendChanged.Connect(
        this, [this](const FriendResource& r) { publisher_->FriendChanged(r); });
    storage_->SetIdentity(xmpp::Jid("sum1@arx.test/QS"), 1, "me");
    for (int i = 0; i < kFriends; ++i) storage_->PutFriend(Entry(i, 0));
    // Each new friend gives one event. Waiting for them here proves that the path works and keeps
    // them out of the measured batches.
    ready_ = WaitFor(kFriends);
  }
  // The subscription holds the address of delivered_, so the module and the host are stopped here
  // in the body, before the members are destroyed.
  ~FriendEventPath() override {
    module_.Shutdown();
    host_.Detach();
  }

  bool ready() const { return ready_; }
  ChatStorage& storage() { return *storage_; }
  ChatEventPublisher& publisher() { return *publisher_; }

  // i selects the friend and change its presence. Entry(3, 5) is friend 100000003, "p3", with
  // availability "away" (5 % 4 = 1), status "gg wp", game status "inGame" and level 35.
  static FriendEntry Entry(int i, int change) {
    static const char* kShows[] = {"chat", "away", "dnd", "mobile"};
    FriendEntry entry;
    FriendResource& f = entry.resource;
    f.id = 100000000u + static_cast<uint64_t>(i);
    f.name = "p" + std::to_string(i);
    f.icon = 1000 + i % 50;
    f.availability = kShows[change % 4];
    f.statusMessage = change % 3 ? "gg wp" : "";
    f.note = i % 5 ? "" : "duo";
    f.lastSeenOnlineTimestamp = "2026-01-02T03:04:05.678Z";
    f.groupId = static_cast<uint32_t>(i % 7);
    f.displayGroupId = f.groupId;
    f.arx["gameStatus"] = change % 2 ? "inGame" : "outOfGame";
    // In BM_FriendUpdate a friend comes round again after 500 entries, which moves the level by
    // 100 within its cycle of 400. Successive entries for one friend therefore always differ.
    f.arx["level"] = std::to_string(30 + change % 400);
    f.arx["profileIcon"] = std::to_string(1000 + i);
    return entry;
  }

  // Waits until `count` more events reached the subscriber since the last wait.
  bool WaitFor(long count) {
    // The target is a running total, so events that arrive before the wait begins still count.
    // After 500 initial friends, the first batch of 20,000 updates waits for 20,500.
    target_ += count;
    auto give_up = Clock::now() + std::chrono::seconds(60);
    while (delivered_.load(std::memory_order_relaxed) < target_) {
      // A lost event ends in a failed run after 60 seconds instead of an endless loop.
      if (Clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  // The order of these members matters: core_ is constructed from store_, and host_ from log_,
  // core_ and stream_, so each must be declared after what it uses.
  devhost::HostLog log_;
  devhost::CoreStore store_;
  devhost::CoreService core_;
  devhost::EventStream stream_;
  devhost::PluginHost host_;
  ChatModule module_;
  std::shared_ptr<ChatStorage> storage_ = std::make_shared<ChatStorage>();
  std::unique_ptr<ChatEventPublisher> publisher_;
  std::atomic<long> delivered_{0};
  // Touched by the benchmark thread alone, so it needs no atomic.
  long target_ = 0;
  bool ready_ = false;
};

void BM_FriendUpdate(benchmark::State& state) {
  FriendEventPath path;
  if (!path.ready()) return state.SkipWithError("the host did not deliver");
  std::vector<FriendEntry> entries;
  // Built before the clock starts, so making the entries is not timed. Changes start at 1 because
  // the constructor stored every friend with change 0.
  for (int i = 0; i < kUpdatesPerIteration; ++i)
    entries.push_back(FriendEventPath::Entry(i % kFriends, i + 1));
  auto start = Clock::now();
  for (auto _ : state) {
    for (const FriendEntry& entry : entries) path.storage().PutFriend(entry);
    // Waiting inside the loop makes the time cover delivery to the subscriber and not just the
    // puts.
    if (!path.WaitFor(kUpdatesPerIteration)) return state.SkipWithError("events lost");
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Five iterations in 0.5 s, for example, are 100,000 events and a rate of 200,000 per second.
  g_update_rate = static_cast<double>(state.iterations()) * kUpdatesPerIteration / seconds;
  state.counters["events_per_s"] = g_update_rate;
  state.SetItemsProcessed(state.iterations() * kUpdatesPerIteration);
}

void BM_FriendListCreate(benchmark::State& state) {
  FriendEventPath path;
  if (!path.ready()) return state.SkipWithError("the host did not deliver");
  std::vector<FriendResource> list = path.storage().FriendResources();
  auto start = Clock::now();
  for (auto _ : state) {
    // Calls the publisher directly, so the storage and its signals have no part in this figure.
    for (int i = 0; i < kListsPerIteration; ++i) path.publisher().FriendListCreated(list);
    // A list arrives as one event whatever its length, so the wait counts lists, not friends.
    if (!path.WaitFor(kListsPerIteration)) return state.SkipWithError("events lost");
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["lists_per_s"] =
      static_cast<double>(state.iterations()) * kListsPerIteration / seconds;
  state.counters["friends_per_s"] =
      static_cast<double>(state.iterations()) * kListsPerIteration * kFriends / seconds;
  state.SetItemsProcessed(state.iterations() * kListsPerIteration);
}

class NullFeed final : public xmpp::XmppStanzaParseHandler {
 public:
  void StartStream(const xmpp::XmlElement&) override {}
  void Stanza(const xmpp::XmlElement& stanza) override {
    ++stanzas;
    benchmark::DoNotOptimize(&stanza);
  }
  void EndStream() override {}
  void XmlError(int) override { ++errors; }
  long stanzas = 0;
  long errors = 0;
};

void BM_StanzaParser(benchmark::State& state) {
  const std::string& stream = GetPresenceCorpus().stream;
  NullFeed feed;
  xmpp::XmppStanzaParser parser(feed);
  constexpr size_t kChunk = 4096;
  auto start = Clock::now();
  for (auto _ : state) {
    // Each iteration feeds the stream from its beginning, so the parser has to forget the previous
    // pass.
    parser.Reset();
    // The last chunk may be shorter: 10,000 bytes would go in as 4096, 4096 and 1808.
    for (size_t at = 0; at < stream.size(); at += kChunk)
      parser.Parse(stream.data() + at, std::min(kChunk, stream.size() - at), false);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A parser that dropped stanzas would look fast, so the rate is stored only when the full count
  // arrived without errors.
  if (feed.errors || feed.stanzas != kPresences * static_cast<long>(state.iterations()))
    return state.SkipWithError("stanzas lost or refused");
  g_parser_rate = static_cast<double>(state.iterations()) * kPresences / seconds;
  state.counters["stanzas_per_s"] = g_parser_rate;
  state.SetItemsProcessed(state.iterations() * kPresences);
}

// Wall time is used because part of the event path runs on the host's thread, which the benchmark
// thread's CPU time does not include.
BENCHMARK(BM_StanzaParser)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FriendUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FriendListCreate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace arx::chat

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // A command-line filter or a failed run can leave either rate at zero.
  if (arx::chat::g_parser_rate > 0 && arx::chat::g_update_rate > 0) {
    std::printf(
        "friend Update events/s through the host %.0f; presence stanzas/s through the parser "
        "%.0f; events/parser ratio %.3f\n",
        arx::chat::g_update_rate, arx::chat::g_parser_rate,
        arx::chat::g_update_rate / arx::chat::g_parser_rate);
  }
  benchmark::Shutdown();
  return 0;
}

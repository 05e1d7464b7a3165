// One-to-one messages a second from one player to another through the development chat
// service, and where the time goes. Each case sends ARX_BENCH_MESSAGES (default 2000)
// messages and runs until the receiver has them all:
//   plugin   A's plugin in one development host POSTs them from several HTTP clients at once,
//            until B's plugin in another host has published the Create event of each;
//   bare     the same stanzas between two bare clients of ours;
//   strophe  the same between two libstrophe clients, the reference.
// Each runs on the service as the tests have it ("archive") and with the conversation archive
// left out ("no_archive"). The CPU that every process spent on a message is counted beside the
// rate. The service has a data folder of its own (build/<tree>/devservice-msgbench, or
// ARX_DEVSERVICE_DIR), which the benchmark restarts before every case, with
// ARX_DEVSERVICE_LEAVE_OUT, so that no case runs on what an earlier one left in the service.
// On the complete service the three kinds run ARX_BENCH_ROUNDS times (default 3), each round
// in another order; the ratios take the medians of the rounds.
// ARX_BENCH_KEEP_CONVERSATIONS=1 keeps the plugin's lists from one repetition to the next.
// The last lines are "ratio messages_plugin_vs_bare <plugin rate / bare clients' rate>" and
// "ratio send_cpu_plugin_vs_bare <sending host's CPU a message / a bare client's>", both on
// the service with its archive; a bare client's CPU is half of what the process running both
// bare clients spends a message.
//
// What stream management costs a chat message: BM_PluginChatLink sends the same messages
// plugin to plugin with each host's link to the service through a relay of ours, which counts
// its bytes both ways (TLS records), on the service as the tests have it ("sm_on") and with
// stream management left out ("sm_off", ARX_DEVSERVICE_LEAVE_OUT="smacks"). On and off
// alternate ARX_BENCH_SM_ROUNDS times (default 3), for the CPU of a shared machine wanders; the
// figures are the medians of the rounds' ratios of the two hosts' CPU and of the link's bytes,
// "ratio sm_chat_cpu_on_vs_off" and "ratio sm_chat_bytes_on_vs_off" (goal <= 1.05 each).
//
// What limits the rate (2 shared cores, runs of 2000):
// - Plugin to plugin: 2000-3700 a second, 0.5-0.6 of the bare clients in the same run. The
//   sending host spends about 225 us of CPU a message (the HTTP request, the plugin's
//   endpoint, the sanitizer's stand-in, the send, four events to the host's event stream), the
//   receiving host about 55 us; a bare client 5-10 us. Half of the sending host's time was
//   comparing each new message with every earlier one of its conversation (the duplicate and
//   id checks and the read mark), so a message cost more the longer the conversation: the list
//   now keeps digests and its newest stamp. The sanitizer heard of each sent text three times
//   (answer, conversation event, message event) and now once. What remains is mostly the
//   kernel's wake-ups and switches between the HTTP, plugin, connection and event threads. Earlier
//   the hosts spent 0.6-1.0 ms, most of it copying a conversation's whole list out of the
//   storage and back for each message (now changed in place), and the host converted every
//   event to JSON and back for each subscriber (now only for the event stream).
// - Bare clients of ours: 4200-9100 a second, 1.06-1.23 of libstrophe; the two clients
//   together spend 5-10 us a message, libstrophe's 15-30: the service limits both.
// - The service: 90-160 us of CPU a message, two thirds of it in the Lua interpreter, a sixth
//   in malloc and free, a sixth in the kernel; TLS under 2%. The archive is 30-50 us of it (two
//   flushed log lines). Prosody's collector settings, a cycle whenever the heap grew by 5%, had
//   doubled that cost: the development service now runs one per doubling. Nagle's algorithm
//   off was no faster, writes without waiting for the loop much slower.
// - The HTTP clients of this program and of the two-host test helper: with Nagle's algorithm
//   each POST's body waited 40 ms for an acknowledgement, which capped the plugin at 110.
// - The plugin case is bound by the two cores: a message costs the sending host 230-330 us,
//   this program's HTTP clients and event reader (driver_us_per_msg) 160-235, the service
//   120-185 and the receiving host 65-100, some 600-750 us of CPU in all against about 125 for
//   the bare clients' case, whose single-threaded service is its limit. While the POSTs run
//   they take both cores and the delivery side falls behind (the first quarter's rate); it
//   catches up once they end (the last quarter's). That was so on a fresh service and with the
//   plugin case first as well, so it is not state the other cases leave behind.
// - The sending host's profile (perf, runs of 2000): system calls 46% of its samples (futex
//   handoffs between threads 14%, sends 11%), the host's HTTP request and answer outside the
//   plugin 32%, its event stream's writes 16%, the plugin's endpoint 27% (of it, the change
//   events of the conversation and the message 12%). The HTTP request alone costs several
//   times what a bare client spends on a message.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "fault_relay.h"
#include "process_cpu.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp_connection.h"

#ifdef ARX_WITH_STROPHE
#include <strophe.h>
#endif

namespace {

using arx::testing::Befriend;
using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::testing::FaultRelay;
using arx::testing::ProcessCpuSeconds;
using arx::xmpp::EngineState;
using arx::xmpp::XmlElement;
using arx::xmpp::XmppClient;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;
using Clock = std::chrono::steady_clock;

constexpr int kHttpClients = 4;
constexpr auto kDeliveryLimit = std::chrono::seconds(120);

// Each pair of players has accounts of its own, so no case sees another's traffic.
constexpr int kPluginSender = 1001;
constexpr int kPluginReceiver = 1002;
constexpr size_t kBareSender = 2;  // sum1003
constexpr size_t kBareReceiver = 3;
constexpr size_t kStropheSender = 4;  // sum1005
constexpr size_t kStropheReceiver = 5;

// ARX_BENCH_KEEP_CONVERSATIONS=1 leaves the plugin's lists as they are between repetitions,
// so that each repetition shows the cost of a message in a longer conversation.
bool KeepConversations() {
  const char* text = std::getenv("ARX_BENCH_KEEP_CONVERSATIONS");
  return text != nullptr && std::string(text) == "1";
}

int MessageCount() {
  const char* text = std::getenv("ARX_BENCH_MESSAGES");
  int count = text ? std::atoi(text) : 0;
  return count > 0 ? count : 2000;
}

std::string Body(int index) { return "benchmark message " + std::to_string(index); }

// Service configurations: the modules each leaves out.
struct Variant {
  const char* name;
  const char* leave_out;
};
constexpr Variant kVariants[] = {{"archive", ""}, {"no_archive", "arx_archive"}};
// Stream management offered (the complete service) and left out, for BM_PluginChatLink.
constexpr Variant kSmOn = {"sm_on", ""};
constexpr Variant kSmOff = {"sm_off", "smacks"};

// Rounds of the cases on the complete service, ARX_BENCH_ROUNDS (default 3).
int Rounds() {
  const char* text = std::getenv("ARX_BENCH_ROUNDS");
  int rounds = text ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 3;
}
// What follows a case's name in the name of one of its rounds.
constexpr char kRoundMark[] = "/round:";

int SmRounds() {
  const char* text = std::getenv("ARX_BENCH_SM_ROUNDS");
  int rounds = text ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 3;
}

bool HasArchive(const Variant& variant) {
  return std::string(variant.leave_out).find("arx_archive") == std::string::npos;
}

const DevService& Service() {
  return DevService::Started(ARX_MSGBENCH_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
}

pid_t ServicePid(const DevService& service) {
  std::ifstream file(service.dir + "/prosody.pid");
  long pid = 0;
  file >> pid;
  return static_cast<pid_t>(pid);
}

// The CPU time that each watched process spends during a run, per message.
class CpuMeter {
 public:
  void Watch(std::string counter, pid_t pid) { watched_.push_back({std::move(counter), pid, 0}); }
  void Start() {
    for (Watched& w : watched_) w.before = ProcessCpuSeconds(w.pid);
  }
  void Report(benchmark::State& state, int messages) const {
    for (const Watched& w : watched_)
      state.counters[w.counter] = (ProcessCpuSeconds(w.pid) - w.before) * 1e6 / messages;
  }

 private:
  struct Watched {
    std::string counter;
    pid_t pid;
    double before;
  };
  std::vector<Watched> watched_;
};

// Messages counted as they reach the receiver, with the times at which each quarter of a run
// was in: a rate that falls from the first quarter to the last grows with the conversation.
class Delivery {
 public:
  void Begin(int expected) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
    expected_ = expected;
    start_ = Clock::now();
    quarters_reached_ = 0;
  }
  void Add(int count = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += count;
    auto now = Clock::now();
    while (quarters_reached_ < 4 && count_ >= expected_ * (quarters_reached_ + 1) / 4)
      quarters_[quarters_reached_++] = now;
    if (count_ >= expected_) done_.notify_all();
  }
  bool Wait(Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return count_ >= expected_; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  void ReportQuarters(benchmark::State& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quarters_reached_ < 4) return;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["first_quarter_per_s"] = (expected_ / 4) / seconds(quarters_[0] - start_);
    state.counters["last_quarter_per_s"] =
        (expected_ - expected_ * 3 / 4) / seconds(quarters_[3] - quarters_[2]);
  }
  Clock::time_point start() {
    std::lock_guard<std::mutex> lock(mutex_);
    return start_;
  }
  Clock::time_point end() {
    std::lock_guard<std::mutex> lock(mutex_);
    return quarters_[3];
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_ = 0;
  int expected_ = 0;
  Clock::time_point start_;
  std::array<Clock::time_point, 4> quarters_{};
  int quarters_reached_ = 0;
};

// Rates of every case so far, by "kind/variant", for the ratios between them.
std::map<std::string, std::vector<double>>& Rates() {
  static std::map<std::string, std::vector<double>> rates;
  return rates;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Records the run's rate and its ratios: to the reference kind on the same service, and for
// a variant with modules left out, to the same kind on the complete service.
void ReportRate(benchmark::State& state, const std::string& kind, const Variant& variant,
                const char* reference, int messages, double seconds) {
  state.SetIterationTime(seconds);
  double rate = messages / seconds;
  state.counters["msgs_per_s"] = rate;
  Rates()[kind + "/" + variant.name].push_back(rate);
  if (reference != nullptr) {
    double reference_rate = Median(Rates()[std::string(reference) + "/" + variant.name]);
    if (reference_rate > 0) state.counters[std::string("vs_") + reference] = rate / reference_rate;
  }
  if (variant.leave_out[0] != '\0') {
    double complete = Median(Rates()[kind + "/" + kVariants[0].name]);
    if (complete > 0) state.counters["vs_complete_service"] = rate / complete;
  }
}

// The two hosts of a plugin case, kept from one repetition to the next; a restart of the
// service ends them. The chat link case reaches the service through relays, which count bytes.
struct PluginPair {
  std::unique_ptr<FaultRelay> sender_relay;
  std::unique_ptr<FaultRelay> receiver_relay;
  std::unique_ptr<ChatHost> sender;
  std::unique_ptr<ChatHost> receiver;

  // Bytes on both hosts' links to the service so far; 0 without relays.
  uint64_t LinkBytes() const {
    uint64_t bytes = 0;
    for (FaultRelay* relay : {sender_relay.get(), receiver_relay.get()}) {
      if (relay == nullptr) continue;
      FaultRelay::Stats stats = relay->stats();
      bytes += stats.bytes_to_service + stats.bytes_to_client;
    }
    return bytes;
  }
};
std::unique_ptr<PluginPair>& Pair(bool relayed = false) {
  static std::unique_ptr<PluginPair> pairs[2];
  return pairs[relayed ? 1 : 0];
}

// The modules the running service left out; null before the benchmark first set them.
const char* running_leave_out = nullptr;

// Restarts the service with the variant's modules. Every case starts on a service of its own:
// what an earlier case left in the service's memory (its heap, the sessions it closed) would
// otherwise fall on the case after it.
bool UseVariant(const Variant& variant) {
  const DevService& service = Service();
  Pair().reset();
  Pair(true).reset();
  setenv("ARX_DEVSERVICE_LEAVE_OUT", variant.leave_out, 1);
  bool restarted = service.Run("restart");
  unsetenv("ARX_DEVSERVICE_LEAVE_OUT");
  running_leave_out = restarted ? variant.leave_out : nullptr;
  return restarted;
}

// Plugin to plugin ---------------------------------------------------------------------------

// A host logged in and loaded; through `relay` to the service when given.
std::unique_ptr<ChatHost> Online(int account, FaultRelay* relay, std::string* error) {
  return arx::testing::OnlineChatHost(Service(), account, error, relay ? relay->port() : 0);
}

// Counts the receiver's message Create events after its mark into `delivery`, keeping its
// place in the stream. Every change goes out twice, under its resource's event name and under
// the catch-all one; only the latter is counted.
bool AwaitMessageEvents(ChatHost& receiver, int sender, Delivery& delivery, int expected) {
  const std::string needle =
      R"("name":"OnJsonApiEvent","source":"plugin","uri":"/arx-chat/v1/conversations/)" +
      std::to_string(sender) + "/messages/";
  size_t scanned = std::string::npos;
  int counted = 0;
  return receiver.WaitForEvents(
      [&](const std::string& all, size_t from) {
        if (scanned == std::string::npos) scanned = from;
        int found = 0;
        for (size_t at; (at = all.find(needle, scanned)) != std::string::npos;
             scanned = at + needle.size()) {
          ++found;
        }
        if (found > 0) delivery.Add(found);
        counted += found;
        return counted >= expected;
      },
      kDeliveryLimit);
}

PluginPair* ReadyPair(bool relayed, std::string* error) {
  if (Pair(relayed)) return Pair(relayed).get();
  auto pair = std::make_unique<PluginPair>();
  if (relayed) {
    pair->sender_relay = FaultRelay::Start(Service().tls_port, error);
    pair->receiver_relay = FaultRelay::Start(Service().tls_port, error);
    if (!pair->sender_relay || !pair->receiver_relay) return nullptr;
  }
  pair->receiver = Online(kPluginReceiver, pair->receiver_relay.get(), error);
  if (!pair->receiver) return nullptr;
  pair->sender = Online(kPluginSender, pair->sender_relay.get(), error);
  if (!pair->sender || !Befriend(*pair->sender, *pair->receiver, error)) return nullptr;
  std::string opened =
      pair->sender->Post("/arx-chat/v1/conversations",
                         R"({"id":")" + std::to_string(kPluginReceiver) + R"(","type":"chat"})");
  if (opened.rfind("200", 0) != 0 && opened.find("already exists") == std::string::npos) {
    *error = "the conversation did not open: " + opened;
    return nullptr;
  }
  Pair(relayed) = std::move(pair);
  return Pair(relayed).get();
}

std::string MessagesPath() {
  return "/arx-chat/v1/conversations/" + std::to_string(kPluginReceiver) + "/messages";
}

// The receiver's unread count of the conversation with `peer`; -1 without an answer.
int64_t Unread(ChatHost& host, int peer) {
  std::string body;
  if (host.Status("/arx-chat/v1/conversations/" + std::to_string(peer), &body) != 200) return -1;
  rapidjson::Document conversation;
  conversation.Parse(body.c_str());
  if (!conversation.IsObject() || !conversation.HasMember("unreadMessageCount") ||
      !conversation["unreadMessageCount"].IsUint64()) {
    return -1;
  }
  return static_cast<int64_t>(conversation["unreadMessageCount"].GetUint64());
}

// Empties the player's list of the conversation with `peer`; with the archive, the service's
// copies go too (as for the bare clients), without it the conversation is made anew. The
// answer's status, or the whole answer when it failed.
std::string Clear(ChatHost& host, int peer, const Variant& variant) {
  const std::string conversation = "/arx-chat/v1/conversations/" + std::to_string(peer);
  std::string answer;
  if (HasArchive(variant)) {
    answer = host.Delete(conversation + "/messages");
  } else {
    answer = host.Delete(conversation);
    if (answer.rfind("200", 0) == 0) {
      answer = host.Post("/arx-chat/v1/conversations",
                         R"({"id":")" + std::to_string(peer) + R"(","type":"chat"})");
    }
  }
  return answer.rfind("200", 0) == 0 ? "200" : answer;
}

std::string MessageJson(int index) { return R"({"type":"chat","body":")" + Body(index) + R"("})"; }

// Sends the messages from one plugin to the other, each iteration on empty lists. With
// `relayed`, the hosts reach the service through relays and the run counts the bytes on their
// links and the CPU of both hosts a message, for the cost of stream management; otherwise it
// records the rate beside the bare clients'.
void PluginMessages(benchmark::State& state, const Variant& variant, bool relayed) {
  const int messages = MessageCount();
  std::string error;
  PluginPair* pair = UseVariant(variant) ? ReadyPair(relayed, &error) : nullptr;
  if (pair == nullptr) {
    state.SkipWithError(error.empty() ? "the service did not restart" : error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  ChatHost& sender = *pair->sender;
  ChatHost& receiver = *pair->receiver;
  // One message first, so that the receiver's conversation exists and every connection is
  // warm when the timing starts.
  Delivery delivery;
  delivery.Begin(1);
  receiver.Mark();
  std::string first = sender.Post(MessagesPath(), MessageJson(-1));
  if (first.rfind("200", 0) != 0 || !AwaitMessageEvents(receiver, kPluginSender, delivery, 1)) {
    state.SkipWithError(("the first message did not arrive: " + first).c_str());
    for (auto _ : state) {
    }
    return;
  }

  CpuMeter cpu;
  cpu.Watch("service_us_per_msg", ServicePid(Service()));
  cpu.Watch("sender_host_us_per_msg", sender.pid());
  cpu.Watch("receiver_host_us_per_msg", receiver.pid());
  if (!relayed) cpu.Watch("driver_us_per_msg", getpid());
  for (auto _ : state) {
    // Every run starts on empty lists: a message costs the plugin more the longer its
    // conversation is, which would make each repetition slower than the one before.
    state.PauseTiming();
    std::string cleared = KeepConversations() ? "200 / 200"
                                              : Clear(sender, kPluginReceiver, variant) + " / " +
                                                    Clear(receiver, kPluginSender, variant);
    int64_t unread_before = Unread(receiver, kPluginSender);
    state.ResumeTiming();
    if (cleared != "200 / 200" || unread_before < 0) {
      state.SkipWithError(("the conversation was not cleared: " + cleared).c_str());
      break;
    }
    receiver.Mark();
    cpu.Start();
    uint64_t bytes_before = pair->LinkBytes();
    delivery.Begin(messages);
    std::atomic<int> next{0};
    std::atomic<int> refused{0};
    std::mutex posted_mutex;
    Clock::time_point posted;
    std::vector<std::thread> clients;
    for (int c = 0; c < kHttpClients; ++c) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", sender.port());
        client.set_keep_alive(true);
        // The request line and headers go out apart from the body: with Nagle's algorithm the
        // body would wait for the host's delayed acknowledgement, some 40 ms a request.
        client.set_tcp_nodelay(true);
        client.set_read_timeout(30, 0);
        for (int i; (i = next.fetch_add(1)) < messages;) {
          auto r = client.Post(MessagesPath(), MessageJson(i), "application/json");
          if (!r || r->status != 200) ++refused;
        }
        std::lock_guard<std::mutex> lock(posted_mutex);
        posted = std::max(posted, Clock::now());
      });
    }
    bool delivered = AwaitMessageEvents(receiver, kPluginSender, delivery, messages);
    for (std::thread& client : clients) client.join();
    if (refused > 0 || !delivered) {
      state.SkipWithError(refused > 0 ? "posts were refused" : "the events did not all come");
      break;
    }
    // The receiver counts each message once as unread: a miscounted stream would end the
    // timing early.
    if (!Eventually([&] { return Unread(receiver, kPluginSender) == unread_before + messages; })) {
      state.SkipWithError("the receiver did not count every message once");
      break;
    }
    cpu.Report(state, messages);
    delivery.ReportQuarters(state);
    double seconds = std::chrono::duration<double>(delivery.end() - delivery.start()).count();
    state.counters["posted_per_s"] =
        messages / std::chrono::duration<double>(posted - delivery.start()).count();
    if (relayed) {
      // Both hosts' links, both ways: the service's acknowledgements in the one direction,
      // the hosts' answers and requests in the other.
      state.counters["link_bytes_per_msg"] =
          static_cast<double>(pair->LinkBytes() - bytes_before) / messages;
      state.SetIterationTime(seconds);
      state.counters["msgs_per_s"] = messages / seconds;
    } else {
      ReportRate(state, "plugin", variant, "bare", messages, seconds);
    }
  }
}

void BM_PluginToPlugin(benchmark::State& state, const Variant& variant) {
  PluginMessages(state, variant, false);
}

void BM_PluginChatLink(benchmark::State& state, const Variant& variant) {
  PluginMessages(state, variant, true);
}

// Bare clients of ours ------------------------------------------------------------------------

// The archive request that forgets `owner`'s conversation with `peer` (both bare addresses).
// Without the archive the service answers it with an error, which is as good.
std::string ClearRequest(const std::string& id, const std::string& owner, const std::string& peer) {
  return "<iq xmlns='jabber:client' type='set' id='" + id + "' to='" + owner +
         "'><remove xmlns='jabber:iq:orvolabs:archive'><with>" + peer + "</with></remove></iq>";
}

std::string PingRequest(const std::string& id) {
  return "<iq xmlns='jabber:client' type='get' id='" + id + "'><ping xmlns='urn:xmpp:ping'/></iq>";
}

// Counts messages into a Delivery (when given) and the answers to the benchmark's requests.
class Watcher : public arx::xmpp::XmppTask {
 public:
  Watcher(arx::xmpp::XmppTaskParentInterface* parent, Delivery* delivery, std::atomic<int>* answers)
      : XmppTask(parent), delivery_(delivery), answers_(answers) {}
  bool HandleStanza(const XmlElement& stanza) override {
    const std::string& name = stanza.Name().LocalPart();
    if (name == "message" && stanza.FindChild(arx::xmpp::kQnBody) != nullptr) {
      if (delivery_ != nullptr) delivery_->Add();
      return true;
    }
    if (name == "iq" && stanza.GetAttribute(arx::xmpp::kQnId).starts_with("bench-")) {
      ++*answers_;
      return true;
    }
    return false;
  }

 protected:
  int ProcessStart() override { return STATE_BLOCKED; }

 private:
  Delivery* delivery_;
  std::atomic<int>* answers_;
};

void Send(XmppConnection& connection, const std::string& stanza) {
  connection.RunOnThread(
      [&] { connection.pump()->Client()->SendStanza(*XmlElement::ParseElement(stanza)); });
}

// The plugin's form of a one-to-one message.
XmlElement ChatMessage(const std::string& to, int index) {
  XmlElement message(arx::xmpp::kQnMessage);
  message.SetAttribute(arx::xmpp::kQnTo, to);
  message.SetAttribute(arx::xmpp::kQnId, "b" + std::to_string(index));
  message.SetAttribute(arx::xmpp::kQnType, "chat");
  auto body = std::make_unique<XmlElement>(arx::xmpp::kQnBody);
  body->SetText(Body(index));
  message.AppendChild(std::move(body));
  return message;
}

void BM_BareToBare(benchmark::State& state, const Variant& variant) {
  const int messages = MessageCount();
  if (!UseVariant(variant)) {
    state.SkipWithError("the service did not restart");
    for (auto _ : state) {
    }
    return;
  }
  const DevService& service = Service();
  // Before the connections, whose threads report into them until they end.
  Delivery delivery;
  std::atomic<int> sender_answers{0}, receiver_answers{0};
  XmppConnection sender, receiver;
  sender.record_traffic = receiver.record_traffic = false;
  // Available like the plugin, so that messages to the bare address reach them.
  receiver.on_state = [&](XmppClient* client, EngineState s) {
    if (s != EngineState::Open) return;
    (new Watcher(client, &delivery, &receiver_answers))->Start();
    client->SendStanza(*XmlElement::ParseElement("<presence xmlns='jabber:client'/>"));
  };
  sender.on_state = [&](XmppClient* client, EngineState s) {
    if (s != EngineState::Open) return;
    (new Watcher(client, nullptr, &sender_answers))->Start();
    client->SendStanza(*XmlElement::ParseElement("<presence xmlns='jabber:client'/>"));
  };
  receiver.Start(XmppConnection::Settings(service, kBareReceiver));
  sender.Start(XmppConnection::Settings(service, kBareSender));
  const std::string from = service.accounts.at(kBareSender).first + "@" + service.domain;
  const std::string to = service.accounts.at(kBareReceiver).first + "@" + service.domain;
  // The ping's answer comes after the service has taken the presence in; then one message
  // warms every path up.
  bool ready = receiver.WaitForState(EngineState::Open) && sender.WaitForState(EngineState::Open);
  if (ready) {
    Send(receiver, PingRequest("bench-settled"));
    delivery.Begin(1);
    ready = Eventually([&] { return receiver_answers >= 1; });
  }
  if (ready) {
    sender.RunOnThread([&] { sender.pump()->Client()->SendStanza(ChatMessage(to, -1)); });
    ready = delivery.Wait(std::chrono::seconds(20));
  }
  if (!ready) {
    state.SkipWithError("the clients did not log in and settle");
    for (auto _ : state) {
    }
    return;
  }
  CpuMeter cpu;
  cpu.Watch("service_us_per_msg", ServicePid(service));
  cpu.Watch("clients_us_per_msg", getpid());
  for (auto _ : state) {
    // Every run starts on an empty archive: one that has grown long is trimmed now and then.
    state.PauseTiming();
    int sender_before = sender_answers, receiver_before = receiver_answers;
    Send(sender, ClearRequest("bench-clear", from, to));
    Send(receiver, ClearRequest("bench-clear", to, from));
    bool cleared = Eventually(
        [&] { return sender_answers > sender_before && receiver_answers > receiver_before; });
    state.ResumeTiming();
    if (!cleared) {
      state.SkipWithError("the archive was not cleared");
      break;
    }
    cpu.Start();
    delivery.Begin(messages);
    sender.RunOnThread([&] {
      XmppClient* client = sender.pump()->Client();
      for (int i = 0; i < messages; ++i) client->SendStanza(ChatMessage(to, i));
    });
    if (!delivery.Wait(kDeliveryLimit)) {
      state.SkipWithError("messages did not all arrive");
      break;
    }
    cpu.Report(state, messages);
    delivery.ReportQuarters(state);
    double seconds = std::chrono::duration<double>(delivery.end() - delivery.start()).count();
    ReportRate(state, "bare", variant, "strophe", messages, seconds);
  }
}

// libstrophe ----------------------------------------------------------------------------------

#ifdef ARX_WITH_STROPHE
// One libstrophe connection with a context and a thread of its own, as each of our clients has.
// Work for the connection is handed to its thread, for a context is not to be shared.
class StropheClient {
 public:
  StropheClient(const DevService& service, size_t account, Delivery* delivery)
      : delivery_(delivery) {
    ctx_ = xmpp_ctx_new(nullptr, nullptr);
    conn_ = xmpp_conn_new(ctx_);
    xmpp_conn_set_flags(conn_, XMPP_CONN_FLAG_LEGACY_SSL | XMPP_CONN_FLAG_DISABLE_SM);
    xmpp_conn_set_cafile(conn_, service.ca_file.c_str());
    std::string jid = service.accounts.at(account).first + "@" + service.domain + "/QS";
    xmpp_conn_set_jid(conn_, jid.c_str());
    xmpp_conn_set_pass(conn_, service.LoginPassword(account).c_str());
    xmpp_handler_add(conn_, OnMessage, nullptr, "message", nullptr, this);
    xmpp_connect_client(conn_, service.host.c_str(), static_cast<unsigned short>(service.tls_port),
                        OnConnection, this);
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<std::function<void()>> jobs;
        {
          std::lock_guard<std::mutex> lock(jobs_mutex_);
          jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        xmpp_run_once(ctx_, 1);
      }
    });
  }
  ~StropheClient() {
    stop_ = true;
    thread_.join();
    xmpp_conn_release(conn_);
    xmpp_ctx_free(ctx_);
  }

  bool WaitConnected() {
    return Eventually([&] { return connected_.load() || failed_.load(); }) && connected_;
  }
  int answers() const { return answers_; }

  // Sends the request in `text` on the connection's thread; its answer counts in answers().
  void Ask(const std::string& id, const std::string& text) {
    Post([this, id, text] {
      xmpp_id_handler_add(conn_, OnAnswer, id.c_str(), this);
      xmpp_send_raw_string(conn_, "%s", text.c_str());
    });
  }
  // Sends the messages numbered from `first` on to `to`, on the connection's thread.
  void SendMessages(const std::string& to, int first, int count) {
    Post([this, to, first, count] {
      for (int i = first; i < first + count; ++i) {
        std::string id = "b" + std::to_string(i);
        xmpp_stanza_t* message = xmpp_message_new(ctx_, "chat", to.c_str(), id.c_str());
        xmpp_message_set_body(message, Body(i).c_str());
        xmpp_send(conn_, message);
        xmpp_stanza_release(message);
      }
    });
  }

 private:
  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  static void OnConnection(xmpp_conn_t* conn, xmpp_conn_event_t event, int, xmpp_stream_error_t*,
                           void* userdata) {
    auto* self = static_cast<StropheClient*>(userdata);
    if (event != XMPP_CONN_CONNECT) {
      self->failed_ = true;
      return;
    }
    xmpp_stanza_t* presence = xmpp_presence_new(self->ctx_);
    xmpp_send(conn, presence);
    xmpp_stanza_release(presence);
    self->connected_ = true;
  }
  static int OnAnswer(xmpp_conn_t*, xmpp_stanza_t*, void* userdata) {
    ++static_cast<StropheClient*>(userdata)->answers_;
    return 0;
  }
  static int OnMessage(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    auto* self = static_cast<StropheClient*>(userdata);
    if (self->delivery_ != nullptr && xmpp_stanza_get_child_by_name(stanza, "body") != nullptr)
      self->delivery_->Add();
    return 1;
  }

  Delivery* delivery_;
  xmpp_ctx_t* ctx_ = nullptr;
  xmpp_conn_t* conn_ = nullptr;
  std::mutex jobs_mutex_;
  std::vector<std::function<void()>> jobs_;
  std::atomic<int> answers_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_StropheToStrophe(benchmark::State& state, const Variant& variant) {
  const int messages = MessageCount();
  if (!UseVariant(variant)) {
    state.SkipWithError("the service did not restart");
    for (auto _ : state) {
    }
    return;
  }
  const DevService& service = Service();
  Delivery delivery;
  StropheClient receiver(service, kStropheReceiver, &delivery);
  StropheClient sender(service, kStropheSender, nullptr);
  const std::string from = service.accounts.at(kStropheSender).first + "@" + service.domain;
  const std::string to = service.accounts.at(kStropheReceiver).first + "@" + service.domain;
  bool ready = receiver.WaitConnected() && sender.WaitConnected();
  if (ready) {
    // As for our clients: the ping settles the presence, one message warms up.
    receiver.Ask("bench-settled", PingRequest("bench-settled"));
    ready = Eventually([&] { return receiver.answers() >= 1; });
  }
  if (ready) {
    delivery.Begin(1);
    sender.SendMessages(to, -1, 1);
    ready = delivery.Wait(std::chrono::seconds(20));
  }
  if (!ready) {
    state.SkipWithError("the libstrophe clients did not log in and settle");
    for (auto _ : state) {
    }
    return;
  }
  CpuMeter cpu;
  cpu.Watch("service_us_per_msg", ServicePid(service));
  cpu.Watch("clients_us_per_msg", getpid());
  for (auto _ : state) {
    state.PauseTiming();
    int sender_before = sender.answers(), receiver_before = receiver.answers();
    sender.Ask("bench-clear", ClearRequest("bench-clear", from, to));
    receiver.Ask("bench-clear", ClearRequest("bench-clear", to, from));
    bool cleared = Eventually(
        [&] { return sender.answers() > sender_before && receiver.answers() > receiver_before; });
    state.ResumeTiming();
    if (!cleared) {
      state.SkipWithError("the archive was not cleared");
      break;
    }
    cpu.Start();
    delivery.Begin(messages);
    sender.SendMessages(to, 0, messages);
    if (!delivery.Wait(kDeliveryLimit)) {
      state.SkipWithError("messages did not all arrive");
      break;
    }
    cpu.Report(state, messages);
    delivery.ReportQuarters(state);
    double seconds = std::chrono::duration<double>(delivery.end() - delivery.start()).count();
    ReportRate(state, "strophe", variant, nullptr, messages, seconds);
  }
}
#endif

}  // namespace

// Keeps the CPU counters of the runs, for the ratio lines at the end.
class CpuCounters final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // The rounds of a case count together.
      const std::string& full = run.run_name.function_name;
      const std::string name = full.substr(0, full.find(kRoundMark));
      for (const auto& [counter_name, counter] : run.counters)
        values_[name + " " + counter_name].push_back(counter.value);
    }
  }
  double Median(const std::string& run, const std::string& counter) {
    return ::Median(values_[run + " " + counter]);
  }

 private:
  std::map<std::string, std::vector<double>> values_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CpuCounters reporter;
#ifdef ARX_WITH_STROPHE
  xmpp_initialize();
#endif
  // Every case on a fresh service (UseVariant). On the complete service the kinds run
  // ARX_BENCH_ROUNDS times, each round in another order, so that each kind comes first, second
  // and last alike; the ratios take the medians of the rounds.
  using Case = std::pair<const char*, void (*)(benchmark::State&, const Variant&)>;
  std::vector<Case> cases;
#ifdef ARX_WITH_STROPHE
  cases.emplace_back("BM_StropheToStrophe", BM_StropheToStrophe);
#endif
  cases.emplace_back("BM_BareToBare", BM_BareToBare);
  cases.emplace_back("BM_PluginToPlugin", BM_PluginToPlugin);
  for (const Variant& variant : kVariants) {
    const int rounds = HasArchive(variant) ? Rounds() : 1;
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, run] = cases[(i + round) % cases.size()];
        std::string full = std::string(name) + "/" + variant.name;
        if (rounds > 1) full += kRoundMark + std::to_string(round);
        benchmark::RegisterBenchmark(full.c_str(), run, variant)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // Stream management on and off in turn, a restart of the service between them.
  const int sm_rounds = SmRounds();
  for (int round = 0; round < sm_rounds; ++round) {
    for (const Variant* variant : {&kSmOn, &kSmOff}) {
      benchmark::RegisterBenchmark(
          ("BM_PluginChatLink/" + std::string(variant->name) + "/" + std::to_string(round)).c_str(),
          BM_PluginChatLink, *variant)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Pair().reset();
  // The folder's service goes back to every module.
  if (running_leave_out != nullptr && running_leave_out[0] != '\0') UseVariant(kVariants[0]);
#ifdef ARX_WITH_STROPHE
  xmpp_shutdown();
#endif
  const std::string archive = kVariants[0].name;
  double plugin_rate = Median(Rates()["plugin/" + archive]);
  double bare_rate = Median(Rates()["bare/" + archive]);
  if (plugin_rate > 0 && bare_rate > 0)
    std::printf("ratio messages_plugin_vs_bare %.2f\n", plugin_rate / bare_rate);
  double sender_us = reporter.Median("BM_PluginToPlugin/" + archive, "sender_host_us_per_msg");
  double bare_us = reporter.Median("BM_BareToBare/" + archive, "clients_us_per_msg") / 2;
  if (sender_us > 0 && bare_us > 0)
    std::printf("ratio send_cpu_plugin_vs_bare %.1f\n", sender_us / bare_us);
  // Each round's ratio of on to off, then their median.
  std::vector<double> cpu_ratios, bytes_ratios;
  for (int round = 0; round < sm_rounds; ++round) {
    auto run = [&](const Variant& variant) {
      return "BM_PluginChatLink/" + std::string(variant.name) + "/" + std::to_string(round);
    };
    auto hosts_us = [&](const Variant& variant) {
      return reporter.Median(run(variant), "sender_host_us_per_msg") +
             reporter.Median(run(variant), "receiver_host_us_per_msg");
    };
    double cpu_on = hosts_us(kSmOn), cpu_off = hosts_us(kSmOff);
    double bytes_on = reporter.Median(run(kSmOn), "link_bytes_per_msg");
    double bytes_off = reporter.Median(run(kSmOff), "link_bytes_per_msg");
    if (cpu_on <= 0 || cpu_off <= 0 || bytes_on <= 0 || bytes_off <= 0) continue;
    std::printf("round %d hosts_us_per_msg on %.1f off %.1f, link_bytes_per_msg on %.1f off %.1f\n",
                round, cpu_on, cpu_off, bytes_on, bytes_off);
    cpu_ratios.push_back(cpu_on / cpu_off);
    bytes_ratios.push_back(bytes_on / bytes_off);
  }
  if (!cpu_ratios.empty()) {
    std::printf("ratio sm_chat_cpu_on_vs_off %.3f\n", Median(cpu_ratios));
    std::printf("ratio sm_chat_bytes_on_vs_off %.3f\n", Median(bytes_ratios));
  }
  return 0;
}

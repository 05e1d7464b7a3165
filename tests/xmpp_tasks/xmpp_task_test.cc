/*
 * Drives XMPP tasks against a fake client on a manually stepped runner, so each test decides when
 * queued work is processed. A task registers itself with the client while it is being constructed;
 * Dispatch then offers parsed stanzas to the registered handlers, a handler queues what it
 * accepts, and the next RunTasks lets the task read its queue. The tests follow a task's
 * registration, waking, answer matching and removal through the shared handlers map, the sent list
 * and the runner's task count. A last test covers registering a module with an engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manual_runner.h"
#include "xmpp/engine/xmpp_engine_impl.h"
#include "xmpp/tasks/task_runner.h"
#include "xmpp/tasks/xmpp_client_interface.h"
#include "xmpp/tasks/xmpp_module_impl.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

using testing::ManualRunner;

// The client seen by tasks: handlers by level, asked in ascending level order as the engine
// asks them; every sent stanza is kept.
class FakeClient : public XmppTaskParentInterface, public XmppClientInterface {
 public:
  // The client is a task too, under the runner, so the tests' task counts include it.
  explicit FakeClient(TaskParent* parent) : XmppTaskParentInterface(parent) {}

  XmppClientInterface* GetClient() override { return this; }
  EngineState State() const override { return EngineState::Open; }
  const ::arx::xmpp::Jid& Jid() const override { return jid_; }
  // Ids follow call order, starting with 7 and then 8, which lets a test write the expected id
  // into its stanza text.
  std::string NextId() override { return std::to_string(next_id_++); }
  XmppReturn SendStanza(const XmlElement& stanza) override {
    sent.push_back(stanza.ToString());
    return XmppReturn::Ok;
  }
  XmppReturn SendErrorReply(const XmlElement&, StanzaErrorCondition, std::string_view) override {
    return XmppReturn::Ok;
  }
  // A multimap lets several tasks share a level; tasks of equal level are asked in the order they
  // were added.
  XmppReturn AddTask(XmppTask* task, StanzaHandlerLevel level) override {
    handlers.emplace(level, task);
    return XmppReturn::Ok;
  }
  XmppReturn RemoveTask(XmppTask* task) override {
    // The map is keyed by level, so the task has to be searched for by value. erase gives the next
    // iterator, since the erased one may no longer be advanced. A task that isn't there still
    // yields Ok.
    for (auto it = handlers.begin(); it != handlers.end();) {
      it = it->second == task ? handlers.erase(it) : std::next(it);
    }
    return XmppReturn::Ok;
  }

  // True when a handler consumed the stanza.
  bool Dispatch(std::string_view text) {
    // The text must parse to one element, because the result is dereferenced without a check. The
    // tree is freed when Dispatch returns, so a task that works later depends on what it queued.
    std::unique_ptr<XmlElement> stanza = XmlElement::ParseElement(text);
    for (auto& [level, handler] : handlers) {
      if (handler->HandleStanza(*stanza)) return true;
    }
    return false;
  }

  std::multimap<StanzaHandlerLevel, XmppTask*> handlers;
  std::vector<std::string> sent;

 protected:
  // Staying blocked keeps the client in the runner as the parent of the tasks under test, without
  // work of its own.
  int ProcessStart() override { return STATE_BLOCKED; }

 private:
  ::arx::xmpp::Jid jid_;
  int next_id_ = 7;
};

// Sends one iq get under its own id and finishes with the matching answer; any other stanza
// is left to other handlers.
class IqRequestTask : public XmppTask {
 public:
  explicit IqRequestTask(XmppTaskParentInterface* parent) : XmppTask(parent) {}

  // Name, id and type must all match. With task id 8, an iq of type "get" and id 8 is refused: it
  // is a request from the peer, whose ids may coincide with ours.
  bool HandleStanza(const XmlElement& stanza) override {
    if (stanza.Name().LocalPart() != "iq" || stanza.GetAttribute(kQnId) != task_id()) {
      return false;
    }
    const std::string& type = stanza.GetAttribute(kQnType);
    if (type != "result" && type != "error") return false;
    // The answer is only stored here; ProcessResponse reads it when the runner next steps the
    // task.
    QueueStanza(stanza);
    return true;
  }

  // Empty until ProcessResponse has taken the answer off the queue.
  std::string answer_type;

 protected:
  // The request carries task_id(), the value HandleStanza later compares, and the returned state
  // makes ProcessResponse the next step.
  int ProcessStart() override {
    XmlElement iq(QualifiedName("jabber:client", "iq"));
    iq.SetAttribute(kQnType, "get");
    iq.SetAttribute(kQnId, task_id());
    GetClient()->SendStanza(iq);
    return STATE_RESPONSE;
  }
  int ProcessResponse() override {
    const XmlElement* answer = NextStanza();
    // No answer yet: blocking keeps the response state, so this method is tried again after a
    // stanza is queued.
    if (answer == nullptr) return STATE_BLOCKED;
    answer_type = answer->GetAttribute(kQnType);
    // HandleStanza lets through just "result" and "error", so the second branch means an error
    // answer. It ends the task in error, which the parent reports through AnyChildError.
    return answer_type == "result" ? STATE_DONE : STATE_ERROR;
  }
};

// Queues every message and hands them back one per step.
class MessageCollector : public XmppTask {
 public:
  // Registers at level 3 instead of the default level. The vector is borrowed and must outlive the
  // last step of the task.
  MessageCollector(XmppTaskParentInterface* parent, std::vector<std::string>* seen)
      : XmppTask(parent, 3), seen_(seen) {}
  bool HandleStanza(const XmlElement& stanza) override {
    if (stanza.Name().LocalPart() != "message") return false;
    QueueStanza(stanza);
    return true;
  }
  const XmlElement* Next() { return NextStanza(); }
  bool drain = true;

 protected:
  // Empties the whole queue in one step, oldest stanza first, then blocks until another stanza
  // arrives.
  int ProcessStart() override {
    if (!drain) return STATE_BLOCKED;
    while (const XmlElement* stanza = NextStanza()) seen_->push_back(stanza->GetAttribute(kQnId));
    return STATE_BLOCKED;
  }

 private:
  std::vector<std::string>* seen_;
};

class XmppTaskTest : public ::testing::Test {
 protected:
  // The client is started before any test body runs, so tasks are created under a running parent.
  XmppTaskTest() : client_(new FakeClient(&runner_)) { client_->Start(); }
  ManualRunner runner_;
  FakeClient* client_;  // owned by the runner
};

// Two requests wait at once and are answered in reverse order, which shows that the id and not the
// age of a request selects the task.
TEST_F(XmppTaskTest, IqRequestsAreMatchedToTheirAnswersById) {
  auto* first = new IqRequestTask(client_);
  auto* second = new IqRequestTask(client_);
  EXPECT_EQ(first->task_id(), "7");
  EXPECT_EQ(second->task_id(), "8");
  first->Start();
  second->Start();
  runner_.RunTasks();
  ASSERT_EQ(client_->sent.size(), 2u);
  EXPECT_NE(client_->sent[0].find("id=\"7\""), std::string::npos);
  EXPECT_EQ(client_->handlers.count(XmppTask::kDefaultLevel), 2u);

  // Answers to unknown ids and requests of the peer are not taken.
  EXPECT_FALSE(client_->Dispatch("<iq xmlns='jabber:client' type='result' id='99'/>"));
  EXPECT_FALSE(client_->Dispatch("<iq xmlns='jabber:client' type='get' id='8'/>"));
  EXPECT_TRUE(client_->Dispatch("<iq xmlns='jabber:client' type='error' id='8'/>"));
  runner_.RunTasks();
  EXPECT_EQ(runner_.task_count(), 2u);  // the client and the first request
  // The error answer to id 8 ended the second task in error.
  EXPECT_TRUE(client_->AnyChildError());
  EXPECT_EQ(client_->handlers.size(), 1u);  // the finished task left the client

  EXPECT_TRUE(client_->Dispatch("<iq xmlns='jabber:client' type='result' id='7'/>"));
  EXPECT_EQ(first->answer_type, "");  // queued, not processed until the runner runs
  runner_.RunTasks();
  EXPECT_EQ(runner_.task_count(), 1u);
  EXPECT_TRUE(client_->handlers.empty());
  // The same answer a second time finds no handler, since the first request has finished and left.
  EXPECT_FALSE(client_->Dispatch("<iq xmlns='jabber:client' type='result' id='7'/>"));
}

// Three stanzas arrive between two runs; the first of them is enough to unblock the task, and a
// single run delivers them together.
TEST_F(XmppTaskTest, QueuedStanzasWakeTheTaskAndComeBackInOrder) {
  std::vector<std::string> seen;
  auto* task = new MessageCollector(client_, &seen);
  EXPECT_EQ(client_->handlers.count(3), 1u);
  task->Start();
  runner_.RunTasks();
  EXPECT_TRUE(task->IsBlocked());
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(client_->Dispatch(std::string("<message xmlns='jabber:client' id='") + id + "'/>"));
  }
  EXPECT_FALSE(task->IsBlocked());
  runner_.RunTasks();
  // ProcessStart runs again because START stays the state while blocked.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(XmppTaskTest, NextStanzaOnAnEmptyQueueGivesNull) {
  std::vector<std::string> seen;
  auto task = std::make_unique<MessageCollector>(client_, &seen);
  EXPECT_EQ(task->Next(), nullptr);
  // The parsed element is a temporary that is gone after this statement, yet its id is read below,
  // so the queue has to hold content of its own.
  task->QueueStanza(*XmlElement::ParseElement("<message xmlns='jabber:client' id='x'/>"));
  const XmlElement* stanza = task->Next();
  ASSERT_NE(stanza, nullptr);
  EXPECT_EQ(stanza->GetAttribute(kQnId), "x");
  EXPECT_EQ(task->Next(), nullptr);
}

// Raising the signal puts the tasks in error at once, but they leave the runner in the following
// run. The client itself stays, hence the count of 1.
TEST_F(XmppTaskTest, DisconnectEndsEveryTaskInError) {
  std::vector<std::string> seen;
  auto* collector = new MessageCollector(client_, &seen);
  auto* request = new IqRequestTask(client_);
  collector->Start();
  request->Start();
  runner_.RunTasks();
  client_->Disconnected.Raise();
  EXPECT_TRUE(collector->HasError());
  runner_.RunTasks();
  EXPECT_EQ(runner_.task_count(), 1u);
  EXPECT_TRUE(client_->handlers.empty());
  EXPECT_FALSE(client_->Disconnected.HasConnections());
}

// Registration starts with construction and not with Start, so the destructor alone has to undo
// both the handler entry and the signal connection.
TEST_F(XmppTaskTest, DestroyingAnUnstartedTaskUnregistersIt) {
  std::vector<std::string> seen;
  {
    MessageCollector task(client_, &seen);
    EXPECT_EQ(client_->handlers.size(), 1u);
    EXPECT_TRUE(client_->Disconnected.HasConnections());
  }
  EXPECT_TRUE(client_->handlers.empty());
  EXPECT_FALSE(client_->Disconnected.HasConnections());
}

TEST_F(XmppTaskTest, StoppingTheClientAbortsItsTasks) {
  std::vector<std::string> seen;
  auto* collector = new MessageCollector(client_, &seen);
  collector->Start();
  runner_.RunTasks();
  // Aborting the parent reaches the collector immediately. The handlers are checked before the
  // next run because the client leaves the runner in that run as well.
  client_->Abort();
  EXPECT_TRUE(collector->IsDone());
  EXPECT_TRUE(client_->handlers.empty());
  runner_.RunTasks();
  EXPECT_EQ(runner_.task_count(), 0u);
}

// Keeps no count; the test needs just an instance that can be registered.
class CountingModule : public XmppModuleImpl {
 public:
  bool HandleStanza(const XmlElement&) override { return true; }
};

// A refused null engine doesn't use up the registration, so the next call succeeds. After that
// even the same engine at another level is refused.
TEST(XmppModuleImplTest, RegistersOnceWithAnEngine) {
  XmppEngineImpl engine;
  CountingModule module;
  EXPECT_EQ(module.RegisterEngine(nullptr, 2), XmppReturn::BadArgument);
  EXPECT_EQ(module.RegisterEngine(&engine, 2), XmppReturn::Ok);
  EXPECT_EQ(module.engine(), &engine);
  EXPECT_EQ(module.RegisterEngine(&engine, 3), XmppReturn::BadArgument);
}

}  // namespace
}  // namespace arx::xmpp

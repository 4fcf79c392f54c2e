// The display-free parts of the bridge: the script-safe JSON, the queue items, the
// page's messages and the delivery queue's batching, order and wake-ups.
#include "window/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrimor::bridge {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Parsing throws on an empty string, so a caller that may reach the end of the queue checks for
// the empty batch before coming here.
json Items(const std::string& batch) { return json::parse(batch); }

TEST(ScriptJson, TextThatCouldBreakTheScriptIsEscapedAndSurvives) {
  struct Case {
    std::string input;
    // Raw bytes that must not appear in the output. The cut case adds the closing quote to its
    // needle, so it looks for the truncated character sitting right at the end of the string.
    std::string mustNotContain;
    // What a JSON parser gets back. Invalid UTF-8 comes back as U+FFFD (EF BF BD), the rest
    // unchanged. The literals with \xA8 and \xA9 are split before the b because a hex escape would
    // otherwise swallow it as another digit.
    std::string decoded;
  } cases[] = {
      {"a\xE2\x80\xA8"
       "b",
       "\xE2\x80\xA8",
       "a\xE2\x80\xA8"
       "b"},
      {"a\xE2\x80\xA9"
       "b",
       "\xE2\x80\xA9",
       "a\xE2\x80\xA9"
       "b"},
      {"</script><b>", "</", "</script><b>"},
      {"bad \xff tail", "\xff", "bad \xEF\xBF\xBD tail"},
      {"cut \xE4\xB8", "\xE4\xB8\"", "cut \xEF\xBF\xBD"},
      {"中文 \"q\" \\ \n", "\n", "中文 \"q\" \\ \n"},
  };
  for (const Case& c : cases) {
    std::string text;
    // A plain nlohmann dump throws on invalid UTF-8 by default, so the \xff and cut inputs show
    // that ScriptJson replaces bad bytes instead.
    ASSERT_NO_THROW(text = ScriptJson(json(c.input))) << c.input;
    EXPECT_EQ(text.find(c.mustNotContain), std::string::npos) << text;
    EXPECT_EQ(json::parse(text).get<std::string>(), c.decoded) << text;
  }
}

TEST(ScriptJson, OrderedObjectsKeepTheirMemberOrder) {
  // The default json type sorts its keys and would put alpha first. The slash comes out as \/,
  // which JSON reads as a plain slash, so the value itself is unchanged.
  ojson value = {{"zeta", 1}, {"alpha", "</x>"}};
  EXPECT_EQ(ScriptJson(value), R"({"zeta":1,"alpha":"<\/x>"})");
}

// A reply is [0, id, ok, value]: ok is 1 for success and 0 for an error, whose text takes the
// value's place. A success without a value stops after three elements, so id 8 gives [0,8,1] and
// not a trailing null.
TEST(Encode, Replies) {
  struct Case {
    std::string item;
    json expected;
  } cases[] = {
      {EncodeReply(7, CallResult(std::optional<ojson>(ojson("v1")))), json::array({0, 7, 1, "v1"})},
      {EncodeReply(8, CallResult(std::optional<ojson>{})), json::array({0, 8, 1})},
      {EncodeReply(9, CallResult(Err("密码错误"))), json::array({0, 9, 0, "密码错误"})},
      {EncodeReply(10, CallResult(Err("bad \xff"))), json::array({0, 10, 0, "bad \xEF\xBF\xBD"})},
  };
  for (const Case& c : cases) EXPECT_EQ(json::parse(c.item), c.expected) << c.item;
}

// Plain ASCII strings take a fast path; every value must still decode to what was sent.
TEST(Encode, EventValuesRoundTrip) {
  // The explicit length 11 keeps the NUL inside the text, where a plain literal would stop, and
  // also takes in the literal's own terminator, so the value holds two NULs.
  const json values[] = {
      "plain line",
      "quote \" backslash \\ slash / </script> tab\t nl\n cr\r bell\x07 esc\x1b del\x7f",
      std::string("nul\0inside", 11),
      "中文 \xE2\x80\xA8",
      42,
      {{"status", "success"}, {"message", ""}},
      nullptr,
  };
  for (const json& value : values) {
    const std::string text = EncodeValue(value);
    EXPECT_EQ(json::parse(text), value) << text;
    EXPECT_EQ(text.find("</"), std::string::npos) << text;
  }
  // Kept out of the table because the replaced byte means the decoded text cannot equal the input.
  EXPECT_EQ(json::parse(EncodeValue("bad \xff")), "bad \xEF\xBF\xBD");
}

// Missing or non-array args still make a call, with an empty list. A non-integer id or a
// non-string method refuses the whole message, and the other fields then stay at their defaults:
// {"id":8,"method":9} yields id 0, not 8. A listen message carries its event name in the method
// field.
TEST(PageMessages, AreParsedOrRefused) {
  struct Case {
    std::string text;
    PageMessage::Kind kind;
    long long id;
    std::string method;
    json args;
  } cases[] = {
      {R"({"id":3,"method":"GetVersion","args":[]})", PageMessage::kCall, 3, "GetVersion", json::array()},
      {R"({"id":4,"method":"SetTheme","args":["light",null]})", PageMessage::kCall, 4, "SetTheme",
       json::array({"light", nullptr})},
      {R"({"id":5,"method":"X"})", PageMessage::kCall, 5, "X", json::array()},
      {R"({"id":6,"method":"X","args":"oops"})", PageMessage::kCall, 6, "X", json::array()},
      {R"({"ready":true})", PageMessage::kReady, 0, "", json::array()},
      {R"({"listen":"build:output"})", PageMessage::kListen, 0, "build:output", json::array()},
      {R"({"listen":7})", PageMessage::kInvalid, 0, "", json::array()},
      {R"({"id":"7","method":"X"})", PageMessage::kInvalid, 0, "", json::array()},
      {R"({"id":1.5,"method":"X"})", PageMessage::kInvalid, 0, "", json::array()},
      {R"({"id":8,"method":9})", PageMessage::kInvalid, 0, "", json::array()},
      {R"([1,2])", PageMessage::kInvalid, 0, "", json::array()},
      {"not json", PageMessage::kInvalid, 0, "", json::array()},
      {"", PageMessage::kInvalid, 0, "", json::array()},
  };
  for (const Case& c : cases) {
    PageMessage m = ParsePageMessage(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.id, c.id) << c.text;
    EXPECT_EQ(m.method, c.method) << c.text;
    EXPECT_EQ(m.args, c.args) << c.text;
  }
}

TEST(PageScript, ExposesExactlyTheGivenNames) {
  const std::string script = PageScript({"GetVersion", "StartBuild"});
  EXPECT_NE(script.find(R"(["GetVersion","StartBuild"])"), std::string::npos);
  EXPECT_NE(script.find(kDeliverFunction), std::string::npos);
  // The page script, the delivery function's body and DeliveryScript must agree on this one name,
  // or batches would call a function the page does not define.
  EXPECT_NE(std::string(kDeliveryFunctionBody).find(kDeliverFunction), std::string::npos);
  EXPECT_NE(script.find(std::string("messageHandlers[\"") + kMessageHandler + "\"]"), std::string::npos);
}

TEST(DeliveryQueue, WakesOnceUntilDrainedAndKeepsOrder) {
  DeliveryQueue queue;
  EXPECT_TRUE(queue.PushEvent("e", "1"));
  EXPECT_FALSE(queue.PushEvent("e", "2"));
  EXPECT_FALSE(queue.PushReply("[0,1,1]"));
  EXPECT_FALSE(queue.PushEvent("e", "3"));
  // Events 1 and 2 share one entry, but the reply between them and event 3 forces a new entry.
  // Merging all three would move event 3 ahead of a reply that was queued before it.
  EXPECT_EQ(Items(queue.TakeBatch(1 << 20)), json::parse(R"([[1,"e",[1,2]],[0,1,1],[1,"e",[3]]])"));
  EXPECT_EQ(queue.TakeBatch(1 << 20), "");
  EXPECT_TRUE(queue.PushEvent("e", "4")) << "an emptied queue must ask for a wake-up again";
}

// The "c" line arrives after a progress event, so it gets its own entry although build:output
// already has one. Joining it to the first would show it before the progress it followed.
TEST(DeliveryQueue, GroupsOnlyConsecutiveEventsOfOneName) {
  DeliveryQueue queue;
  queue.PushEvent("build:output", "\"a\"");
  queue.PushEvent("build:output", "\"b\"");
  queue.PushEvent("build:progress", "1");
  queue.PushEvent("build:output", "\"c\"");
  queue.PushEvent("build:complete", R"({"status":"success","message":""})");
  EXPECT_EQ(Items(queue.TakeBatch(1 << 20)), json::parse(R"([
    [1,"build:output",["a","b"]],[1,"build:progress",[1]],[1,"build:output",["c"]],
    [1,"build:complete",[{"status":"success","message":""}]]])"));
}

TEST(DeliveryQueue, BatchesAreCappedAndAnOversizedItemTravelsAlone) {
  DeliveryQueue queue;
  // With its quotes this item is 102 characters, far over the cap of 20 used below. It must still
  // be delivered, or it would block the queue for good.
  const std::string big = "\"" + std::string(100, 'b') + "\"";
  for (const std::string& item :
       {std::string("1"), std::string("2"), big, std::string("3"), std::string("4")}) {
    queue.PushReply(item);
  }
  std::vector<json> batches;
  // The empty string is the end marker. Items 1 to 4 would fit one batch together, but the big
  // item in the middle splits them into [1,2], the big one and [3,4], since order comes before
  // filling a batch.
  for (std::string s = queue.TakeBatch(20); !s.empty(); s = queue.TakeBatch(20)) batches.push_back(Items(s));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], json::parse("[1,2]"));
  EXPECT_EQ(batches[1], json::array({std::string(100, 'b')}));
  EXPECT_EQ(batches[2], json::parse("[3,4]"));
  EXPECT_TRUE(queue.PushReply("5"));
}

TEST(DeliveryQueue, DeliveryScriptCallsTheDeliverFunction) {
  EXPECT_EQ(DeliveryScript("[1,2]"), std::string("window.") + kDeliverFunction + "([1,2]);");
}

TEST(DeliveryQueue, TakeOneGivesOneItemPerBatch) {
  DeliveryQueue queue;
  queue.PushEvent("e", "1");
  queue.PushEvent("e", "2");
  // TakeBatch would merge these two neighbouring events into [1,"e",[1,2]]; TakeOne keeps them
  // apart in the same outer array format.
  EXPECT_EQ(Items(queue.TakeOne()), json::parse(R"([[1,"e",[1]]])"));
  EXPECT_EQ(Items(queue.TakeOne()), json::parse(R"([[1,"e",[2]]])"));
  EXPECT_EQ(queue.TakeOne(), "");
  EXPECT_TRUE(queue.PushReply("3"));
}

// Producers on several threads, a consumer taking small batches meanwhile: nothing is
// lost, each producer's items stay in order, and every wake-up request is honoured.
TEST(DeliveryQueue, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  DeliveryQueue queue;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  // Counts the pushes that returned true, which are the consumer's only signal to look at the
  // queue.
  std::atomic<int> wakes{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (queue.PushReply("[" + std::to_string(p) + "," + std::to_string(i) + "]")) wakes.fetch_add(1);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  int wakesSeen = 0;
  // A lost wake-up would leave the consumer yielding forever, so the deadline turns that hang into
  // a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received < kProducers * kPerProducer) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "items left without a wake-up";
    if (wakes.load() == wakesSeen) {
      std::this_thread::yield();
      continue;
    }
    ++wakesSeen;  // a wake-up: drain everything, as the main loop does
    // Draining has to go on until the empty batch: pushes onto a queue that still holds items ask
    // for no wake-up, so anything left behind could stay there unnoticed.
    for (std::string s = queue.TakeBatch(4096); !s.empty(); s = queue.TakeBatch(4096)) {
      for (const json& item : Items(s)) {
        const int p = item[0].get<int>();
        // Comparing with the next expected number catches a lost, repeated or reordered item at
        // once. Order between different producers is left open.
        ASSERT_EQ(item[1].get<int>(), next[p]) << "producer " << p;
        ++next[p];
        ++received;
      }
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
}  // namespace kestrimor::bridge

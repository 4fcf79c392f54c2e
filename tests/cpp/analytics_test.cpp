/*
 * Checks how a machine id and a session id are formed, and what the analytics client then sends
 * and prints. Most client tests start a local relay, point a client at it, track an event, wait
 * for the request to arrive and the client to fall idle, then compare the raw body and the
 * captured console text. The bound methods and App reach the same client through a process-wide
 * test override, so that override and the capture of standard output are shared state, held by
 * scope objects. Failure cases use dead ports, malformed addresses and a child process speaking
 * TLS.
 */
#include "analytics/analytics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "common/build_version.h"
#include "support/fake_shell.h"
#include "support/relay_server.h"

// POSIX leaves this declaration to the program; it hands the test's own environment on to the
// spawned relay.
extern char** environ;

namespace kestrimor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RelayServer;

// Only an upper limit for waits that normally end early, so a generous value costs time just when
// something fails.
constexpr auto kWait = 20s;

// Wall-clock time cut down to whole seconds, not rounded: 12.9 gives 12. Two calls may return the
// same value, so range checks against it have to allow equality.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accepts exactly 32 lower-case digits, the length of an MD5 digest in hex; upper case is refused.
bool IsHexID(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Refuses an empty text and a leading zero, so "0" itself fails too. A sign or a space fails as
// well.
bool IsDecimal(const std::string& text) {
  return !text.empty() && text[0] != '0' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Collects what the process writes to standard output while it lives.
class StdoutCapture {
 public:
  // GoogleTest allows one capture of standard output at a time, so two of these objects must not
  // overlap; hence the inner scopes in some tests.
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    // A failed ASSERT returns from the test before Take(); ending the capture here gives standard
    // output back and lets the next test start its own.
    if (!done_) ::testing::internal::GetCapturedStdout();
  }
  // To be called once: it ends the capture, and whatever is printed later goes to the real
  // standard output. The flag keeps the destructor from ending it a second time.
  std::string Take() {
    done_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool done_ = false;
};

// The exact body the relay must get, written out by hand; in `params`, "$SID" stands
// for the client's session id.
std::string ExpectedBody(const Analytics& client, const std::string& name, std::string params,
                         std::int64_t timestamp) {
  const std::string sid = client.SessionID();
  // Ends because the id put in does not itself contain "$SID"; an id that did would be replaced
  // without end.
  for (std::size_t at; (at = params.find("$SID")) != std::string::npos;) params.replace(at, 4, sid);
  // Values are pasted in without JSON escaping, so names and parameters have to be given as they
  // appear on the wire. As the result is compared as text, key order and spacing are checked along
  // with the values.
  return R"({"clientID":")" + client.ClientID() + R"(","eventName":")" + name + R"(","params":{)" + params +
         R"(},"sessionID":")" + sid + R"(","timestamp":)" + std::to_string(timestamp) + "}";
}

// What an event carries even when the caller gives no parameters. Keys are in byte order, so a
// test with parameters of its own has to write these two in between them at the right places.
constexpr const char* kAdded = R"("engagement_time_msec":100,"session_id":"$SID")";

// The send time cannot be known beforehand, so tests read it from the body and feed it back into
// the expected text. The type is checked first because get() would quietly turn a fraction such as
// 5.5 into 5.
std::int64_t TimestampOf(const std::string& body) {
  json parsed = json::parse(body);
  EXPECT_TRUE(parsed["timestamp"].is_number_integer()) << body;
  return parsed["timestamp"].get<std::int64_t>();
}

// Makes the bound methods talk to a client of the test's own while it lives.
class UseClient {
 public:
  // Declare it after the client: locals are destroyed in reverse order, so the override is gone
  // before the client it points to.
  explicit UseClient(Analytics& client) { UseAnalyticsForTesting(&client); }
  ~UseClient() { UseAnalyticsForTesting(nullptr); }
};

// ---- client identity ----

NetInterface Iface(std::string name, unsigned flags, std::vector<std::uint8_t> addr) {
  return {std::move(name), flags, std::move(addr)};
}

// Interfaces, host name and time are passed in as plain values, so each digest is fixed whatever
// machine runs the test.
TEST(MachineID, JoinsFirstUsableInterfaceAndHostName) {
  // Six bytes long, so lo is not passed over for want of an address. The lo2 row below, with a
  // non-zero address, shows that the loopback flag alone is enough.
  const std::vector<std::uint8_t> loopAddr = {0, 0, 0, 0, 0, 0};
  const auto lo = Iface("lo", IFF_LOOPBACK | IFF_UP, loopAddr);
  const auto ethDown = Iface("eth0", 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  const auto tun = Iface("tun0", IFF_UP, {});
  const auto eth1 = Iface("eth1", IFF_UP, {0x02, 0xFC, 0, 0, 0, 1});
  struct Case {
    const char* what;
    // Nothing at all stands for a listing that failed, an empty vector for one that found no
    // interface; both have to lead to the same digest.
    std::optional<std::vector<NetInterface>> interfaces;
    std::optional<std::string> host;
    // Matters only in the row with neither interface nor host name; the others pass 1, which must
    // leave no trace in the digest.
    std::int64_t nanos;
    const char* md5;  // of the joined text, computed independently
  };
  const std::vector<Case> cases = {
      // "aa:bb:cc:dd:ee:ff-box": the interface is down, still used; upper-case bytes come out lower case
      {"down interface", std::vector{lo, ethDown, eth1}, "box", 1, "221a301e528fdf3ad2c73126bdd7ea90"},
      // "02:fc:00:00:00:01": no address and loopback-flagged interfaces are skipped; no host name
      {"no host name", std::vector{tun, Iface("lo2", IFF_LOOPBACK, {1, 2}), eth1}, std::nullopt, 1,
       "b1f5c5b7caf866bdaddd439b331f2640"},
      // "box": only loopback
      {"no interface", std::vector{lo}, "box", 1, "34be958a921e43d813a2075297d8e862"},
      {"empty list", std::vector<NetInterface>{}, "box", 1, "34be958a921e43d813a2075297d8e862"},
      {"listing failed", std::nullopt, "box", 1, "34be958a921e43d813a2075297d8e862"},
      // "123456789": the time in nanoseconds when there is neither
      {"neither", std::vector{lo, tun}, std::nullopt, 123456789, "25f9e794323b453885f5181f1b624d0b"},
      // "0a-h": a one-byte address
      {"one byte", std::vector{Iface("x", 0, {0x0A})}, "h", 1, "28e8493e89aad82f1f36aa36b52a11ec"},
      // a 20-byte (InfiniBand) address is written whole
      {"long address",
       std::vector{Iface("ib0", IFF_UP, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                         0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33})},
       "h", 1, "5d9dcd63aa631cbacb6d2dd218ba1a87"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machineIDFrom(c.interfaces, c.host, c.nanos), c.md5) << c.what;
  }
}

TEST(MachineID, RealMachineIsStableHex) {
  const std::string id = getMachineID();
  EXPECT_TRUE(IsHexID(id)) << id;
  auto interfaces = listInterfaces();
  auto host = hostName();
  // Without a host name the id could fall back to the clock, and the comparisons below would then
  // fail for no fault of the code.
  ASSERT_TRUE(host.has_value()) << "this machine has a host name";
  EXPECT_EQ(id, getMachineID());
  // The time passed is 0, so equality also shows that the real id was not made from the clock.
  EXPECT_EQ(id, machineIDFrom(interfaces, host, 0));
}

TEST(SessionID, IsTheCurrentSecond) {
  const std::int64_t before = NowSeconds();
  const std::string sid = generateSessionID();
  const std::int64_t after = NowSeconds();
  // Stops here on a bad text, because std::stoll below would throw on one without digits.
  ASSERT_TRUE(IsDecimal(sid)) << sid;
  // Both bounds are inclusive, since all three readings may fall within one second.
  EXPECT_GE(std::stoll(sid), before);
  EXPECT_LE(std::stoll(sid), after);
}

// ---- reports to the relay ----

TEST(Analytics, AppStartBodyHeadersAndConsole) {
  RelayServer relay;
  const std::int64_t before = NowSeconds();
  {
    // The relay address has no path of its own; the target checked below shows that the client
    // adds it.
    Analytics client(relay.BaseURL(), 5s);
    EXPECT_TRUE(client.IsEnabled());
    EXPECT_EQ(client.AppVersion(), kBuildVersion);
    StdoutCapture out;
    client.TrackAppStart("zh");
    ASSERT_TRUE(relay.WaitForCount(1, kWait));
    // A request seen by the relay is not yet finished for the client, which still has to read the
    // answer and may print a failure. Taking the output before it is idle could miss that line.
    ASSERT_TRUE(client.WaitIdle(kWait));
    EXPECT_EQ(out.Take(), "[Analytics] Event tracked: app_start\n");

    // Held by value and not const, because the header lookups below use operator[]. Header names
    // are looked up in lower case.
    auto request = relay.Requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/kestrimor-ga-relay");
    EXPECT_EQ(request.headers["content-type"], "application/json");
    EXPECT_EQ(request.headers["user-agent"], std::string("Kestrimor/") + kBuildVersion + " (linux; amd64)");
    const std::int64_t ts = TimestampOf(request.body);
    // The body comparison further down takes its timestamp from the body itself and would accept
    // any number, so the range is checked here.
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, NowSeconds());
    EXPECT_EQ(request.body,
              ExpectedBody(client, "app_start",
                           std::string(R"("app_version":")") + kBuildVersion +
                               R"(","engagement_time_msec":100,"language":"zh","session_id":"$SID")",
                           ts));
  }
}

TEST(Analytics, ReportingOperationsNameTheirEvents) {
  struct Case {
    const char* what;
    std::function<void(Analytics&)> track;
    const char* name;
    std::string params;  // written out
  };
  const std::vector<Case> cases = {
      {"config from names",
       [](Analytics& a) {
         // An array of names becomes one parameter per name, each set to true. The names are given
         // out of order here and come out sorted.
         a.TrackConfig(json::array({"packages", "isoversion"}));
       },
       "config", R"("engagement_time_msec":100,"isoversion":true,"packages":true,"session_id":"$SID")"},
      {"config, nothing chosen", [](Analytics& a) { a.TrackConfig(json::array()); }, "config", kAdded},
      {"config from an object",
       [](Analytics& a) {
         // The JSON library reads a list of pairs that each start with a string as an object, so
         // this passes {"logo": true, "drivers": true}.
         a.TrackConfig({{"logo", true}, {"drivers", true}});
       },
       "config", R"("drivers":true,"engagement_time_msec":100,"logo":true,"session_id":"$SID")"},
      {"build start", [](Analytics& a) { a.TrackBuildStart(); }, "build_start", kAdded},
      {"build cancel", [](Analytics& a) { a.TrackBuildCancel(); }, "build_cancel", kAdded},
  };
  for (const auto& c : cases) {
    // A fresh relay for each row, so that request 0 is this row's event and not one left from the
    // row before.
    RelayServer relay;
    Analytics client(relay.BaseURL(), 5s);
    c.track(client);
    ASSERT_TRUE(relay.WaitForCount(1, kWait)) << c.what;
    const std::string body = relay.Requests().at(0).body;
    EXPECT_EQ(body, ExpectedBody(client, c.name, c.params, TimestampOf(body))) << c.what;
  }
}

TEST(Analytics, BoundTrackEventWithNullParams) {
  RelayServer relay;
  Analytics client(relay.BaseURL(), 5s);
  UseClient use(client);
  App app;
  auto table = MakeBindings(app);
  StdoutCapture out;
  // Goes the way a call from the window goes, by method name with a JSON array of arguments; the
  // null stands in the place of the parameters.
  auto answer = Dispatch(table, "TrackEvent", json::array({"image_select", nullptr}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Two layers: the outer one tells whether the call worked, the inner one whether it returned a
  // value.
  EXPECT_FALSE(answer->has_value()) << "resolves with no value";
  ASSERT_TRUE(relay.WaitForCount(1, kWait));
  ASSERT_TRUE(client.WaitIdle(kWait));
  EXPECT_EQ(out.Take(), "[Analytics] Event tracked: image_select\n");
  const std::string body = relay.Requests().at(0).body;
  EXPECT_EQ(body, ExpectedBody(client, "image_select", kAdded, TimestampOf(body)));
}

TEST(Analytics, CallersSessionIdAndEngagementTimeAreReplaced) {
  RelayServer relay;
  Analytics client(relay.BaseURL(), 5s);
  // Both reserved keys are given with wrong values, and as strings, so the test sees a change of
  // value and of type: "5" must come out as the number 100.
  client.TrackEvent("image_select", {{"session_id", "mine"},
                                     {"engagement_time_msec", "5"},
                                     {"image_name", "debian.iso"},
                                     {"Zeta", 1.5},
                                     {"alpha", json::array({3, "x"})}});
  ASSERT_TRUE(relay.WaitForCount(1, kWait));
  const std::string body = relay.Requests().at(0).body;
  // Parameter keys in byte order: upper case before lower case.
  const std::string sid = client.SessionID();
  EXPECT_EQ(body, R"({"clientID":")" + client.ClientID() +
                      R"(","eventName":"image_select","params":{"Zeta":1.5,"alpha":[3,"x"],)"
                      R"("engagement_time_msec":100,"image_name":"debian.iso","session_id":")" +
                      sid + R"("},"sessionID":")" + sid + R"(","timestamp":)" +
                      std::to_string(TimestampOf(body)) + "}");
  json params = json::parse(body)["params"];
  EXPECT_TRUE(params["engagement_time_msec"].is_number_integer());
  EXPECT_EQ(params["session_id"], client.SessionID());
}

TEST(Analytics, InvalidUtf8IsReplacedNotDropped) {
  RelayServer relay;
  Analytics client(relay.BaseURL(), 5s);
  // The byte 0xFF never occurs in UTF-8, and the JSON library's default is to throw on it when
  // writing. The escape ends at the dot, which is no hex digit.
  client.TrackEvent("image_select", {{"image_name", std::string("bad\xff.iso")}});
  ASSERT_TRUE(relay.WaitForCount(1, kWait));
  // EF BF BD is U+FFFD, the replacement character: one bad byte becomes one such character and the
  // text around it stays.
  EXPECT_EQ(json::parse(relay.Requests().at(0).body)["params"]["image_name"], "bad\xEF\xBF\xBD.iso");
}

// Even 204, a success by HTTP's own rules, counts as a failure here.
TEST(Analytics, StatusOtherThan200IsAFailure) {
  struct Case {
    int status;
    const char* failure;  // "" when the send succeeds
  };
  const std::vector<Case> cases = {
      {200, ""},
      {204, "[Analytics] Failed to send event image_select: azure function returned status: 204\n"},
      {500, "[Analytics] Failed to send event image_select: azure function returned status: 500\n"},
  };
  for (const auto& c : cases) {
    RelayServer relay(c.status);
    Analytics client(relay.BaseURL(), 5s);
    StdoutCapture out;
    client.TrackEvent("image_select", {{"image_name", "a.iso"}});
    ASSERT_TRUE(relay.WaitForCount(1, kWait)) << c.status;
    ASSERT_TRUE(client.WaitIdle(kWait)) << c.status;
    // The tracked line is there in every row, before any failure: it says that the event was taken
    // on, not that it was delivered.
    EXPECT_EQ(out.Take(), std::string("[Analytics] Event tracked: image_select\n") + c.failure) << c.status;
  }
}

TEST(Analytics, UnreachableRelayFailsWithinTheTimeout) {
  // Lives outside the loop so that its port stays taken while the second row runs.
  testing::SilentPort silent;
  struct Case {
    const char* what;
    int port;
  };
  // Two different ways to fail: a refused connection ends at once, while a silent peer ends only
  // when the client's own timeout runs out.
  const std::vector<Case> cases = {{"nothing listening", testing::ClosedPort()},
                                   {"never answers", silent.Port()}};
  constexpr auto timeout = 400ms;
  for (const auto& c : cases) {
    Analytics client("http://127.0.0.1:" + std::to_string(c.port), timeout);
    StdoutCapture out;
    const auto start = std::chrono::steady_clock::now();
    client.TrackEvent("build_start", nullptr);
    ASSERT_TRUE(client.WaitIdle(kWait)) << c.what;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The 5 s are slack for a slow machine. The limit of 5.4 s is still well under kWait, so a
    // client that overran its timeout by much would show.
    EXPECT_LT(elapsed, timeout + 5s) << c.what;
    const std::string text = out.Take();
    // Only the beginning is compared, because the reason after it differs between the two rows.
    EXPECT_TRUE(
        text.starts_with("[Analytics] Event tracked: build_start\n"
                         "[Analytics] Failed to send event build_start: failed to send request: "))
        << c.what << ": " << text;
    // Two line feeds mean one tracked line and one failure line: the failure is printed once and
    // its reason contains no line break.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

TEST(Analytics, RequestsThatCannotBeMade) {
  struct Case {
    const char* base;
    const char* error;  // prefix
  };
  // The second address lacks the closing bracket of its IPv6 host and fails while the request is
  // made; the third is well formed and fails only on sending, hence the other prefix.
  const std::vector<Case> cases = {
      {"", "failed to create request: no relay address configured"},
      {"http://[::1", "failed to create request: "},
      {"ftp://127.0.0.1", "failed to send request: "},  // only http and https are spoken
  };
  for (const auto& c : cases) {
    Analytics client(c.base, 2s);
    // Called directly, sendEvent returns its error to the caller, so no console text or waiting is
    // needed.
    auto sent =
        client.sendEvent({client.ClientID(), "app_start", json::object(), NowSeconds(), client.SessionID()});
    ASSERT_FALSE(sent.has_value()) << c.base;
    EXPECT_TRUE(sent.error().starts_with(c.error)) << c.base << ": " << sent.error();
    if (std::string(c.base).empty()) {
      EXPECT_EQ(sent.error(), c.error);
    }
  }
  Analytics client("", 2s);
  StdoutCapture out;
  // TrackEvent reports success although this send cannot work; the failure shows up only on the
  // console.
  EXPECT_TRUE(client.TrackEvent("app_start", nullptr).has_value());
  ASSERT_TRUE(client.WaitIdle(kWait));
  EXPECT_EQ(
      out.Take(),
      "[Analytics] Event tracked: app_start\n"
      "[Analytics] Failed to send event app_start: failed to create request: no relay address configured\n");
}

// An HTTPS relay with a self-signed certificate, run as a child process.
class TlsRelay {
 public:
  TlsRelay() {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("kestrimor-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");

    int out[2];
    // With close-on-exec the child keeps neither original end of the pipe; the copy made as its
    // descriptor 1 does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(KESTRIMOR_SOURCE_DIR) + "/tests/fixtures/relay.py";
    // Debian's interpreter first: version-manager shims on PATH can take seconds to start.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, script, "--cert", cert, "--key", key};
    // Pointers into the strings of args, which must not change until the spawn has returned. The
    // list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, a child that died early would never show as end of
    // output, and ReadLine would wait until its deadline.
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start python3");
    out_ = out[0];
    // The port is known only once the child prints it, so the constructor waits for that line:
    // "PORT 8443" gives 8443.
    const std::string line = ReadLine();
    if (!line.starts_with("PORT ")) throw std::runtime_error("relay did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  // Runs only if the constructor finished, so pid_ is a real child here and never -1, which kill
  // would take as every process it may signal. The child is reaped before its certificate files
  // are removed.
  ~TlsRelay() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
    std::filesystem::remove_all(dir_);
  }
  int Port() const { return port_; }
  // One line of the relay's output ("" at the deadline or end).
  std::string ReadLine(std::chrono::milliseconds deadline = kWait) {
    // Fixed once for the whole line, so a child that sends single bytes slowly cannot stretch the
    // wait.
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string line;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // At the deadline or on a poll error the text so far is returned, which may be part of a
      // line.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      // One byte at a time, so nothing after the line feed is taken and lost to the next call.
      if (read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

TEST(Analytics, UntrustedCertificateFailsTheSend) {
  TlsRelay relay;
  Analytics client("https://127.0.0.1:" + std::to_string(relay.Port()), 5s);
  auto sent =
      client.sendEvent({client.ClientID(), "app_start", json::object(), NowSeconds(), client.SessionID()});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("failed to send request: ")) << sent.error();
  // A relay that was down would give the same prefix; this word shows that the handshake got as
  // far as the certificate.
  EXPECT_NE(sent.error().find("certificate"), std::string::npos) << sent.error();
}

TEST(Analytics, ReportingOffSendsAndPrintsNothing) {
  RelayServer relay;
  Analytics client(relay.BaseURL(), 5s);
  UseClient use(client);
  App app;
  auto table = MakeBindings(app);
  {
    StdoutCapture out;
    // Switched off through the bound method but observed on the test's client, so this also shows
    // that both act on the same object.
    ASSERT_TRUE(Dispatch(table, "SetAnalyticsEnabled", json::array({false})).has_value());
    EXPECT_EQ(out.Take(), "[Analytics] disabled\n");
  }
  auto enabled = Dispatch(table, "IsAnalyticsEnabled", json::array());
  ASSERT_TRUE(enabled.has_value());
  // The first star opens the call's result, the second the value it returned.
  EXPECT_EQ(**enabled, false);
  {
    StdoutCapture out;
    auto answer = Dispatch(table, "TrackEvent", json::array({"image_select", {{"image_name", "a.iso"}}}));
    // A call made while reporting is off still succeeds, so the caller cannot tell it from one
    // that was sent.
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    client.TrackAppStart("en");
    client.TrackBuildCancel();
    ASSERT_TRUE(client.WaitIdle(kWait));
    EXPECT_EQ(out.Take(), "");
  }
  // Switched on again, the next event is the only one the relay ever gets.
  app.SetAnalyticsEnabled(true);
  EXPECT_TRUE(app.IsAnalyticsEnabled());
  app.TrackEvent("after", nullptr);
  ASSERT_TRUE(relay.WaitForCount(1, kWait));
  ASSERT_TRUE(client.WaitIdle(kWait));
  // That nothing was sent earlier cannot be waited for. It is shown by the count instead: an event
  // that slipped out while reporting was off would make it 2 or more.
  ASSERT_EQ(relay.Count(), 1u);
  EXPECT_EQ(json::parse(relay.Requests().at(0).body)["eventName"], "after");
  EXPECT_EQ(app.GetAnalyticsClientID(), client.ClientID());
}

TEST(Analytics, ManyThreadsTrackAndSwitch) {
  RelayServer relay;
  Analytics client(relay.BaseURL(), 10s);
  StdoutCapture out;
  // At most 6 × 12 = 72 events. How many really go out depends on timing, since threads 0 and 3
  // keep switching reporting on in even rounds and off in odd ones.
  constexpr int kThreads = 6, kRounds = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&client, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 3 == 0) client.SetEnabled(i % 2 == 0);
        (void)client.IsEnabled();
        // Threads 0, 2 and 4 use one entry point, 1, 3 and 5 the other, so both run against each
        // other and against the switch.
        if (t % 2 == 0) {
          client.TrackEvent("e" + std::to_string(t), {{"i", i}});
        } else {
          client.TrackEventAsync("e" + std::to_string(t), nullptr);
        }
      }
    });
  }
  // All threads must be done before the wait for idle, or one could still add an event after it.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(client.WaitIdle(kWait));
  const std::string text = out.Take();
  std::size_t tracked = 0;
  // Stepping on by one from a match is enough to find the next one and not the same again.
  for (std::size_t at = 0; (at = text.find("Event tracked: ", at)) != std::string::npos; ++at) ++tracked;
  EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
  // Without this, a client that never sent anything would pass the next check with 0 equal to 0.
  EXPECT_GT(tracked, 0u);
  // Each printed line must have its request and the other way round: an event dropped, sent twice
  // or printed while off would break the equality.
  ASSERT_EQ(relay.Count(), tracked);
  for (const auto& request : relay.Requests()) {
    json body = json::parse(request.body);
    EXPECT_EQ(body["clientID"], client.ClientID());
    EXPECT_EQ(body["params"]["session_id"], client.SessionID());
  }
}

TEST(Analytics, OneClientForAllThreads) {
  // Sized before the threads start and not resized, so each thread can write its own element
  // without a lock.
  std::vector<Analytics*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &GetAnalytics(); });
  for (auto& thread : threads) thread.join();
  // Equal addresses show that threads racing for the first call still get one object.
  for (auto* client : seen) EXPECT_EQ(client, seen[0]);
  EXPECT_TRUE(IsHexID(seen[0]->ClientID()));
  EXPECT_EQ(seen[0]->ClientID(), getMachineID());
}

// HOME pointed at an empty folder while it lives.
class TempHome {
 public:
  TempHome()
      : path_(std::filesystem::temp_directory_path() / ("kestrimor-home-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv below.
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      // A HOME that was unset has to become unset again; setting it to an empty text would be a
      // different state.
      unsetenv("HOME");
    }
    std::filesystem::remove_all(path_);
  }

 private:
  std::filesystem::path path_;
  // Holds no value when HOME was not set, which an empty string could not express.
  std::optional<std::string> old_;
};

TEST(Analytics, StartupReportsAppStartAfterSettings) {
  // No settings file: a fresh HOME.
  TempHome home;

  RelayServer relay;
  Analytics client(relay.BaseURL(), 5s);
  // The override is in place before startup runs, so the event goes to the local relay and not to
  // the process-wide client. The temporary HOME, declared first, outlasts the App.
  UseClient use(client);
  App app;
  testing::FakeShell shell;
  StdoutCapture out;
  app.startup(&shell);
  ASSERT_TRUE(relay.WaitForCount(1, kWait));
  ASSERT_TRUE(client.WaitIdle(kWait));
  const std::string printed = out.Take();
  // Searched for rather than compared whole, since startup may print other lines as well.
  EXPECT_NE(printed.find("[Analytics] Event tracked: app_start\n"), std::string::npos) << printed;
  const std::string body = relay.Requests().at(0).body;
  // With no settings file to read, the language reported has to be "zh".
  EXPECT_EQ(body, ExpectedBody(client, "app_start",
                               std::string(R"("app_version":")") + kBuildVersion +
                                   R"(","engagement_time_msec":100,"language":"zh","session_id":"$SID")",
                               TimestampOf(body)));
}

}  // namespace
}  // namespace kestrimor

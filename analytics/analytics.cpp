/*
 * Reports usage events to a relay by HTTP POST through libcurl, on detached threads so that
 * callers do not wait for the network. An event passes from the Track methods into TrackEvent,
 * which adds the session data and starts a task; there sendEvent encodes it and judges the reply
 * by its status alone. Tasks reach the client through a raw pointer, so a shared counter follows
 * them and the destructor waits for it to fall to zero. The client identity is an MD5 hash built
 * from a hardware address and the host name, computed afresh for each client.
 */
#include "analytics/analytics.h"

#include <curl/curl.h>
#include <glib.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/build_version.h"
#include "kestrimor_version.h"

namespace kestrimor {

namespace {

constexpr const char* kRelayPath = "/api/kestrimor-ga-relay";

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

std::int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t nowNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// One write per line so lines from concurrent tasks never interleave.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once: a stdout that goes to a pipe or file is block-buffered and would hold the
  // line back.
  std::fflush(stdout);
}

std::string md5Hex(const std::string& data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
  // The returned text belongs to the checksum, so it is copied into the string before the checksum
  // is freed.
  std::string hex = g_checksum_get_string(sum);  // lower-case hex
  g_checksum_free(sum);
  return hex;
}

std::string formatHardwareAddr(const std::vector<std::uint8_t>& addr) {
  std::string text;
  for (std::size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) text += ':';
    static constexpr char kHex[] = "0123456789abcdef";
    // High half of the byte first, so the bytes 0x0a, 0xff give "0a:ff".
    text += kHex[addr[i] >> 4];
    text += kHex[addr[i] & 0xF];
  }
  return text;
}

// libcurl's global set-up is not thread-safe: do it once, before any send task exists.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Releases the transfer and its header list on every return path of sendEvent. libcurl does not
// copy the list, so it has to live until the transfer is over. Copying this struct would free both
// twice.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// The response body is not wanted: stop the transfer as soon as it begins (the
// status is known by then) instead of downloading it.
struct BodyStop {
  bool started = false;
};
std::size_t stopAtBody(char*, std::size_t size, std::size_t count, void* user) {
  // For an empty chunk 0 equals the size offered, so libcurl goes on. For a real one 0 is a short
  // count, which makes it abort with CURLE_WRITE_ERROR; the flag lets sendEvent tell this intended
  // stop from other failures.
  if (size * count == 0) return 0;
  static_cast<BodyStop*>(user)->started = true;
  return 0;
}

// kRelayPath brings its own leading slash, so "base//" becomes "base" and the joined address has
// just one. An address made only of slashes ends up empty and counts as not configured.
std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string encodeEvent(const AnalyticsEvent& event) {
  nlohmann::json body = nlohmann::json::object();
  body["clientID"] = event.ClientID;
  body["eventName"] = event.EventName;
  body["params"] = event.Params;
  body["sessionID"] = event.SessionID;
  body["timestamp"] = event.Timestamp;
  // Names and parameters may come from file names: never drop an event over a bad byte.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> interfaces;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Each link appears once with an AF_PACKET address, in the kernel's link order.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // glibc stores up to 24 address bytes here (longer than sll_addr's 8, e.g. InfiniBand).
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(link) + offsetof(sockaddr_ll, sll_addr);
    // The length field can say up to 255; the cap keeps the copy within the 24 bytes that are
    // there.
    std::size_t length = std::min<std::size_t>(link->sll_halen, 24);
    NetInterface iface;
    iface.name = it->ifa_name ? it->ifa_name : "";
    iface.flags = it->ifa_flags;
    iface.hardwareAddr.assign(bytes, bytes + length);
    interfaces.push_back(std::move(iface));
  }
  // The names and addresses were copied into the result, so nothing points into the list any more.
  freeifaddrs(list);
  return interfaces;
}

std::optional<std::string> hostName() {
  char name[256] = {};
  // The last byte is kept out of the call and stays zero, so a name that was cut short is still
  // terminated.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

// Works from its arguments alone, so equal inputs give equal identities. With loopback first, then
// a card 02:00:00:00:00:01 and the host "box", it hashes "02:00:00:00:00:01-box". Changing the
// order, the separator or the address format changes the identity of existing clients.
std::string machineIDFrom(const std::optional<std::vector<NetInterface>>& interfaces,
                          const std::optional<std::string>& host, std::int64_t nanos) {
  std::vector<std::string> parts;
  if (interfaces) {
    for (const auto& iface : *interfaces) {
      if ((iface.flags & IFF_LOOPBACK) == 0 && !iface.hardwareAddr.empty()) {
        parts.push_back(formatHardwareAddr(iface.hardwareAddr));
        // One address is enough; taking more would change the identity whenever a further
        // interface came or went.
        break;
      }
    }
  }
  if (host) parts.push_back(*host);
  // With neither input the identity rests on the clock, so it differs from one run to the next.
  if (parts.empty()) parts.push_back(std::to_string(nanos));
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '-';
    joined += parts[i];
  }
  return md5Hex(joined);
}

std::string getMachineID() { return machineIDFrom(listInterfaces(), hostName(), nowNanos()); }

// Whole seconds since the epoch: clients made within the same second share a session ID.
std::string generateSessionID() { return std::to_string(nowSeconds()); }

// Counts the client's running tasks so that it can be waited for (tests, destruction).
struct Analytics::Tasks {
  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by mutex. It is raised before a thread starts and lowered when its work is done, so
  // zero means that no task still uses the client.
  int running = 0;
};

// The comma expression runs the libcurl set-up while the first of these members is initialised,
// before the object exists for anyone to start a task on it.
Analytics::Analytics(std::string relayBase, std::chrono::milliseconds timeout)
    : clientID_((initCurlOnce(), getMachineID())),
      sessionID_(generateSessionID()),
      relayURL_(trimTrailingSlashes(std::move(relayBase))),
      timeout_(timeout),
      appVersion_(kBuildVersion),
      tasks_(std::make_shared<Tasks>()) {}

// Tasks hold a plain pointer to this object, so its members must not go away before the last one
// has finished. The maximum value means waiting without a deadline.
Analytics::~Analytics() { WaitIdle(std::chrono::milliseconds::max()); }

void Analytics::SetEnabled(bool enabled) {
  enabled_.store(enabled);
  say(enabled ? "[Analytics] enabled\n" : "[Analytics] disabled\n");
}

bool Analytics::IsEnabled() const { return enabled_.load(); }
std::string Analytics::ClientID() const { return clientID_; }
std::string Analytics::SessionID() const { return sessionID_; }
std::string Analytics::AppVersion() const { return appVersion_; }

bool Analytics::WaitIdle(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(tasks_->mutex);
  auto done = [&] { return tasks_->running == 0; };
  // Handled apart because wait_for adds the duration to the current time, and the maximum would
  // overflow that sum.
  if (deadline == std::chrono::milliseconds::max()) {
    tasks_->idle.wait(lock, done);
    return true;
  }
  return tasks_->idle.wait_for(lock, deadline, done);
}

void Analytics::startTask(std::function<void()> work) {
  {
    // Counted on the caller's thread, before the new thread exists; otherwise WaitIdle could see
    // zero between the start and the first step of the work.
    std::lock_guard lock(tasks_->mutex);
    ++tasks_->running;
  }
  auto finished = [](Tasks& tasks) {
    std::lock_guard lock(tasks.mutex);
    if (--tasks.running == 0) tasks.idle.notify_all();
  };
  try {
    // The task keeps the counter alive itself; the client waits for it before going away.
    std::thread([tasks = tasks_, work = std::move(work), finished] {
      work();
      finished(*tasks);
    }).detach();
  } catch (...) {
    // No thread was started, so the count is taken back here; left as it was, the destructor would
    // wait for ever.
    finished(*tasks_);
    throw;
  }
}

Status Analytics::TrackEvent(const std::string& name, const nlohmann::json& params) {
  // For the Async methods this check runs on their task, so the switch counts as it stands then,
  // not at the moment of the call.
  if (!enabled_.load()) return {};
  // Null or any other non-object becomes an empty object. The two members set next replace a
  // caller's values of the same names.
  nlohmann::json merged = params.is_object() ? params : nlohmann::json::object();
  merged["engagement_time_msec"] = 100;
  merged["session_id"] = sessionID_;
  // The time is taken here and not in the send task, so a slow start or transfer does not shift
  // it.
  AnalyticsEvent event{clientID_, name, std::move(merged), nowSeconds(), sessionID_};
  // Written before the task starts so that a failure line always follows it.
  say("[Analytics] Event tracked: " + name + "\n");
  try {
    startTask([this, event = std::move(event)] {
      if (auto sent = sendEvent(event); !sent) {
        say("[Analytics] Failed to send event " + event.EventName + ": " + sent.error() + "\n");
      }
    });
  } catch (const std::exception& e) {
    say("[Analytics] Failed to send event " + name + ": " + e.what() + "\n");
  }
  return {};
}

void Analytics::TrackEventAsync(const std::string& name, const nlohmann::json& params) {
  try {
    // Name and parameters are captured by value, as the caller's may be gone when the task runs.
    // TrackEvent starts the send task before this one ends, so the count goes 1, 2, 1, 0 and
    // WaitIdle sees no false zero between the two.
    startTask([this, name, params] { (void)TrackEvent(name, params); });
  } catch (const std::exception&) {
    // No thread to spare: TrackEvent itself never waits, so do it here.
    (void)TrackEvent(name, params);
  }
}

void Analytics::TrackAppStart(const std::string& language) {
  TrackEventAsync("app_start", {{"app_version", appVersion_}, {"language", language}});
}

void Analytics::TrackConfig(const nlohmann::json& flags) {
  nlohmann::json params = nlohmann::json::object();
  if (flags.is_array()) {
    for (const auto& feature : flags) {
      // ["a", 3, "b"] gives {"a": true, "b": true}: entries that are not strings are skipped and
      // repeated names fall together.
      if (feature.is_string()) params[feature.get<std::string>()] = true;
    }
  } else if (flags.is_object()) {
    params = flags;
  }
  TrackEventAsync("config", params);
}

void Analytics::TrackBuildStart() { TrackEventAsync("build_start", nullptr); }
void Analytics::TrackBuildCancel() { TrackEventAsync("build_cancel", nullptr); }

Status Analytics::sendEvent(const AnalyticsEvent& event) const {
  std::string body;
  try {
    body = encodeEvent(event);
  } catch (const std::exception& e) {
    return Err(std::string("failed to marshal event: ") + e.what());
  }

  if (relayURL_.empty()) return Err("failed to create request: no relay address configured");
  const std::string url = relayURL_ + kRelayPath;
  {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return Err("failed to create request: out of memory");
    // Parsed only to catch a bad address early with a clear text. With no flags set, libcurl also
    // refuses an address that has no scheme.
    CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(parsed);
    if (code != CURLUE_OK) return Err(std::string("failed to create request: ") + curl_url_strerror(code));
  }
  CurlHandle handle;
  if (handle.curl == nullptr) return Err("failed to create request: cannot create a transfer");
  CURL* curl = handle.curl;

  const std::string userAgent = "User-Agent: Kestrimor/" + appVersion_ + " (linux; " + kArch + ")";
  // The bare "Expect:" removes that header, so that libcurl does not ask for a 100 Continue and
  // wait for it before sending a larger body.
  for (const char* header : {"Content-Type: application/json", userAgent.c_str(), "Expect:"}) {
    // On failure the append returns null and leaves the old list alone; the separate variable
    // keeps that list reachable for the destructor.
    curl_slist* more = curl_slist_append(handle.headers, header);
    if (more == nullptr) return Err("failed to create request: out of memory");
    handle.headers = more;
  }

  char errorText[CURL_ERROR_SIZE] = {};
  BodyStop bodyStop;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so body must stay unchanged until the
  // transfer ends. The size is passed too, so it need not look for a terminator.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // No SIGALRM for time-outs: this runs on one of many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stopAtBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodyStop);

  CURLcode result = curl_easy_perform(curl);
  // A reply with a body normally ends in CURLE_WRITE_ERROR with started set, and one without a
  // body in CURLE_OK. Both go on to the status check; anything else is a failed transfer.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && bodyStop.started)) {
    std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    return Err("failed to send request: " + reason);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Only 200 counts as delivered: a 204 is an error, and so is a 302, as following redirects is
  // not switched on.
  if (status != 200) return Err("azure function returned status: " + std::to_string(status));
  return {};
}

namespace {
std::atomic<Analytics*> testClient{nullptr};
}

void UseAnalyticsForTesting(Analytics* client) { testClient.store(client); }

Analytics& GetAnalytics() {
  // Read on every call, so a test client takes effect at once, even after the built-in one has
  // been made. It is not owned here and must outlive its use.
  if (Analytics* client = testClient.load()) return *client;
  // Made once, by whichever thread comes first; never destroyed, so send tasks still
  // running at exit find it intact.
  static Analytics* const client = new Analytics(KESTRIMOR_RELAY_URL, std::chrono::seconds(10));
  return *client;
}

}  // namespace kestrimor

#pragma once
// Usage reports to the relay. The one client is made on first use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrimor {

// One event as it is handed to the sender. nlohmann::json keeps object members
// sorted by key, which is the order the relay expects.
struct AnalyticsEvent {
  std::string ClientID;
  std::string EventName;
  nlohmann::json Params = nlohmann::json::object();
  std::int64_t Timestamp = 0;
  std::string SessionID;
};

// The compact request body: the five members in ascending key order.
std::string encodeEvent(const AnalyticsEvent& event);

// A network interface as the system lists it.
struct NetInterface {
  std::string name;
  unsigned flags = 0;  // IFF_* bits
  std::vector<std::uint8_t> hardwareAddr;
};

// The system's interfaces in the order it reports them; nullopt when listing fails.
std::optional<std::vector<NetInterface>> listInterfaces();
// The host name; nullopt when it cannot be obtained (or is empty).
std::optional<std::string> hostName();

// The client identity from the given inputs: the first non-loopback interface with a
// hardware address (up or down) and the host name, joined with "-"; the time in
// nanoseconds when there is neither. MD5, 32 lower-case hex digits.
std::string machineIDFrom(const std::optional<std::vector<NetInterface>>& interfaces,
                          const std::optional<std::string>& host, std::int64_t nowNanos);
std::string getMachineID();
std::string generateSessionID();

class Analytics {
 public:
  // relayBase: the relay's base address ("" = reports fail without a request).
  // timeout: limit on the whole exchange of one request.
  explicit Analytics(std::string relayBase, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for this client's sends still in flight (each ends within the time-out).
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  std::string ClientID() const;
  std::string SessionID() const;
  std::string AppVersion() const;

  // Sends in the background; never waits, never fails the caller.
  Status TrackEvent(const std::string& name, const nlohmann::json& params);
  // Runs TrackEvent on a task of its own and returns at once.
  void TrackEventAsync(const std::string& name, const nlohmann::json& params);
  void TrackAppStart(const std::string& language);
  // flags: an array of feature names (each reported as true), or an object of
  // parameters reported as they are.
  void TrackConfig(const nlohmann::json& flags);
  void TrackBuildStart();
  void TrackBuildCancel();

  // One request to the relay.
  Status sendEvent(const AnalyticsEvent& event) const;

  // Waits until no track or send task of this client is running; answers whether
  // that happened before the deadline.
  bool WaitIdle(std::chrono::milliseconds deadline) const;

 private:
  struct Tasks;
  void startTask(std::function<void()> work);

  std::atomic<bool> enabled_{true};
  const std::string clientID_;
  const std::string sessionID_;
  const std::string relayURL_;
  const std::chrono::milliseconds timeout_;
  const std::string appVersion_;
  std::shared_ptr<Tasks> tasks_;
};

// The one client of the process, made by the first call from any thread.
Analytics& GetAnalytics();
// Tests only: GetAnalytics() answers `client` while it is set (nullptr: the built-in one).
void UseAnalyticsForTesting(Analytics* client);

}  // namespace kestrimor

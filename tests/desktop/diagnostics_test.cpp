// What a developer sees when something goes wrong: transport failures and redirects logged
// once per failure streak with their cause, the end of a streak, configuration request
// failures, and the routing of log lines to a host callback outside the SDK's locks.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConfigSender.h"
#include "CorvaneSDK.h"
#include "Crypto.h"
#include "EventSender.h"
#include "FakeClock.h"
#include "FixedProperties.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "TestHttpServer.h"

namespace CorvaneSDK {
namespace {

using Test::LogCapture;
using Test::ScopedFakeClock;
using Test::ScriptedResponse;
using Test::TestHttpServer;

const std::vector<std::string> kBatch = {R"({"eventName":"a","eId":"1"})"};

// A loopback port that refuses connections: bound without listening, then closed.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 9;  // discard: refused on a machine without it
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::vector<std::string> LinesAt(const LogCapture& logs, const char* level, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : logs.Lines()) {
    if (line.find(std::string(level) + "|") != std::string::npos &&
        line.find(text) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(TransportDiagnostics, UnreachableHostWarnsOncePerStreakWithCauseAndNoCredentials) {
  ScopedFakeClock clock;
  LogCapture logs(kLogWarning);
  CorvaneSDK::Test::FixedProperties properties;
  const std::string url =
      "http://player:hunter2@127.0.0.1:" + std::to_string(ClosedPort()) + "/v4/event";
  EventSender sender(url, 1, 500, Base64Encode("a:b"), properties);
  sender.SendEvents(kBatch);
  sender.SendEvents(kBatch);
  EXPECT_EQ(sender.Status(), kSenderFailed);

  const auto warnings = LinesAt(logs, "Warning", "Event upload to");
  ASSERT_EQ(warnings.size(), 1u) << (warnings.empty() ? "" : warnings.back());
  const std::string& line = warnings[0];
  EXPECT_NE(line.find("onnect"), std::string::npos) << line;  // libcurl's "Couldn't connect..."
  EXPECT_NE(line.find("127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("next attempt in 500 ms"), std::string::npos) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(line.find("player"), std::string::npos) << line;
  EXPECT_EQ(line.back() == '\n', false);
}

TEST(TransportDiagnostics, RecoveryIsReportedWithTheNumberOfFailures) {
  ScopedFakeClock clock;
  LogCapture logs(kLogWarning);
  TestHttpServer server;
  ASSERT_TRUE(server.Start());
  server.Script("/v4/event", {ScriptedResponse(503), ScriptedResponse(503), ScriptedResponse(204)});
  CorvaneSDK::Test::FixedProperties properties;
  EventSender sender(server.Url("/v4/event"), 3, 500, Base64Encode("a:b"), properties);
  sender.SendEvents(kBatch);
  EXPECT_EQ(sender.Status(), kSenderSucceeded);
  const auto failed = LinesAt(logs, "Warning", "failed: HTTP 503; next attempt in 500 ms");
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(LinesAt(logs, "Warning", "delivered again after 2 failures").size(), 1u);

  // A streak that has ended starts afresh: the next failure warns again.
  logs.Clear();
  server.Script("/v4/event", {ScriptedResponse(500), ScriptedResponse(204)});
  sender.SendEvents(kBatch);
  EXPECT_EQ(LinesAt(logs, "Warning", "failed: HTTP 500").size(), 1u);
  EXPECT_EQ(LinesAt(logs, "Warning", "delivered again after 1 failure").size(), 1u);
}

TEST(TransportDiagnostics, ExhaustedRetriesSayTheEventsStayQueued) {
  ScopedFakeClock clock;
  LogCapture logs(kLogWarning);
  TestHttpServer server;
  ASSERT_TRUE(server.Start());
  server.SetDefault("/v4/event", ScriptedResponse(503));
  CorvaneSDK::Test::FixedProperties properties;
  EventSender sender(server.Url("/v4/event"), 0, 500, Base64Encode("a:b"), properties);
  sender.SendEvents(kBatch);
  EXPECT_EQ(LinesAt(logs, "Warning", "the events stay queued").size(), 1u);
}

class RedirectServer {
 public:
  explicit RedirectServer(int status) {
    server_.Put("/v4/event", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", "https://events.example.com/v5/event");
    });
    server_.Get("/v1/public/config", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", "https://config.example.com/v1/public/config");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RedirectServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(TransportDiagnostics, RedirectsNameTheirStatusAndLocation) {
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    ScopedFakeClock clock;
    LogCapture logs(kLogWarning);
    RedirectServer server(status);
    CorvaneSDK::Test::FixedProperties properties;
    EventSender sender(server.Url("/v4/event"), 2, 500, Base64Encode("a:b"), properties);
    sender.SendEvents(kBatch);
    EXPECT_EQ(sender.Status(), kSenderFailed);
    const auto lines = LinesAt(logs, "Warning", "HTTP " + std::to_string(status) +
                                                    " redirect to https://events.example.com/v5/event");
    EXPECT_EQ(lines.size(), 1u);
  }
}

TEST(TransportDiagnostics, ConfigRequestFailureNamesTheCauseAndGivesUp) {
  ScopedFakeClock clock;
  LogCapture logs(kLogWarning);
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/public/config";
  ConfigSender sender(url, TransportSettings());
  std::string body;
  EXPECT_FALSE(sender.Fetch("app", "linux", "1.0", "", body));
  const auto first = LinesAt(logs, "Warning", "SDK config request to http://127.0.0.1:");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find("onnect"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("next attempt in 5000 ms"), std::string::npos) << first[0];
  EXPECT_NE(first[1].find("gave up after 4 attempts"), std::string::npos) << first[1];
}

TEST(TransportDiagnostics, ConfigRedirectNamesTheLocation) {
  ScopedFakeClock clock;
  LogCapture logs(kLogWarning);
  RedirectServer server(308);
  ConfigSender sender(server.Url("/v1/public/config"), TransportSettings());
  std::string body;
  EXPECT_FALSE(sender.Fetch("app", "linux", "1.0", "", body));
  EXPECT_EQ(LinesAt(logs, "Warning", "HTTP 308 redirect to https://config.example.com/v1/public/config")
                .size(),
            2u);  // the first failure and the final one
}

TEST(TransportDiagnostics, UrlsLoseTheirCredentials) {
  EXPECT_EQ(UrlWithoutCredentials("https://u:p@example.com:8443/v4/event?x=1"),
            "https://example.com:8443/v4/event?x=1");
  EXPECT_EQ(UrlWithoutCredentials("https://example.com/v4/event"), "https://example.com/v4/event");
  EXPECT_EQ(UrlWithoutCredentials("not a url with u:p@host/path").find("u:p@"), std::string::npos);
}

// ---------------------------------------------------------------- log callback

struct Received {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
  bool interfaceLockFree = true;
};

void Collect(int level, const char* line, void* userData) {
  auto* received = static_cast<Received*>(userData);
  // Another thread must be able to use the interface meanwhile: the SDK holds none of its
  // locks while the host's callback runs.
  auto other = std::async(std::launch::async, [] {
    char* version = CorvaneSDKManager_GetVersion();
    std::free(version);
  });
  const bool free = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::lock_guard<std::mutex> lock(received->mutex);
  received->lines.emplace_back(level, line);
  received->interfaceLockFree = received->interfaceLockFree && free;
}

class LogCallbackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CorvaneSDKManager_SetLogCallback(nullptr, nullptr);
    CorvaneSDKManager_Destroy();
  }
};

TEST_F(LogCallbackTest, LinesReachTheCallbackBeforeInitializeAndNullRestoresTheChannel) {
  LogCapture channel(kLogWarning);
  Received received;
  CorvaneSDKManager_SetLogCallback(&Collect, &received);
  char* id = CorvaneSDKManager_GetAppId(nullptr);
  EXPECT_EQ(id, nullptr);
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    ASSERT_EQ(received.lines.size(), 1u);
    EXPECT_EQ(received.lines[0].first, kLogError);
    const std::string& line = received.lines[0].second;
    EXPECT_NE(line.find("Error|"), std::string::npos);
    EXPECT_NE(line.find("[AssertCorvaneSDKManager]|Corvane SDK Manager doesn't exist "
                        "(CorvaneSDKManager_GetAppId): call CorvaneSDKManager_Initialize first"),
              std::string::npos)
        << line;
    EXPECT_NE(line.back(), '\n');
  }
  EXPECT_TRUE(channel.Lines().empty());

  CorvaneSDKManager_SetLogCallback(nullptr, nullptr);
  CorvaneSDKManager_GetAppId(nullptr);
  EXPECT_EQ(channel.CountContaining("doesn't exist"), 1);
  std::lock_guard<std::mutex> lock(received.mutex);
  EXPECT_EQ(received.lines.size(), 1u);
}

TEST_F(LogCallbackTest, LinesLoggedUnderTheInterfaceLockArriveAfterItIsReleased) {
  LogCapture channel(kLogWarning);
  Received received;
  CorvaneSDKManager_SetLogCallback(&Collect, &received);
  CorvaneSDK::Test::TempDir dir;
  ::InitializationData* data = InitializationData_Create("app", "secret");
  InitializationData_SetSavePath(data, dir.path().c_str());
  InitializationData_SetDisableOnlineSdkConfig(data, 1);
  InitializationData_SetOffline(data, 1);
  // Logged by the manager's construction, inside Initialize's locked section.
  InitializationData_SetMaxRetries(data, -1);
  CorvaneSDKManager_Initialize(data);
  InitializationData_Destroy(data);
  std::lock_guard<std::mutex> lock(received.mutex);
  bool found = false;
  for (const auto& entry : received.lines) {
    found = found || entry.second.find("Max retries -1 is out of range") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(received.interfaceLockFree);
}

void LogsItself(int, const char* line, void* userData) {
  ++*static_cast<int*>(userData);
  // A line logged from inside the callback goes to the channel, never back into it.
  CORVANE_LOG_ERROR("from the callback: " << line);
}

TEST_F(LogCallbackTest, ACallbackThatLogsDoesNotRecurse) {
  LogCapture channel(kLogWarning);
  int calls = 0;
  CorvaneSDKManager_SetLogCallback(&LogsItself, &calls);
  CORVANE_LOG_WARNING("outer");
  CorvaneSDKManager_SetLogCallback(nullptr, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(channel.CountContaining("from the callback: "), 1);
}

}  // namespace
}  // namespace CorvaneSDK


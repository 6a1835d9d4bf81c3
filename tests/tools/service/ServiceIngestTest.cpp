// The stand-in service's "kvwp" ingest: the header block of the upgrade
// request must name a signed-in account; accepted streams become the
// account's live cast and land in the streams folder.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ServiceClient.h"
#include "tests/support/TempDir.h"
#include "tools/service/KovaService.h"

namespace kv::service {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using nlohmann::json;
using namespace std::chrono_literals;

struct Header {
  std::string name, value;
};

// One kvwp client connection as the recorder makes it: TLS checked against
// the service's CA, an upgrade request with the given header lines, then
// masked binary frames (zero masking key) and a close frame.
class KvwpClient {
 public:
  KvwpClient(const std::string& caFile, int port, const std::string& target, const std::vector<Header>& headers,
             bool offerKvwp = true)
      : tls_(ssl::context::tls_client), stream_(io_, tls_) {
    tls_.load_verify_file(caFile);
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    stream_.next_layer().connect(endpoint);
    stream_.handshake(ssl::stream_base::client);
    std::string request = "GET " + target + " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (offerKvwp) request += "Sec-WebSocket-Protocol: kvwp\r\n";
    request += "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) request += h.name + ": " + h.value + "\r\n";
    request += "\r\n";
    net::write(stream_, net::buffer(request));
    std::string head;
    boost::system::error_code ec;
    size_t n = net::read_until(stream_, net::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    head.resize(n);
    // "HTTP/1.1 101 Switching Protocols"
    size_t sp = head.find(' ');
    if (sp != std::string::npos) status_ = std::atoi(head.c_str() + sp + 1);
  }

  int status() const { return status_; }
  bool upgraded() const { return status_ == 101; }
  void send(const std::string& payload) { write(0x82, payload); }
  // As the recorder ends a stream: the close frame, then the end of TLS and
  // of the connection.
  void close() {
    write(0x88, "");
    boost::system::error_code ec;
    stream_.shutdown(ec);
    stream_.next_layer().close(ec);
  }

 private:
  void write(unsigned char opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(opcode));
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      ASSERT_LT(payload.size(), 65536u);
      frame += static_cast<char>(0xFE);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame += std::string(4, '\0');  // zero masking key: the payload goes out unchanged
    frame += payload;
    net::write(stream_, net::buffer(frame));
  }

  net::io_context io_;
  ssl::context tls_;
  ssl::stream<net::ip::tcp::socket> stream_;
  int status_ = 0;
};

class ServiceIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.certDir = dir_ / "certs";
    options.streamsDir = dir_ / "streams";
    service_ = std::make_unique<KovaService>(options);
    service_->state().seed(json::parse(R"({
      "servers": [{"id": "hk", "label": "Hong Kong", "region": "asia"}],
      "accounts": [{"id": "u-alice", "username": "alice", "password": "secret", "token": "tok-alice"}]})"));
    service_->start();
  }

  std::vector<Header> headerBlock(const std::string& id, const std::string& token) {
    return {{"User-Agent", "TamoTV/Client/Recorder/"},
            {"Accept", "application/vnd.kovatv+json; version=1"},
            {"X-Kova-API-Key", "key"},
            {"X-Kova-API-Secret", "secret"},
            {"X-Kova-User-ID", id},
            {"X-Kova-User-Token", token}};
  }

  // Waits until the account has no live cast (the ingest saw the end).
  bool waitForCastEnd(const std::string& castId) {
    for (int i = 0; i < 300; ++i) {
      auto cast = service_->state().cast(castId);
      if (cast && !cast->live) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  kv::test::TempDir dir_{"kvingest"};
  std::unique_ptr<KovaService> service_;
};

TEST_F(ServiceIngestTest, AcceptsAKnownUserAndWritesTheStreamAsItsLiveCast) {
  kv::test::ServiceClient api("127.0.0.1", service_->apiPort(), service_->certificates().caFile);
  api.setUser("u-alice", "tok-alice");
  auto server = api.send("GET", "/servers/select/closest");
  ASSERT_EQ(server.status, 200);
  // The address as the client uses it: the device parameters follow after "&".
  std::string address = server.body["address"].get<std::string>() + "&platform=Linux&model=PC";
  const std::string prefix = "kvwp://127.0.0.1:" + std::to_string(service_->ingestPort());
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;

  KvwpClient client(service_->certificates().caFile, service_->ingestPort(), address.substr(prefix.size()),
                    headerBlock("u-alice", "tok-alice"));
  ASSERT_EQ(client.status(), 101);
  ASSERT_TRUE(client.upgraded());

  auto account = api.send("GET", "/account");
  ASSERT_TRUE(account.body.contains("cast")) << account.body.dump();
  const std::string castId = account.body["cast"]["id"];
  EXPECT_EQ(account.body["is_live"], true);

  std::string sent;
  for (int i = 0; i < 3; ++i) {
    std::string packet(188 * (i + 1), static_cast<char>(0x47));
    packet[1] = static_cast<char>(i);
    client.send(packet);
    sent += packet;
  }
  client.close();
  ASSERT_TRUE(waitForCastEnd(castId));
  EXPECT_FALSE(api.send("GET", "/account").body.contains("cast"));
  EXPECT_EQ(kv::test::readFile(service_->streamsDir() / (castId + ".ts")), sent);
  EXPECT_EQ(service_->state().cast(castId)->streamFile, (service_->streamsDir() / (castId + ".ts")).string());
}

TEST_F(ServiceIngestTest, RefusesUnknownUsersAndBadRequests) {
  struct Case {
    const char* what;
    std::string target;
    std::vector<Header> headers;
    bool offerKvwp;
    int status;
  } cases[] = {
      {"wrong token", "/live/hk?region=asia", headerBlock("u-alice", "tok-bob"), true, 401},
      {"unknown user", "/live/hk?region=asia", headerBlock("u-nobody", "tok-alice"), true, 401},
      {"no user lines", "/live/hk", {{"User-Agent", "x"}}, true, 401},
      {"unknown server", "/live/mars?region=mars", headerBlock("u-alice", "tok-alice"), true, 404},
      {"not the live path", "/account", headerBlock("u-alice", "tok-alice"), true, 404},
      {"no kvwp sub-protocol", "/live/hk", headerBlock("u-alice", "tok-alice"), false, 400},
  };
  for (const auto& c : cases) {
    KvwpClient client(service_->certificates().caFile, service_->ingestPort(), c.target, c.headers, c.offerKvwp);
    EXPECT_EQ(client.status(), c.status) << c.what;
    EXPECT_FALSE(client.upgraded()) << c.what;
  }
  EXPECT_FALSE(service_->state().account("u-alice")->currentCastId.size()) << "no cast began";
  EXPECT_TRUE(std::filesystem::is_empty(service_->streamsDir()));

  service_->state().setApiCredentials("key", "other");
  KvwpClient wrongKey(service_->certificates().caFile, service_->ingestPort(), "/live/hk",
                      headerBlock("u-alice", "tok-alice"));
  EXPECT_EQ(wrongKey.status(), 403);
}

TEST_F(ServiceIngestTest, StoppingTheServiceEndsOpenStreams) {
  KvwpClient client(service_->certificates().caFile, service_->ingestPort(), "/live/hk",
                    headerBlock("u-alice", "tok-alice"));
  ASSERT_EQ(client.status(), 101);
  const std::string castId = service_->state().account("u-alice")->currentCastId;
  ASSERT_FALSE(castId.empty());
  client.send(std::string(188, 'G'));
  service_->stop();
  EXPECT_FALSE(service_->state().cast(castId)->live);
  EXPECT_TRUE(service_->state().account("u-alice")->currentCastId.empty());
}

// A stop may come before the service's own threads have run at all (the
// REST loop, the ingest's watcher): it must still end the service at once,
// without touching what it has already taken down. A stop that misses a
// thread hangs here, one that touches freed state crashes.
TEST_F(ServiceIngestTest, StopsRightAfterStarting) {
  ServiceOptions options;
  options.certFile = service_->certificates().certFile;
  options.keyFile = service_->certificates().keyFile;
  options.caFile = service_->certificates().caFile;
  options.streamsDir = dir_ / "streams";
  for (int round = 0; round < 20; ++round) {
    KovaService service(options);
    service.start();
    service.stop();
  }
}

}  // namespace
}  // namespace kv::service

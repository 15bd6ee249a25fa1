// A real HTTP server on a loopback port for the upload tests: it records every
// request as it arrived and answers through a function the test chooses.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixsentry::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // as httplib reports the request target
  std::string body;
  httplib::Headers headers;
  std::chrono::steady_clock::time_point arrived;

  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

class RecordingServer {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Every request gets `status` unless answer() says otherwise. `server` may
  // be an httplib::SSLServer for https endpoints.
  explicit RecordingServer(int status = 200, std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {
    answer([status](const httplib::Request&, httplib::Response& response) { response.status = status; });
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      Responder responder;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(
            {request.method, request.path, request.body, request.headers, std::chrono::steady_clock::now()});
        responder = responder_;
      }
      responder(request, response);
    };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
  }

  ~RecordingServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  void answer(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }

  // Starts listening on an ephemeral loopback port, or on `port` when given.
  void start(int port = 0) {
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : port;
    if (port == 0 ? port_ <= 0 : !server_->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("test server could not bind");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Bound sockets already listen, but stop() only ends a running loop.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<SeenRequest> seen_;
};

// A loopback port that refuses connections: bound, so no one else takes it,
// but not listening. release() frees it for a server to listen on.
class RefusingPort {
 public:
  RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("could not reserve a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { release(); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  void release() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace ixsentry::testing

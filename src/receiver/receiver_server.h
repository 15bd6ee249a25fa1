// The receiver's HTTP side: the two upload endpoints the daemon posts to, the
// pages, the read-only JSON API and the metrics, behind one peer check.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchanges/ip_address.h"
#include "receiver/ingest/ingest_handlers.h"
#include "receiver/members/member_directory.h"
#include "receiver/store/store.h"
#include "receiver/web/metrics.h"
#include "receiver/web/request_support.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ixsentry::receiver {

struct ServerSettings {
  std::vector<IPPrefix> allowFrom;  // who may post and read
  size_t maxBodyBytes = 64u * 1024 * 1024;
  // Member attribution; null or empty for none.
  const MemberDirectoryHolder* members = nullptr;
  // Unix seconds now; tests may pin it.
  std::function<int64_t()> now;
  // --keep-days, for the pages' notes on expired frames.
  int keepDays = 30;
};

class ReceiverServer {
 public:
  ReceiverServer(Store& store, ServerSettings settings);
  ~ReceiverServer();
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // Binds `host`:`port` (port 0: any free port). Returns the bound port, or
  // -1 when binding failed.
  int bind(const std::string& host, int port);
  // Serves until stop(); false when it could not serve.
  bool serve();
  void stop();
  // Waits until serve() is accepting connections.
  void waitUntilReady();

  Metrics& metrics() { return metrics_; }

  // Whether `peer` (as the socket reports it) is allowed in.
  bool allowed(const std::string& peer) const;

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Route {
    std::string method;  // "GET" (which answers HEAD too) or "POST"
    Handler handle;
  };

  void configure();
  // Finds the route of the request's path and method, or answers 404 or 405.
  void dispatch(const httplib::Request& request, httplib::Response& response) const;

  ServerSettings settings_;
  Metrics metrics_;
  WebContext web_;
  IngestContext ingest_;
  std::map<std::string, Route> routes_;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace ixsentry::receiver

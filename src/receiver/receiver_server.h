// The receiver's HTTP side: the two upload endpoints the daemon posts to, the
// pages, the read-only JSON API and the metrics, behind one peer check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "common/periodic_thread.h"
#include "common/result.h"
#include "exchanges/ip_address.h"
#include "receiver/core/metrics.h"
#include "receiver/core/request_context.h"
#include "receiver/http/http_server.h"
#include "receiver/ingest/parse_gate.h"
#include "receiver/store/read_cache.h"
#include "receiver/store/store.h"
#include "receiver/web/evidence_links.h"

namespace ixsentry::receiver {

struct ServerSettings {
  std::vector<IPPrefix> allowFrom;  // who may post and read
  size_t maxBodyBytes = 64u * 1024 * 1024;
  // Member attribution; null or empty for none.
  const MemberSource* members = nullptr;
  // Unix seconds now; tests may pin it.
  std::function<int64_t()> now;
  // How long the pages' heavy reads are shared (ReadCache), by the
  // monotonic clock; 0 shares only a read running at the time.
  int64_t readCacheSeconds = ReadCache::Limits{}.seconds;
  // Names a browser may reach the receiver by besides its listen address
  // and localhost (--host, the host of --public-url).
  std::vector<std::string> hostNames;
  // Uploads parsed at once, and how many more may wait for a turn before
  // the next gets 503. Those waiting hold a handler thread each (their
  // bodies are already bounded by the body budget), so there are more
  // handler threads than both together.
  size_t parsers = 4;
  size_t parseQueue = 48;
  // Connection limits, deadlines, TLS; its maxBodyBytes is the one above.
  HttpServerSettings http;
  // --keep-days, for the pages' notes on expired frames.
  int keepDays = 30;
  // Evidence links, which let a peer outside allowFrom open one incident's
  // page and pcap. Without them such a peer is refused as it connects.
  const EvidenceLinks* evidence = nullptr;
  // Operators' sign-ins (--users); without them nothing can be changed.
  OperatorSessions* operators = nullptr;
  // What the address-resolution sensors' minutes are judged with: the
  // thresholds and the exchange's own addresses and MACs (--own).
  neighbours::JudgementSettings neighbourJudgement;
  // Where uploads are stored; null: the store itself. A benchmark puts a
  // writer here that times storing apart from the rest of a post.
  BatchWriter* batches = nullptr;
};

class ReceiverServer {
 public:
  ReceiverServer(Store& store, ServerSettings settings);
  ~ReceiverServer();
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // Binds `host`:`port` (port 0: any free port). Returns the bound port.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(); the error says why it could not serve.
  Result<void> serve();
  void stop();
  // Waits until serve() is accepting connections.
  void waitUntilReady();

  Metrics& metrics() { return metrics_; }
  HttpServer& http() { return http_; }

  // Whether `peer` (as the socket reports it, an IPv6 link-local peer with
  // its "%interface") is allowed in.
  bool allowed(const std::string& peer) const;

 private:
  using Handler = std::function<void(HttpRequest&, HttpResponse&)>;
  struct Route {
    std::string method;  // "GET" (which answers HEAD too), "POST" or "DELETE"
    Handler handle;
    // An operator's change: checked by Host like a page, besides the
    // cross-site checks every post gets.
    bool operatorChange = false;
  };

  // The checks made on a request's headers before its body is read; true
  // when they answered it.
  bool screen(const HttpRequest& request, HttpResponse& response);
  // Whether a request from a peer outside the allow-list is one an evidence
  // token opens: the incident page or its pcap, with a valid token for that
  // incident and nothing else in its query.
  bool openedByEvidenceToken(const HttpRequest& request) const;
  // Whether `host` (a Host header, perhaps with a port) is one of the
  // receiver's own names.
  bool ownHost(const std::string& host) const;
  // The route of the request's path and method, or null after answering
  // 404 or 405.
  const Route* routeOf(const HttpRequest& request, HttpResponse& response) const;
  void dispatch(HttpRequest& request, HttpResponse& response) const;

  ServerSettings settings_;
  std::string listenHost_;
  Metrics metrics_;
  ParseGate parseGate_;
  // The pages' heavy reads, shared for a few seconds; the operators'
  // changes go through it, emptying it.
  ReadCache reads_;
  // Turns at answering a page, the API or /metrics: one per core (at least
  // two), so that twenty browsers reloading leave the cores to the uploads
  // between their turns instead of each taking a share of them.
  static constexpr ptrdiff_t mostPagesAtOnce = 64;
  std::counting_semaphore<mostPagesAtOnce> pageTurns_;
  RequestContext context_;
  std::multimap<std::string, Route> routes_;  // by path, one per method
  HttpServer http_;

  std::mutex servingMutex_;
  std::condition_variable servingChanged_;
  bool serving_ = false;
  bool stopRequested_ = false;

  // Counts what /metrics shows of the database (Metrics::countStoreFigures).
  PeriodicThread storedTotalsCounter_;  // last: it ends before the rest goes
};

}  // namespace ixsentry::receiver

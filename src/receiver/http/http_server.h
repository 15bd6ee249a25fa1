// The receiver's HTTP server: one event thread (epoll) reads and writes
// every connection, so a connection that sends slowly holds a socket and a
// little memory, never a thread. Finished requests are handed to a small
// pool of handler threads while their connection is put aside.
//
// What a peer can make the server do is bounded before any handler runs:
// the peer is checked when the connection is accepted, before a byte is
// read (a peer let in for a few pages only counts against a smaller budget
// of connections of its own); connections are limited in total and per
// address; the request line
// and headers must arrive within a deadline and fit a fixed buffer, the
// body within a longer deadline for the whole request; a body
// is refused as soon as it passes the cap (with 413 when its length was
// announced; by closing the connection when it came in chunks, as no answer
// can be sent in the middle of a body), and all bodies being read at once
// share a budget.
// Range requests are not served: every answer is whole.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/shelf.h"
#include "receiver/http/http_message.h"
#include "receiver/http/quiet_trim.h"
#include "receiver/http/worker_pool.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace ixsentry::receiver {

struct HttpServerSettings {
  size_t maxBodyBytes = 64u * 1024 * 1024;
  // All request bodies being read at once; past it a request gets 503.
  size_t bodyBudgetBytes = 256u * 1024 * 1024;
  unsigned connectionLimit = 2000;
  unsigned perAddressLimit = 128;
  // Peers the hooks call limited (those admitted for a few pages only) share
  // a smaller budget of their own, so that they can never take the
  // connections the others need.
  unsigned limitedConnectionLimit = 64;
  unsigned limitedPerAddressLimit = 8;
  // A connection on which nothing moves for this long is closed.
  unsigned idleTimeoutSeconds = 30;
  // From the connection's start (or the end of its previous request) to the
  // end of the request's headers.
  std::chrono::milliseconds headerDeadline{10'000};
  // From the same start to the end of the request's body: a body trickled
  // in a few bytes at a time cannot hold its connection and its share of
  // the body budget for longer. Generous beside a daemon's upload, which
  // gives up after three minutes even over a slow link.
  std::chrono::milliseconds requestDeadline{300'000};
  // The request line and headers must fit in this (431 past it).
  size_t headerBytes = 32 * 1024;
  // More than the uploads that may parse or wait to parse at once, so that
  // pages and metrics are answered while uploads queue.
  size_t handlerThreads = 64;
  // PEM text of a certificate chain and its key, both or neither.
  std::string tlsCertificate;
  std::string tlsKey;
  // Headers on every answer.
  std::vector<std::pair<std::string, std::string>> defaultHeaders;
  // The clock the header and request deadlines run on; tests may drive it.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // How long no large body may be held before the memory of those before
  // goes back to the system (QuietTrim); 0: as soon as the last one goes.
  std::chrono::milliseconds trimQuiet{3'000};
};

// Bytes a request's body has room for past its end when its length was
// announced: readers that read ahead in blocks (the JSON index) read the
// body in place within it.
inline constexpr size_t bodyReadAhead = 64;

struct HttpHooks {
  // Whether a peer (its address as text) may connect at all.
  std::function<bool(const std::string& peer)> admit;
  // Whether an admitted peer is held to the limited connections' budget.
  std::function<bool(const std::string& peer)> limited;
  // Runs once the headers are in, before any of the body is read: true when
  // it has answered (the body is then never read).
  std::function<bool(const HttpRequest& headers, HttpResponse& response)> screen;
  // Runs on a handler thread with the whole request, which is its own: it
  // may use the body up (the server drops the body once it returns).
  std::function<void(HttpRequest& request, HttpResponse& response)> handle;
  // A request the server refused itself: a fixed code ("too-large",
  // "busy") and the answer it sent.
  std::function<void(const char* code)> refused;
};

class HttpServer {
 public:
  HttpServer(HttpServerSettings settings, HttpHooks hooks);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host`:`port` (port 0: any free port) and listens. Returns the
  // bound port.
  Result<int> bind(const std::string& host, int port);
  // Starts serving on the bound socket, on threads of its own.
  Result<void> start();
  // Lets handlers that run finish and answer, then closes every connection.
  void stop();
  bool running() const { return daemon_ != nullptr; }

  // Closes the connections whose request headers, or whose request body,
  // are overdue; returns how many. The server runs this every second by
  // itself.
  size_t closeOverdue();

  // The peer of a socket address as text; an IPv6 link-local peer carries
  // its interface ("fe80::1%eth0").
  static std::string peerText(const sockaddr* address);

 private:
  struct ConnectionState;
  struct RequestState;

  static int acceptPolicy(void* self, const sockaddr* address, socklen_t length);
  static int access(void* self, MHD_Connection* connection, const char* url, const char* method, const char* version,
                    const char* uploadData, size_t* uploadDataSize, void** requestContext);
  static void requestCompleted(void* self, MHD_Connection* connection, void** requestContext, int why);
  static void connectionNotice(void* self, MHD_Connection* connection, void** socketContext, int what);

  int beginRequest(MHD_Connection* connection, const char* url, const char* method, void** requestContext);
  int readBody(MHD_Connection* connection, RequestState& state, const char* data, size_t size);
  int runHandler(MHD_Connection* connection, RequestState& state);
  // With `close`, the connection is closed once the answer is sent.
  int refuse(MHD_Connection* connection, RequestState* state, int status, const char* code, const std::string& text,
             bool close = false);
  int send(MHD_Connection* connection, RequestState& state, HttpResponse& response);
  bool reserveBody(RequestState& state, size_t bytes);
  void releaseBody(RequestState& state);
  // Room for a body of `bytes` bytes, in a kept buffer when there is one.
  // dropBody frees a body or keeps its buffer for the next.
  void reserveBodyBuffer(std::string& body, size_t bytes);
  void dropBody(std::string& body);
  std::chrono::steady_clock::time_point now() const;
  void watchDeadlines();
  // The phase of the request on `connection` that its deadline watches.
  void setPhase(MHD_Connection* connection, bool readingHeaders, bool readingBody);

  HttpServerSettings settings_;
  HttpHooks hooks_;
  int listenSocket_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<WorkerPool> handlers_;
  std::atomic<size_t> bodyBytes_{0};
  std::unique_ptr<QuietTrim> quietTrim_;
  Shelf<std::string> bodyBuffers_;

  // Open connections, for the deadlines.
  std::mutex connectionsMutex_;
  std::set<ConnectionState*> connections_;
  // Open connections of limited peers, in all and per address.
  unsigned limitedConnections_ = 0;
  std::map<std::string, unsigned> limitedPerAddress_;

  // Set by stop() so that no handler is started after the pool drained.
  std::mutex stoppingMutex_;
  bool stopping_ = false;

  std::mutex watcherMutex_;
  std::condition_variable watcherWake_;
  bool watcherStop_ = false;
  std::thread watcher_;
};

}  // namespace ixsentry::receiver

#include "receiver/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstring>

namespace ixsentry::receiver {

// Per connection: when its current request began, and whether that
// request's headers or its body are still being read.
struct HttpServer::ConnectionState {
  MHD_Connection* connection = nullptr;
  int socket = -1;
  std::chrono::steady_clock::time_point phaseStart;
  bool readingHeaders = true;
  bool readingBody = false;
  // The peer's address when the connection counts against the limited
  // peers' budget; empty otherwise.
  std::string limitedPeer;
};

// A body from this size on is large: once it and what its handler made of
// it are freed, the allocator is asked to give its free memory back after a
// quiet spell.
constexpr size_t largeBodyBytes = 1 << 20;
// From this size on (no daemon posts such a body) at once instead: such a
// body takes seconds to handle, the trim a few milliseconds, and what
// handling it left in one thread's arena is not held while the next one
// fills another's.
constexpr size_t hugeBodyBytes = 8 << 20;
// A body from this size on (the allocator maps such a block on its own) up
// to hugeBodyBytes leaves its buffer on a shelf of this many for the next:
// a daemon's body of a few megabytes, mapped afresh for each upload, had
// every one of its pages faulted in again as it was read, which cost the
// receiver more processor time than parsing it. At most this many such
// buffers stay between uploads.
constexpr size_t keptBodyBytes = 128 << 10;
constexpr size_t keptBodyBuffers = 2;

// Per request, from its headers until its answer is sent.
struct HttpServer::RequestState {
  HttpRequest request;
  HttpResponse response;
  // Bytes of the body budget this request holds.
  size_t reserved = 0;
  // It holds a large body (QuietTrim).
  bool large = false;
  // The answer is ready (the handler ran, or the server refused).
  bool handled = false;
  // The answer is queued; nothing more is done for the request.
  bool queued = false;
};

namespace {

constexpr const char* retryAfterSeconds = "5";
constexpr const char* tlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

MHD_Result result(int value) { return value ? MHD_YES : MHD_NO; }

std::string errnoText() { return std::strerror(errno); }

MHD_Result collect(void* target, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::multimap<std::string, std::string>*>(target)->emplace(key, value ? value : "");
  return MHD_YES;
}

MHD_Result collectHeader(void* target, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::multimap<std::string, std::string, HeaderNameLess>*>(target)->emplace(key, value ? value : "");
  return MHD_YES;
}

void freeBody(void* body) { delete static_cast<std::string*>(body); }

}  // namespace

// Frees a request's body, or keeps its buffer for the next (keptBodyBytes).
// A body larger still was a mapping of its own and goes back at once; what
// its handler held beside it goes back after a quiet spell (QuietTrim).
void HttpServer::dropBody(std::string& body) {
  if (body.capacity() >= keptBodyBytes && body.capacity() <= hugeBodyBytes) {
    body.clear();
    bodyBuffers_.put(std::move(body));
  }
  std::string().swap(body);
}

void HttpServer::reserveBodyBuffer(std::string& body, size_t bytes) {
  if (bytes >= keptBodyBytes && bytes <= hugeBodyBytes) {
    if (std::optional<std::string> kept = bodyBuffers_.take()) body = std::move(*kept);
    // Rounded up to a power of two, so that a kept buffer serves the bodies
    // of about the same size that follow: only the part a body fills takes
    // memory.
    bytes = std::bit_ceil(bytes);
  }
  body.reserve(bytes);
}

HttpServer::HttpServer(HttpServerSettings settings, HttpHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), bodyBuffers_(keptBodyBuffers) {
  if (!settings_.clock) settings_.clock = [] { return std::chrono::steady_clock::now(); };
  quietTrim_ = std::make_unique<QuietTrim>(settings_.trimQuiet, settings_.clock);
}

HttpServer::~HttpServer() {
  stop();
  if (listenSocket_ >= 0) ::close(listenSocket_);
}

std::string HttpServer::peerText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family != AF_INET6) return {};
  const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
  inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
  std::string peer = text;
  if (ipv6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    peer += '%';
    peer += if_indextoname(ipv6->sin6_scope_id, name) ? std::string(name) : std::to_string(ipv6->sin6_scope_id);
  }
  return peer;
}

Result<int> HttpServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    return fail(std::string("not an address: ") + gai_strerror(error));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  const int socket = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) return fail("socket: " + errnoText());
  // SO_REUSEADDR alone: a restarted receiver binds again at once although
  // its closed connections linger in TIME_WAIT on the port, while a second
  // receiver started on the same port by mistake fails instead of silently
  // taking half of the daemons' posts into another database.
  int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(socket, found->ai_addr, found->ai_addrlen) != 0 || ::listen(socket, 1024) != 0) {
    std::string why = errnoText();
    ::close(socket);
    return fail(why);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
  if (listenSocket_ >= 0) ::close(listenSocket_);
  listenSocket_ = socket;
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

Result<void> HttpServer::start() {
  if (listenSocket_ < 0) return fail("not bound");
  if (daemon_) return fail("already serving");
  {
    std::lock_guard<std::mutex> lock(stoppingMutex_);
    stopping_ = false;
  }
  handlers_ = std::make_unique<WorkerPool>(settings_.handlerThreads);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  const bool tls = !settings_.tlsCertificate.empty() || !settings_.tlsKey.empty();
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) return fail("this libmicrohttpd was built without TLS");
    flags |= MHD_USE_TLS;
  }
  const MHD_AcceptPolicyCallback admit = [](void* self, const sockaddr* address, socklen_t length) {
    return result(acceptPolicy(self, address, length));
  };
  const MHD_AccessHandlerCallback handle = [](void* self, MHD_Connection* connection, const char* url,
                                              const char* method, const char* version, const char* data, size_t* size,
                                              void** context) {
    return result(access(self, connection, url, method, version, data, size, context));
  };
  const MHD_RequestCompletedCallback completed = [](void* self, MHD_Connection* connection, void** context,
                                                    MHD_RequestTerminationCode why) {
    requestCompleted(self, connection, context, static_cast<int>(why));
  };
  const MHD_NotifyConnectionCallback noticed = [](void* self, MHD_Connection* connection, void** context,
                                                  MHD_ConnectionNotificationCode what) {
    connectionNotice(self, connection, context, static_cast<int>(what));
  };
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listenSocket_, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(settings_.connectionLimit), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(settings_.perAddressLimit), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(settings_.idleTimeoutSeconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(settings_.headerBytes), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(completed), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(noticed), this},
  };
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(settings_.tlsCertificate.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(settings_.tlsKey.c_str())});
    // libmicrohttpd's TLS is GnuTLS, whose "NORMAL" still offers TLS 1.0
    // and 1.1: only 1.2 and 1.3 are offered, which every daemon and browser
    // speaks.
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, admit, this, handle, this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (!daemon_) {
    handlers_.reset();
    return fail(tls ? "cannot start the HTTP server (is the TLS certificate and key usable?)"
                    : "cannot start the HTTP server");
  }
  {
    std::lock_guard<std::mutex> lock(watcherMutex_);
    watcherStop_ = false;
  }
  watcher_ = std::thread([this] { watchDeadlines(); });
  return {};
}

void HttpServer::stop() {
  if (!daemon_) return;
  {
    std::lock_guard<std::mutex> lock(watcherMutex_);
    watcherStop_ = true;
  }
  watcherWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // No new connections; requests whose body is complete from now on are
  // answered 503 rather than handled. Handlers already running finish and
  // answer (a batch being stored is stored), then every connection closes.
  MHD_quiesce_daemon(daemon_);
  {
    std::lock_guard<std::mutex> lock(stoppingMutex_);
    stopping_ = true;
  }
  handlers_->drain();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  handlers_.reset();
}

std::chrono::steady_clock::time_point HttpServer::now() const { return settings_.clock(); }

void HttpServer::watchDeadlines() {
  std::unique_lock<std::mutex> lock(watcherMutex_);
  while (!watcherWake_.wait_for(lock, std::chrono::seconds(1), [this] { return watcherStop_; })) {
    lock.unlock();
    closeOverdue();
    quietTrim_->poll();
    lock.lock();
  }
}

void HttpServer::setPhase(MHD_Connection* connection, bool readingHeaders, bool readingBody) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (!info || !info->socket_context) return;
  auto* state = static_cast<ConnectionState*>(info->socket_context);
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  state->readingHeaders = readingHeaders;
  state->readingBody = readingBody;
}

size_t HttpServer::closeOverdue() {
  const auto time = now();
  const auto headersOverdue = time - settings_.headerDeadline;
  const auto requestOverdue = time - settings_.requestDeadline;
  size_t closed = 0;
  // Under the mutex a listed connection's socket is still open: it leaves
  // the list (connectionNotice) before the server closes it, so the socket
  // shut down here is never another connection's.
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  for (ConnectionState* state : connections_) {
    const bool overdue = (state->readingHeaders && state->phaseStart < headersOverdue) ||
                         (state->readingBody && state->phaseStart < requestOverdue);
    if (overdue && state->socket >= 0) {
      // The event thread then sees the connection end and closes it; the
      // request's handler never runs.
      ::shutdown(state->socket, SHUT_RDWR);
      state->readingHeaders = false;
      state->readingBody = false;
      ++closed;
    }
  }
  return closed;
}

int HttpServer::acceptPolicy(void* self, const sockaddr* address, socklen_t) {
  const HttpServer& server = *static_cast<HttpServer*>(self);
  const bool admitted = !server.hooks_.admit || server.hooks_.admit(peerText(address));
  if (!admitted && server.hooks_.refused) server.hooks_.refused("forbidden");
  return admitted;
}

void HttpServer::connectionNotice(void* self, MHD_Connection* connection, void** socketContext, int what) {
  HttpServer& server = *static_cast<HttpServer*>(self);
  if (what == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* state = new ConnectionState;
    state->connection = connection;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    state->socket = info ? info->connect_fd : -1;
    state->phaseStart = server.now();
    std::string limitedPeer;
    if (server.hooks_.limited) {
      const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      const std::string peer = client && client->client_addr ? peerText(client->client_addr) : std::string();
      if (server.hooks_.limited(peer)) limitedPeer = peer;
    }
    std::lock_guard<std::mutex> lock(server.connectionsMutex_);
    server.connections_.insert(state);
    *socketContext = state;
    if (!limitedPeer.empty()) {
      // Counted here rather than when accepted, as only a connection that
      // started is sure to be reported closed. One over the budget is shut
      // down at once; the event thread then closes it.
      unsigned& fromPeer = server.limitedPerAddress_[limitedPeer];
      if (server.limitedConnections_ >= server.settings_.limitedConnectionLimit ||
          fromPeer >= server.settings_.limitedPerAddressLimit) {
        if (fromPeer == 0) server.limitedPerAddress_.erase(limitedPeer);
        if (state->socket >= 0) ::shutdown(state->socket, SHUT_RDWR);
        state->readingHeaders = false;
        if (server.hooks_.refused) server.hooks_.refused("forbidden");
      } else {
        ++fromPeer;
        ++server.limitedConnections_;
        state->limitedPeer = limitedPeer;
      }
    }
  } else if (what == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext) {
    auto* state = static_cast<ConnectionState*>(*socketContext);
    {
      std::lock_guard<std::mutex> lock(server.connectionsMutex_);
      server.connections_.erase(state);
      if (!state->limitedPeer.empty()) {
        --server.limitedConnections_;
        if (--server.limitedPerAddress_[state->limitedPeer] == 0) server.limitedPerAddress_.erase(state->limitedPeer);
      }
    }
    delete state;
    *socketContext = nullptr;
  }
}

void HttpServer::requestCompleted(void* self, MHD_Connection* connection, void** requestContext, int) {
  HttpServer& server = *static_cast<HttpServer*>(self);
  if (auto* state = static_cast<RequestState*>(*requestContext)) {
    server.releaseBody(*state);
    delete state;
    *requestContext = nullptr;
  }
  // A connection kept open waits for its next request under the same
  // deadline.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info && info->socket_context) {
    auto* connectionState = static_cast<ConnectionState*>(info->socket_context);
    std::lock_guard<std::mutex> lock(server.connectionsMutex_);
    connectionState->phaseStart = server.now();
    connectionState->readingHeaders = true;
    connectionState->readingBody = false;
  }
}

int HttpServer::access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                       const char* uploadData, size_t* uploadDataSize, void** requestContext) {
  HttpServer& server = *static_cast<HttpServer*>(self);
  auto* state = static_cast<RequestState*>(*requestContext);
  if (!state) return server.beginRequest(connection, url, method, requestContext);
  if (*uploadDataSize > 0) {
    const size_t size = *uploadDataSize;
    *uploadDataSize = 0;
    return server.readBody(connection, *state, uploadData, size);
  }
  if (state->queued) return MHD_YES;
  if (state->handled) return server.send(connection, *state, state->response);
  return server.runHandler(connection, *state);
}

int HttpServer::beginRequest(MHD_Connection* connection, const char* url, const char* method, void** requestContext) {
  // The headers are in; the body, if any, is read until the handler runs
  // or the answer is sent.
  setPhase(connection, false, true);
  auto* state = new RequestState;
  *requestContext = state;
  HttpRequest& request = state->request;
  request.method = method;
  request.path = url;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &request.params);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &request.headers);
  const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (peer && peer->client_addr) request.remoteAddress = peerText(peer->client_addr);

  // The body's length must be told one way only: with two lengths, or a
  // length beside chunks, a proxy in front may read the body by one and the
  // server by the other, and what one takes for the end of a body the other
  // reads as a request of its own. Such a request is refused and its
  // connection closed, as nothing after its headers can be trusted.
  const size_t lengths = request.headers.count("Content-Length");
  const size_t encodings = request.headers.count("Transfer-Encoding");
  if (lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0)) {
    return refuse(connection, state, 400, "malformed",
                  "the request tells its body's length more than once (Content-Length, Transfer-Encoding)", true);
  }
  if (hooks_.screen && hooks_.screen(request, state->response)) {
    state->handled = true;
    return send(connection, *state, state->response);
  }
  if (request.hasHeader("Content-Length")) {
    const std::string text = request.headerValue("Content-Length");
    size_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) {
      return refuse(connection, state, 400, "malformed", "the request's Content-Length is not a number", true);
    }
    if (length > settings_.maxBodyBytes) {
      return refuse(connection, state, 413, "too-large",
                    "request body exceeds " + std::to_string(settings_.maxBodyBytes) + " bytes");
    }
    if (!reserveBody(*state, length)) {
      return refuse(connection, state, 503, "busy", "too many uploads at once; try again shortly");
    }
    // With room past the end for the readers that read ahead in blocks: a
    // body read in place is then never copied to get that room.
    reserveBodyBuffer(request.body, length + bodyReadAhead);
  }
  return MHD_YES;
}

bool HttpServer::reserveBody(RequestState& state, size_t bytes) {
  size_t used = bodyBytes_.load();
  do {
    if (used + bytes > settings_.bodyBudgetBytes) return false;
  } while (!bodyBytes_.compare_exchange_weak(used, used + bytes));
  state.reserved += bytes;
  if (!state.large && state.reserved >= largeBodyBytes) {
    state.large = true;
    quietTrim_->began();
  }
  return true;
}

void HttpServer::releaseBody(RequestState& state) {
  const size_t released = state.reserved;
  bodyBytes_ -= released;
  state.reserved = 0;
  if (state.large) {
    state.large = false;
    quietTrim_->ended();
    if (settings_.trimQuiet.count() == 0 || released >= hugeBodyBytes) quietTrim_->trimNow();
  }
}

int HttpServer::readBody(MHD_Connection* connection, RequestState& state, const char* data, size_t size) {
  // An answer already queued (a refusal before the body): the rest is
  // read past.
  if (state.handled || state.queued) return MHD_YES;
  std::string& body = state.request.body;
  if (size > settings_.maxBodyBytes - body.size()) {
    return refuse(connection, &state, 413, "too-large",
                  "request body exceeds " + std::to_string(settings_.maxBodyBytes) + " bytes");
  }
  const size_t needed = body.size() + size;
  if (needed > state.reserved) {
    // A body of unannounced length grows its share of the budget in steps.
    const size_t wanted = std::min(settings_.maxBodyBytes, std::max({needed, 2 * state.reserved, size_t{64 * 1024}}));
    if (!reserveBody(state, wanted - state.reserved)) {
      return refuse(connection, &state, 503, "busy", "too many uploads at once; try again shortly");
    }
    body.reserve(state.reserved + bodyReadAhead);
  }
  body.append(data, size);
  return MHD_YES;
}

int HttpServer::runHandler(MHD_Connection* connection, RequestState& state) {
  // The whole body is in: the request is no longer held to its deadline
  // while its handler runs.
  setPhase(connection, false, false);
  {
    std::lock_guard<std::mutex> lock(stoppingMutex_);
    if (!stopping_) {
      MHD_suspend_connection(connection);
      handlers_->post([this, connection, &state] {
        hooks_.handle(state.request, state.response);
        // The body is not needed for the answer; its memory goes back now.
        dropBody(state.request.body);
        releaseBody(state);
        state.handled = true;
        MHD_resume_connection(connection);
      });
      return MHD_YES;
    }
  }
  return refuse(connection, &state, 503, "busy", "the receiver is stopping");
}

int HttpServer::refuse(MHD_Connection* connection, RequestState* state, int status, const char* code,
                       const std::string& text, bool close) {
  if (hooks_.refused) hooks_.refused(code);
  HttpResponse& response = state->response;
  response = HttpResponse{};
  response.status = status;
  if (close) response.setHeader("Connection", "close");
  response.setContent(text + "\n", "text/plain; charset=utf-8");
  if (status == 503) response.setHeader("Retry-After", retryAfterSeconds);
  state->handled = true;
  dropBody(state->request.body);
  releaseBody(*state);
  // Refused in the middle of a body, the answer may not be taken: the
  // connection is then closed, which refuses the rest of the body too.
  return send(connection, *state, response);
}

int HttpServer::send(MHD_Connection* connection, RequestState& state, HttpResponse& response) {
  auto* body = new std::string(std::move(response.body));
  MHD_Response* answer =
      MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), freeBody, body);
  if (!answer) {
    delete body;
    return MHD_NO;
  }
  for (const auto& [name, value] : settings_.defaultHeaders)
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  if (!response.contentType.empty()) MHD_add_response_header(answer, "Content-Type", response.contentType.c_str());
  for (const auto& [name, value] : response.headers) MHD_add_response_header(answer, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
  MHD_destroy_response(answer);
  state.queued = queued == MHD_YES;
  return queued;
}

}  // namespace ixsentry::receiver

#include "receiver/receiver_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <ctime>
#include <thread>

#include "receiver/web/api_handlers.h"
#include "receiver/web/incident_handlers.h"
#include "receiver/web/page_handlers.h"

namespace ixsentry::receiver {

namespace {

// Reads the body as it came, whatever its content type claims: a daemon's
// batch posted with a form content type (as command-line clients send by
// default) is still a batch, and the only cap is the configured maximum. A
// multipart form is never a batch; its parts are read past, leaving the body
// empty for the handler to refuse.
bool readBody(const httplib::Request& request, const httplib::ContentReader& read, std::string& body) {
  if (request.is_multipart_form_data()) {
    return read([](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
  }
  return read([&body](const char* data, size_t length) {
    body.append(data, length);
    return true;
  });
}

}  // namespace

ReceiverServer::ReceiverServer(Store& store, ServerSettings settings)
    : settings_(std::move(settings)),
      web_{store, metrics_, settings_.members, nullptr, settings_.keepDays},
      ingest_{store, metrics_, settings_.members, nullptr},
      http_(std::make_unique<httplib::Server>()) {
  if (!settings_.now) settings_.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  web_.now = settings_.now;
  ingest_.now = settings_.now;
  // SO_REUSEADDR alone: a restarted receiver binds again at once although its
  // closed connections linger in TIME_WAIT on the port, while a second
  // receiver started on the same port by mistake fails instead of silently
  // taking half of the daemons' posts into another database (which
  // SO_REUSEPORT, the HTTP library's default, would allow).
  http_->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  const auto web = [this](void (*serve)(const WebContext&, const httplib::Request&, httplib::Response&)) {
    return std::bind_front(serve, std::cref(web_));
  };
  const auto ingest = [this](void (*receive)(const IngestContext&, const httplib::Request&, httplib::Response&)) {
    return std::bind_front(receive, std::cref(ingest_));
  };
  routes_ = {
      {"/strayframes", {"POST", ingest(receiveKnownBadBatch)}},
      {"/strayframes-unknown", {"POST", ingest(receiveUnknownSamples)}},
      {"/metrics", {"GET", web(serveMetrics)}},
      {"/api/offenders", {"GET", web(serveOffendersJSON)}},
      {"/api/frames", {"GET", web(serveFramesJSON)}},
      {"/api/frame", {"GET", web(serveFrameJSON)}},
      {"/api/pcap", {"GET", web(servePcapDownload)}},
      {"/", {"GET", web(serveOverviewPage)}},
      {"/member", {"GET", web(serveMemberPage)}},
      {"/mac", {"GET", web(serveMACPage)}},
      {"/frame", {"GET", web(serveFramePage)}},
      {"/incidents", {"GET", web(serveIncidentsPage)}},
      {"/incident", {"GET", web(serveIncidentPage)}},
      {"/api/incidents", {"GET", web(serveIncidentsJSON)}},
      {"/api/incident", {"GET", web(serveIncidentJSON)}},
      {"/api/history", {"GET", web(serveHistoryJSON)}},
      {"/view.js", {"GET", serveViewScript}},
      {"/view.css", {"GET", serveViewStyle}},
  };
  configure();
}

ReceiverServer::~ReceiverServer() { stop(); }

bool ReceiverServer::allowed(const std::string& peer) const {
  std::optional<IPAddress> address = IPAddress::parse(peer);
  if (!address) return false;
  for (const IPPrefix& prefix : settings_.allowFrom) {
    if (prefix.contains(*address)) return true;
  }
  return false;
}

int ReceiverServer::bind(const std::string& host, int port) {
  if (port == 0) return http_->bind_to_any_port(host);
  return http_->bind_to_port(host, port) ? port : -1;
}

bool ReceiverServer::serve() { return http_->listen_after_bind(); }

void ReceiverServer::stop() {
  if (http_) http_->stop();
}

void ReceiverServer::waitUntilReady() {
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ReceiverServer::dispatch(const httplib::Request& request, httplib::Response& response) const {
  auto found = routes_.find(request.path);
  if (found == routes_.end()) return answer(response, 404, "not found");
  const Route& route = found->second;
  const bool head = request.method == "HEAD" && route.method == "GET";
  if (request.method != route.method && !head) {
    response.set_header("Allow", route.method == "GET" ? "GET, HEAD" : route.method);
    return answer(response, 405, "method not allowed");
  }
  route.handle(request, response);
}

void ReceiverServer::configure() {
  httplib::Server& http = *http_;
  http.set_payload_max_length(settings_.maxBodyBytes);
  // Answers go out in more than one write; with Nagle's algorithm the last
  // piece of some sizes waits for the client's delayed acknowledgement.
  http.set_tcp_nodelay(true);
  // The pages load nothing but our own script and style sheet, and may not
  // be framed by other sites.
  http.set_default_headers({{"Content-Security-Policy",
                             "default-src 'none'; script-src 'self'; style-src 'self'; form-action 'self'; "
                             "frame-ancestors 'none'; base-uri 'none'"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"}});

  // Before anything is read of the body: who is asking, and whether the body
  // would be inflated (a small compressed body could grow past any cap).
  http.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!allowed(request.remote_addr)) {
      metrics_.rejected("forbidden");
      answer(response, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.has_header("Content-Encoding") && request.get_header_value("Content-Encoding") != "identity") {
      metrics_.rejected("unsupported-encoding");
      answer(response, 415, "compressed request bodies are not accepted");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Answers that the HTTP library makes itself (no such path, body too
  // large) get a one-line reason too. Every body is read by readBody, so the
  // configured maximum is the only limit a body can run into.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (response.status == 413) {
          metrics_.rejected("too-large");
          answer(response, 413, "request body exceeds " + std::to_string(settings_.maxBodyBytes) + " bytes");
        } else if (response.status == 404) {
          answer(response, 404, "not found");
        } else {
          answer(response, response.status, "request refused");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Requests without a body (the HTTP library reads none for GET, HEAD and
  // OPTIONS), and those whose body is read here, as it came: the library's
  // own reading would take a form-encoded body as a form, with a small
  // limit of its own.
  const auto withoutBody = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  const auto withBody = [this](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& read) {
    httplib::Request withItsBody = request;
    // A body that could not be read whole has its answer (413, 400) set by
    // the library.
    if (!readBody(request, read, withItsBody.body)) return;
    dispatch(withItsBody, response);
  };
  http.Get(".*", withoutBody);
  http.Options(".*", withoutBody);
  http.Post(".*", withoutBody);
  http.Put(".*", withoutBody);
  http.Patch(".*", withoutBody);
  http.Delete(".*", withoutBody);
  http.Post(".*", withBody);
  http.Put(".*", withBody);
  http.Patch(".*", withBody);
  http.Delete(".*", withBody);
}

}  // namespace ixsentry::receiver

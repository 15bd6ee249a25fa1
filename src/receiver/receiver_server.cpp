#include "receiver/receiver_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "decoder/mac_text.h"
#include "receiver/web/api_json.h"
#include "receiver/ingest/batch_parser.h"
#include "receiver/web/html_view.h"

namespace ixsentry::receiver {

namespace {

constexpr int64_t defaultWindowSeconds = 24 * 3600;
constexpr int64_t largestListing = 10000;
constexpr int64_t largestDownload = 100000;

void answer(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::optional<int64_t> integerText(const std::string& text) {
  int64_t value;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A time in a query: Unix seconds, or an RFC 3339 time.
std::optional<int64_t> timeParameter(const std::string& text) {
  if (std::optional<int64_t> seconds = integerText(text)) return seconds;
  if (Result<CaptureTime> when = parseRFC3339(text)) return when->unixSeconds;
  return std::nullopt;
}

// The selection a listing, MAC page or download asks for. False with the
// response filled in when a parameter is unusable.
bool readSelection(const httplib::Request& request, httplib::Response& response, int64_t now, int64_t largest,
                   FrameSelection& selection) {
  selection.from = now - defaultWindowSeconds;
  selection.to = now + 1;
  selection.limit = std::min<int64_t>(1000, largest);
  if (request.has_param("from")) {
    std::optional<int64_t> from = timeParameter(request.get_param_value("from"));
    if (!from) return answer(response, 400, "from is not a time"), false;
    selection.from = *from;
  }
  if (request.has_param("to")) {
    std::optional<int64_t> to = timeParameter(request.get_param_value("to"));
    if (!to) return answer(response, 400, "to is not a time"), false;
    selection.to = *to;
  }
  // The pages' window form sends an empty exchange field for every exchange.
  if (request.has_param("exchange") && !request.get_param_value("exchange").empty()) {
    std::optional<int64_t> exchange = integerText(request.get_param_value("exchange"));
    if (!exchange) return answer(response, 400, "exchange is not a number"), false;
    selection.exchangeId = exchange;
  }
  if (request.has_param("mac")) {
    std::string mac = request.get_param_value("mac");
    if (!isMACText(mac)) return answer(response, 400, "mac is not a lower-case MAC address"), false;
    selection.sourceMAC = mac;
  }
  if (request.has_param("kind")) {
    std::string kind = request.get_param_value("kind");
    if (kind == batchKindName(BatchKind::KnownBad)) selection.kind = BatchKind::KnownBad;
    else if (kind == batchKindName(BatchKind::Unknown)) selection.kind = BatchKind::Unknown;
    else return answer(response, 400, "kind is neither known-bad nor unknown"), false;
  }
  if (request.has_param("limit")) {
    std::optional<int64_t> limit = integerText(request.get_param_value("limit"));
    if (!limit || *limit < 1 || *limit > largest) {
      return answer(response, 400, "limit is not a number from 1 to " + std::to_string(largest)), false;
    }
    selection.limit = *limit;
  }
  return true;
}

std::string peerText(const std::string& remote) {
  std::optional<IPAddress> address = IPAddress::parse(remote);
  return address ? address->text() : remote;
}

struct Route {
  std::string method;  // "GET" or "POST"
  std::function<void(const httplib::Request&, httplib::Response&)> handle;
};

}  // namespace

ReceiverServer::ReceiverServer(Store& store, ServerSettings settings)
    : store_(store), settings_(std::move(settings)), http_(std::make_unique<httplib::Server>()) {
  if (!settings_.now) settings_.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // SO_REUSEADDR alone: a restarted receiver binds again at once although its
  // closed connections linger in TIME_WAIT on the port, while a second
  // receiver started on the same port by mistake fails instead of silently
  // taking half of the daemons' posts into another database (which
  // SO_REUSEPORT, the HTTP library's default, would allow).
  http_->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  routes();
}

ReceiverServer::~ReceiverServer() { stop(); }

std::shared_ptr<const MemberDirectory> ReceiverServer::members() const {
  return settings_.members ? settings_.members->current() : nullptr;
}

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

void ReceiverServer::routes() {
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
  // large) get a one-line reason too.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request&, httplib::Response& response) {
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

  auto ingest = [this](BatchKind kind) {
    return [this, kind](const httplib::Request& request, httplib::Response& response) {
      const std::string sender = peerText(request.remote_addr);
      ReceivedBatch batch;
      batch.kind = kind;
      batch.sender = sender;
      batch.receivedAt = settings_.now();
      BatchReading parsed =
          kind == BatchKind::KnownBad ? parseKnownBadBatch(request.body) : parseUnknownPcap(request.body);
      if (!parsed) {
        const BatchRejection& rejection = parsed.error();
        metrics_.rejected(rejection.code);
        logf("Refused a %v batch from %v: %v", batchKindName(kind), sender, rejection.reason);
        answer(response, rejection.code == "internal" ? 500 : 400, rejection.reason);
        return;
      }
      batch.frames = std::move(*parsed);
      std::string error;
      if (!store_.storeBatch(batch, error)) {
        metrics_.storeFailed();
        logf("Could not store a %v batch of %v records from %v: %v", batchKindName(kind), batch.frames.size(), sender,
             error);
        answer(response, 500, "the batch could not be stored");
        return;
      }
      metrics_.batchStored(kind, batch.frames.size());
      answer(response, 200, "stored " + std::to_string(batch.frames.size()) + " records");
    };
  };

  auto storeError = [](httplib::Response& response, const std::string& error) {
    logf("Database read failed: %v", error);
    answer(response, 500, "database read failed");
  };

  std::map<std::string, Route> table;
  table["/strayframes"] = {"POST", ingest(BatchKind::KnownBad)};
  table["/strayframes-unknown"] = {"POST", ingest(BatchKind::Unknown)};
  table["/metrics"] = {"GET", [this](const httplib::Request&, httplib::Response& response) {
                         std::string error;
                         response.set_content(metrics_.render(store_.totals(error)),
                                              "text/plain; version=0.0.4; charset=utf-8");
                       }};
  table["/api/offenders"] = {"GET", [this, storeError](const httplib::Request& request, httplib::Response& response) {
                               FrameSelection selection;
                               if (!readSelection(request, response, settings_.now(), largestListing, selection)) return;
                               std::string error;
                               auto offenders = store_.offenders(selection.exchangeId, selection.from, selection.to, error);
                               if (!offenders) return storeError(response, error);
                               std::shared_ptr<const MemberDirectory> directory = members();
                               // ?asn= keeps the offenders the member export gives to that member.
                               if (request.has_param("asn")) {
                                 std::optional<int64_t> asn = integerText(request.get_param_value("asn"));
                                 if (!asn) return answer(response, 400, "asn is not a number");
                                 std::erase_if(*offenders, [&](const Offender& offender) {
                                   std::optional<MemberInfo> info =
                                       directory ? directory->byMAC(offender.exchangeId, offender.sourceMAC) : std::nullopt;
                                   return !info || info->asn != *asn;
                                 });
                               }
                               response.set_content(offendersJSON(*offenders, selection.from, selection.to, directory.get()),
                                                    "application/json");
                             }};
  table["/api/frames"] = {"GET", [this, storeError](const httplib::Request& request, httplib::Response& response) {
                            FrameSelection selection;
                            if (!readSelection(request, response, settings_.now(), largestListing, selection)) return;
                            std::string error;
                            auto frames = store_.frames(selection, error);
                            if (!frames) return storeError(response, error);
                            response.set_content(frameSummariesJSON(*frames, members().get()), "application/json");
                          }};
  table["/api/frame"] = {"GET", [this, storeError](const httplib::Request& request, httplib::Response& response) {
                           std::optional<int64_t> id =
                               request.has_param("id") ? integerText(request.get_param_value("id")) : std::nullopt;
                           if (!id) return answer(response, 400, "id is not a number");
                           std::string error;
                           std::optional<StoredFrame> frame = store_.frame(*id, error);
                           if (!frame && !error.empty()) return storeError(response, error);
                           if (!frame) return answer(response, 404, "no such frame");
                           response.set_content(frameJSON(*frame, members().get()), "application/json");
                         }};
  table["/api/pcap"] = {"GET", [this, storeError](const httplib::Request& request, httplib::Response& response) {
                          std::string error;
                          std::optional<std::vector<StoredFrame>> frames;
                          if (request.has_param("id")) {
                            // One frame, from its page.
                            std::optional<int64_t> id = integerText(request.get_param_value("id"));
                            if (!id) return answer(response, 400, "id is not a number");
                            std::optional<StoredFrame> frame = store_.frame(*id, error);
                            if (!frame && !error.empty()) return storeError(response, error);
                            if (!frame) return answer(response, 404, "no such frame");
                            frames.emplace(1, std::move(*frame));
                          } else {
                            FrameSelection selection;
                            if (!readSelection(request, response, settings_.now(), largestDownload, selection)) return;
                            frames = store_.frameContents(selection, error);
                            if (!frames) return storeError(response, error);
                          }
                          std::vector<uint8_t> pcap = framesPcap(*frames);
                          response.set_header("Content-Disposition", "attachment; filename=\"strayframes.pcap\"");
                          response.set_content(std::string(pcap.begin(), pcap.end()), "application/vnd.tcpdump.pcap");
                        }};

  const char* html = "text/html; charset=utf-8";
  table["/"] = {"GET", [this, storeError, html](const httplib::Request& request, httplib::Response& response) {
                  FrameSelection selection;
                  if (!readSelection(request, response, settings_.now(), largestListing, selection)) return;
                  std::string error;
                  auto offenders = store_.offenders(selection.exchangeId, selection.from, selection.to, error);
                  if (!offenders) return storeError(response, error);
                  response.set_content(
                      overviewPage(*offenders, {selection.from, selection.to, selection.exchangeId}, members().get()),
                      html);
                }};
  table["/member"] = {"GET", [this, storeError, html](const httplib::Request& request, httplib::Response& response) {
                        FrameSelection selection;
                        if (!readSelection(request, response, settings_.now(), largestListing, selection)) return;
                        std::optional<int64_t> asn =
                            request.has_param("asn") ? integerText(request.get_param_value("asn")) : std::nullopt;
                        if (!asn) return answer(response, 400, "asn is not a number");
                        std::string error;
                        auto offenders = store_.offenders(selection.exchangeId, selection.from, selection.to, error);
                        if (!offenders) return storeError(response, error);
                        response.set_content(memberPage(*asn, *offenders,
                                                        {selection.from, selection.to, selection.exchangeId},
                                                        members().get()),
                                             html);
                      }};
  table["/mac"] = {"GET", [this, storeError, html](const httplib::Request& request, httplib::Response& response) {
                     FrameSelection selection;
                     if (!readSelection(request, response, settings_.now(), largestListing, selection)) return;
                     if (!selection.sourceMAC) return answer(response, 400, "mac is missing");
                     std::string error;
                     auto frames = store_.frames(selection, error);
                     if (!frames) return storeError(response, error);
                     response.set_content(macPage(*selection.sourceMAC, *frames,
                                                  {selection.from, selection.to, selection.exchangeId},
                                                  members().get()),
                                          html);
                   }};
  table["/frame"] = {"GET", [this, storeError, html](const httplib::Request& request, httplib::Response& response) {
                       std::optional<int64_t> id =
                           request.has_param("id") ? integerText(request.get_param_value("id")) : std::nullopt;
                       if (!id) return answer(response, 400, "id is not a number");
                       std::string error;
                       std::optional<StoredFrame> frame = store_.frame(*id, error);
                       if (!frame && !error.empty()) return storeError(response, error);
                       if (!frame) {
                         response.status = 404;
                         return response.set_content(messagePage("No such frame", "There is no frame with this number."),
                                                     html);
                       }
                       response.set_content(framePage(*frame, members().get()), html);
                     }};
  table["/view.js"] = {"GET", [](const httplib::Request&, httplib::Response& response) {
                         response.set_content(std::string(viewScript()), "text/javascript; charset=utf-8");
                       }};
  table["/view.css"] = {"GET", [](const httplib::Request&, httplib::Response& response) {
                          response.set_content(std::string(viewStyle()), "text/css; charset=utf-8");
                        }};

  auto dispatch = [table = std::move(table)](const httplib::Request& request, httplib::Response& response) {
    auto found = table.find(request.path);
    if (found == table.end()) return answer(response, 404, "not found");
    const bool head = request.method == "HEAD" && found->second.method == "GET";
    if (request.method != found->second.method && !head) {
      response.set_header("Allow", found->second.method == "GET" ? "GET, HEAD" : found->second.method);
      return answer(response, 405, "method not allowed");
    }
    found->second.handle(request, response);
  };
  http.Get(".*", dispatch);
  http.Post(".*", dispatch);
  http.Put(".*", dispatch);
  http.Patch(".*", dispatch);
  http.Delete(".*", dispatch);
  http.Options(".*", dispatch);
}

}  // namespace ixsentry::receiver

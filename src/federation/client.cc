// The peer client: every request this server makes to a linked server. It checks a direct
// address before using it, signs the request, checks that the answer is signed by the
// link's pinned key, turns a signed refusal into this server's own record, and remembers
// how each link was last reached.
#include <algorithm>

#include "base/url.h"
#include "federation/peer.h"
#include "federation/puncher.h"
#include "federation/remote.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

constexpr size_t kMaxAnswer = 16 << 20;
constexpr size_t kMaxStreamRefusal = 64 << 10;
constexpr Duration kLookupLimit = std::chrono::seconds(5);
constexpr Duration kNoticeLimit = std::chrono::seconds(15);
// The base address of a held connection's requests: never looked up, the connection is the
// route.
constexpr std::string_view kHeldBase = "http://linked-server";
constexpr std::string_view kPunchedBase = "http://punched-server";

// At most n bytes of an answer; an error when it holds more.
Result<std::string> ReadCapped(outbound::Body& body, size_t n) {
  std::string out;
  char buf[16 << 10];
  while (true) {
    Result<size_t> got = body.Read(buf);
    if (!got) return Fail(got.error());
    if (*got == 0) return out;
    out.append(buf, *got);
    if (out.size() > n) return Fail(Error::New("federation: answer too large"));
  }
}

// A missing key, another type or a value that is no object all give "", so PeerErrorOf can read a
// refusal whose body is not JSON at all.
std::string Text(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

// Every address the name resolves to must pass, not just one, because nothing here decides which
// of them the later request will connect to.
Status Service::CheckAddress(const Context& ctx, const std::string& base) const {
  Result<Url> u = ParseURL(base);
  if (!u || !u->has_authority || u->host.empty()) return Fail(kErrPeerUnreachable);
  Result<std::vector<net::Addr>> found = AddressesOf(ctx, u->Hostname(), kLookupLimit);
  if (!found) return Fail(kErrPeerUnreachable);
  const std::vector<net::Addr>& addrs = *found;
  for (const net::Addr& a : addrs)
    if (ForbiddenIP(a, o_.allow_loopback)) return Fail(kErrForbiddenAddress);
  if (u->scheme == "https" || o_.allow_plain_http) return Ok();
  // Plain HTTP stays inside the local networks: a public address would carry the
  // household's requests and answers in the clear.
  for (const net::Addr& a : addrs)
    if (!IsLocalIP(a, o_.local_networks)) return Fail(kErrInsecureAddress);
  return Ok();
}

// Only direct addresses are reported to rp_, and before the lock is taken, so routes_mu_ is not
// held during that call. An earlier failed_at stays in the record next to the new success.
void Service::RouteWorked(const id::ID& link, std::string_view via, std::string_view address) {
  if (via == "direct") rp_->Worked(link, address);
  std::lock_guard lock(routes_mu_);
  LinkRoute& r = routes_[link];
  r.via = std::string(via);
  r.address = via == "direct" ? std::string(address) : std::string();
  r.at = TruncateToMillis(o_.now());
}

void Service::RouteFailed(const id::ID& link) {
  std::lock_guard lock(routes_mu_);
  // Touches failed_at alone: via keeps naming the last route that worked, which Send reads to
  // place the punched connection.
  routes_[link].failed_at = TruncateToMillis(o_.now());
}

LinkRoute Service::Route(const id::ID& link) const {
  LinkRoute out;
  {
    std::lock_guard lock(routes_mu_);
    auto it = routes_.find(link);
    if (it != routes_.end()) out = it->second;
  }
  auto [spare, total] = TunnelCounts(link);
  out.back = spare > 0 || total > 0;
  return out;
}

// Send calls this only for a refusal whose signature checked out, because a code read here can
// mark the link as revoked in the store. A code PeerError knows gives this server's own error; the
// rest becomes not found on a 404, or a wrapped kErrPeerRefused.
Error Service::PeerErrorOf(const Context& ctx, int status, std::string_view body, const Link& link) {
  nlohmann::json problem = nlohmann::json::parse(body, nullptr, false);
  std::string code = Text(problem, "code"), detail = Text(problem, "detail");
  if (const Error* mine = PeerError(code)) {
    // The other server no longer knows a link it made long enough ago: it was undone there.
    if (Is(*mine, kErrPeerUnknown) && !link.peer_link_id.IsZero() && link.state == kStateActive &&
        o_.now() - link.created_at > std::chrono::seconds(60)) {
      // The caller's Link is const and keeps its old state; the change goes to the store alone.
      // WithoutCancel lets the write finish even if the request that met the refusal has ended. A
      // link made 30 seconds ago is left active and only the error is returned.
      Link revoked = link;
      revoked.state = std::string(kStateRevokedByPeer);
      if (store_->UpdateLink(WithoutCancel(ctx), revoked, NowMs())) {
        log_.Info(ctx, "federation: the other server no longer knows this link",
                  logging::String("peer", federation::Fingerprint(link.peer_key)));
      }
    }
    return *mine;
  }
  if (status == 404) return kErrNotFound;
  std::string short_code = Clip(code, 40);
  log_.Warn(ctx, "federation: the other server refused", logging::String("peer", federation::Fingerprint(link.peer_key)),
            logging::Int("status", status), logging::String("code", short_code),
            logging::String("detail", Clip(detail, 200)));
  return Errorf("%w (%d %s)", kErrPeerRefused, status, short_code.empty() ? "error" : short_code);
}

// Goes through the routes and leaves at the first settled outcome: a good answer or a signed
// refusal. An address that fails its check, a broken transport or an unsigned answer leads to the
// next route, while report holds the error to return when none is left.
Result<Service::Exchange> Service::Send(const Context& ctx, const SendRequest& sr) {
  const Link& link = sr.link;
  const std::string link_text =
      sr.link_text.empty() ? id::Encode(kLinkPrefix, link.peer_link_id) : std::string(sr.link_text);
  Error report = kErrPeerUnreachable;
  // The routes in order: connections the linked server holds open here, then its
  // addresses, the one that last answered first.
  // The routes in order: connections the linked server holds open here, the connection
  // punched to its key when that was the last route that worked, its addresses (the one
  // that last answered first), and the punched connection after them otherwise.
  enum class Via { kDirect, kReverse, kPunched };
  struct Way {
    std::string base;
    const outbound::Client* client;
    Via via;
  };
  std::vector<Way> routes;
  // tunnel and punched are held to the end of the function because each Way keeps only a bare
  // Client pointer into them.
  std::shared_ptr<TunnelIn> tunnel = tunnels_.Get(link.id);
  if (tunnel) routes.push_back({std::string(kHeldBase), &tunnel->Client(), Via::kReverse});
  std::shared_ptr<PeerConn> punched = punch_->Peer(link.peer_key);
  const bool punched_first = punched && Service::Route(link.id).via == "punched";
  if (punched_first) routes.push_back({std::string(kPunchedBase), &punched->Client(), Via::kPunched});
  for (const std::string& base : rp_->Order(link)) routes.push_back({base, &http_, Via::kDirect});
  if (punched && !punched_first) routes.push_back({std::string(kPunchedBase), &punched->Client(), Via::kPunched});
  for (const auto& route : routes) {
    const bool direct = route.via == Via::kDirect;
    if (direct) {
      // Repeated on each call, as a name may resolve differently from one to the next. A refused
      // address is passed over without RouteFailed: no connection was tried.
      if (Status st = CheckAddress(ctx, route.base); !st) {
        report = st.error();
        continue;
      }
    }
    outbound::Request req;
    req.method = std::string(sr.method);
    req.url = route.base + std::string(sr.path);
    // Answers must arrive as they were signed.
    req.header.Set("Accept-Encoding", "identity");
    for (const auto& [k, v] : sr.extra.Entries()) req.header.Set(k, v);
    if (sr.mode == Mode::kJSON) req.header.Set("Accept", "application/json");
    if (!sr.body.empty()) {
      req.body = std::string(sr.body);
      req.header.Set("Content-Type", "application/json");
    }
    // Signed anew for each route, with the current time and over the path without its base. sig is
    // kept because the answer's signature is checked against it, which ties the answer to this
    // request.
    std::string sig = TRY(Sign(req.header, o_.key, sr.method, sr.path, link_text, sr.body, o_.now()));
    Result<outbound::StreamResponse> resp = route.client->Do(ctx, std::move(req));
    const std::string_view via = direct ? "direct" : route.via == Via::kReverse ? "reverse" : "punched";
    if (!resp) {
      // Held connections come first in the order, so a broken one left in place would be tried
      // again by the next call.
      if (route.via == Via::kReverse) tunnels_.Drop(link.id);
      RouteFailed(link.id);
      if (ctx.Done()) return Fail(ctx.Err());
      // In kRead and kStream an earlier reason survives: an address refused as insecure, then one
      // that does not answer, still reports the insecure address. kJSON reports unreachable.
      if (sr.mode == Mode::kJSON) report = kErrPeerUnreachable;
      continue;
    }
    const int status = resp->status;
    // The caller reads and closes the body. 416 is passed on as a status, so the caller sees an
    // unsatisfiable range rather than an error.
    if (sr.mode == Mode::kStream && (status < 300 || status == 416)) {
      RouteWorked(link.id, via, route.base);
      return Exchange{.status = status, .stream = std::move(*resp)};
    }
    Result<std::string> data = sr.mode == Mode::kStream ? Result<std::string>(ReadAtMost(*resp->body, kMaxStreamRefusal))
                                                        : ReadCapped(*resp->body, kMaxAnswer);
    resp->body->Close();
    if (!data) {
      if (sr.mode == Mode::kJSON) report = kErrPeerUnreachable;
      continue;
    }
    // A 304 carries no body: its signature covers the empty body.
    const std::string_view signed_body = status == 304 ? std::string_view() : std::string_view(*data);
    // Computed for refusals as well, which are judged by it further down. sr.check, when set,
    // replaces the check against the link's pinned key.
    const bool signed_ok = sr.check ? sr.check(resp->header, sig, signed_body)
                                    : VerifyAnswer(resp->header, link.peer_key, sig, signed_body).has_value();
    if (status < 300 || (sr.mode == Mode::kRead && status == 304)) {
      if (!signed_ok) {
        log_.Warn(ctx, "federation: answer not signed by the linked server",
                  logging::String("peer", federation::Fingerprint(link.peer_key)),
                  logging::String("address", route.base));
        report = kErrPeerRefused;
        continue;
      }
      // Noted only after the signature holds, so a stranger answering at an old address is not
      // recorded as the route that worked.
      RouteWorked(link.id, via, route.base);
      if (status != 304 && sr.out != nullptr && !data->empty()) {
        *sr.out = ParseAnswer(*data);
        if (sr.out->is_discarded()) return Fail(kErrPeerRefused);
      }
      return Exchange{.status = status, .body = std::move(*data), .header = std::move(resp->header)};
    }
    // A signed refusal is the linked server's own decision and final; an unsigned one may come
    // from anything at that address, so the next route gets its turn.
    if (signed_ok) return Fail(PeerErrorOf(ctx, status, *data, link));
    report = kErrPeerUnreachable;
  }
  return Fail(report);
}

Result<std::string> Service::Call(const Context& ctx, std::string_view method, std::string_view path, const Link& link,
                                  std::string_view body, nlohmann::json* out) {
  Exchange e = TRY(Send(ctx, {.method = method, .path = path, .link = link, .body = body, .out = out}));
  return std::move(e.body);
}

Result<std::string> Service::Read(const Context& ctx, const Link& link, std::string_view path, std::string_view tag,
                                  nlohmann::json* out) {
  SendRequest sr{.method = "GET", .path = path, .link = link, .out = out, .mode = Mode::kRead};
  if (!tag.empty()) sr.extra.Set("If-None-Match", tag);
  Exchange e = TRY(Send(ctx, sr));
  if (e.status == 304) return std::string();  // nothing changed
  std::string etag = e.header.Get("ETag");
  // Empty already means unchanged, so an answer without an ETag gives "-" and is still seen as
  // new.
  return etag.empty() ? std::string("-") : etag;
}

Result<outbound::StreamResponse> Service::Stream(const Context& ctx, std::string_view method, std::string_view path,
                                                 const http::Header& extra, const Link& link) {
  Exchange e = TRY(Send(ctx, {.method = method, .path = path, .link = link, .extra = extra, .mode = Mode::kStream}));
  return std::move(e.stream);
}

void Service::Go(std::string name, std::function<void(const Context&)> f) {
  if (o_.go) return o_.go(std::move(name), std::move(f));
  // Without o_.go the work runs right here, on the caller's thread and under a fresh context, so
  // the caller waits for it.
  f(Context());
}

void Service::Notify(const Link& link, std::string_view method, std::string_view route, std::string_view body,
                     std::string_view failure, std::function<void()> after) {
  Go("federation notice", [self = shared_from_this(), link, method = std::string(method),
                           path = std::string(kPeerPrefix) + std::string(route), body = std::string(body),
                           failure = std::string(failure), after = std::move(after)](const Context& ctx) {
    auto [c, cancel] = WithTimeout(ctx, kNoticeLimit);
    Result<std::string> r = self->Call(c, method, path, link, body);
    cancel();
    if (!r) {
      self->log_.Info(ctx, failure, logging::String("peer", federation::Fingerprint(link.peer_key)),
                      logging::Err(r.error()));
    }
    // Runs after a failed notice too, so NotifyUndone's cleanup does not depend on the other
    // server answering.
    if (after) after();
  });
}

void Service::NotifyChanged(const Link& link) {
  Notify(link, "POST", "changed", "{}", "federation: the other server was not told of the new shares");
}

void Service::NotifyUndone(const Link& link) {
  Notify(link, "DELETE", "link", "", "federation: the other server was not told the link is undone",
         [this, id = link.id, key = link.peer_key] {
           DropTunnels(id);
           DropPunched(key);
         });
}

}  // namespace quillmere::federation

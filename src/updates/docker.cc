// The Docker Engine client: one request routine under the negotiated version, error answers
// turned into DockerError, and the pull's progress stream read line by line.
#include "updates/docker.h"

#include <charconv>

#include "base/format.h"
#include "base/jsoncursor.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::updates {

namespace {

using json = nlohmann::json;

// Drives a Docker daemon with HTTP requests sent over a unix socket and turns its JSON answers
// into plain structs. Most calls build a path and query and hand them to Do, which asks Address
// for the URL; Address in turn asks Version, so the first call of any kind also triggers the
// version request. Pull takes its URL from Address too but reads the answer itself, because its
// outcome arrives inside the body. The remembered version, guarded by mu_, is the one piece of
// state that the calls change. Parsing is lenient: absent or mistyped members leave defaults,
// while an answer of the wrong overall shape is an error.
constexpr std::string_view kRoot = "http://docker";
constexpr int64_t kSmallBody = 64 << 10;
constexpr int64_t kResultBody = 8 << 20;
constexpr int64_t kDiscardBody = 1 << 20;
// Bounds one line of the pull stream, not the stream as a whole, which may run far longer.
constexpr size_t kMaxPullLine = 1 << 20;

// The daemon's answers nest a few levels; one nested deeper is refused before it is built,
// since what reads, copies and writes it again recurses per level.
constexpr int kMaxNesting = 512;

// A JSON answer, or a discarded value when it is not one (or nests too deep).
json Decode(std::string_view text) {
  // Both failures end in a discarded value, for which is_object() and is_array() are false, so
  // callers need just their shape test. The false passed to parse makes it return such a value
  // instead of throwing.
  if (!OneValueProblem(text, "not JSON", kMaxNesting).empty()) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

// Reads at most max bytes of a body (the rest left unread) and closes it.
quillmere::Result<std::string> ReadAtMost(outbound::Body& body, int64_t max) {
  std::string out;
  char buf[16 * 1024];
  // Reaching max is not an error: the caller gets the first max bytes as a success. A JSON object
  // cut off this way then fails in Decode.
  while (static_cast<int64_t>(out.size()) < max) {
    // Shrinks the last read so the total never passes max: with max 65536 and 60000 bytes already
    // held, it asks for 5536 rather than 16384.
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(max - static_cast<int64_t>(out.size())));
    quillmere::Result<size_t> n = body.Read(std::span<char>(buf, want));
    if (!n) {
      body.Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  body.Close();
  return out;
}

// With json_message, a 404 carrying {"message":"no such container"} becomes "docker: HTTP 404: no
// such container". A body without a usable "message" is quoted whole, trimmed, so the caller still
// sees what the daemon said.
Error AnswerError(int status, std::string_view body, bool json_message) {
  std::string message;
  if (json_message) {
    json j = Decode(body);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) message = j["message"].get<std::string>();
  }
  if (message.empty()) message = std::string(strings::TrimSpace(body));
  return Error::Make(DockerError(status, std::move(message)));
}

// "major.minor" of decimal numbers.
std::optional<std::pair<int64_t, int64_t>> ParseAPIVersion(std::string_view v) {
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int64_t> {
    if (s.empty()) return std::nullopt;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Requires the number to use up its whole text, and refuses overflow. "1.41.2" is split at the
    // first dot, the minor part "41.2" stops at its dot, and the version is rejected rather than
    // read as 1.41.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
  };
  auto major = number(v.substr(0, dot));
  auto minor = number(v.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// A missing key gives "", whereas a key holding null gives the text "null". The text is written
// anew from the parsed value, so spacing and key order may differ from the daemon's.
std::string Raw(const json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  return it->dump();
}

std::string Text(const json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string DockerError::Message() const { return Sprintf("docker: HTTP %d: %s", status_, message_); }

std::map<std::string, std::string> Container::Labels() const {
  std::map<std::string, std::string> out;
  // Parses the raw text on each call, so callers that look up several labels should keep the map.
  // An empty config ends up as no labels.
  json j = Decode(config);
  if (!j.is_object()) return out;
  auto it = j.find("Labels");
  if (it == j.end() || !it->is_object()) return out;
  for (auto l = it->begin(); l != it->end(); ++l) {
    if (l.value().is_string()) out[l.key()] = l.value().get<std::string>();
  }
  return out;
}

quillmere::Result<Container> ParseContainer(std::string_view body) {
  json j = Decode(body);
  // This is the sole failure here. An object without "Id" still yields a Container, with an empty
  // id.
  if (!j.is_object()) return Fail(Error::New("docker: the container answer is not a JSON object"));
  Container c;
  c.id = Text(j, "Id");
  c.name = Text(j, "Name");
  c.image = Text(j, "Image");
  c.config = Raw(j, "Config");
  c.host_config = Raw(j, "HostConfig");
  if (auto ns = j.find("NetworkSettings"); ns != j.end() && ns->is_object()) {
    if (auto nets = ns->find("Networks"); nets != ns->end() && nets->is_object()) {
      for (auto n = nets->begin(); n != nets->end(); ++n) c.networks[n.key()] = n.value().dump();
    }
  }
  if (auto st = j.find("State"); st != j.end() && st->is_object()) {
    // The type is tested before get, which would throw on a mismatch. A missing or odd state
    // therefore reads as not running and not restarting.
    if (auto r = st->find("Running"); r != st->end() && r->is_boolean()) c.running = r->get<bool>();
    if (auto r = st->find("Restarting"); r != st->end() && r->is_boolean()) c.restarting = r->get<bool>();
  }
  if (auto rc = j.find("RestartCount"); rc != j.end() && rc->is_number_integer()) c.restart_count = rc->get<int64_t>();
  return c;
}

quillmere::Result<DockerImage> ParseImage(std::string_view body) {
  json j = Decode(body);
  if (!j.is_object()) return Fail(Error::New("docker: the image answer is not a JSON object"));
  DockerImage im;
  im.id = Text(j, "Id");
  // A null or missing list leaves repo_digests empty instead of failing the image.
  if (auto d = j.find("RepoDigests"); d != j.end() && d->is_array()) {
    for (const json& x : *d) {
      if (x.is_string()) im.repo_digests.push_back(x.get<std::string>());
    }
  }
  im.config = Raw(j, "Config");
  return im;
}

bool APIVersionLess(std::string_view a, std::string_view b) {
  auto x = ParseAPIVersion(a);
  auto y = ParseAPIVersion(b);
  if (!x || !y) return false;
  // Pairs compare as numbers, major first: 1.9 is below 1.41 because 9 < 41, where comparing the
  // strings would say the opposite.
  return *x < *y;
}

std::string ChooseVersion(std::string_view min, std::string_view max) {
  // Moves off 1.41 just when the daemon's oldest version is higher: min 1.44 with max 1.47 gives
  // 1.44, min 1.24 gives 1.41. A min above max is ignored, and an empty or malformed min compares
  // as not higher, so both keep 1.41.
  if (APIVersionLess(kDockerVersion, min) && (max.empty() || !APIVersionLess(max, min))) return std::string(min);
  return std::string(kDockerVersion);
}

// The one allowed host, "docker", has to match the host in kRoot. It is just a name for the URL,
// since connections go to the socket.
DockerAPI::DockerAPI(std::string socket_path)
    : hc_(outbound::New(outbound::Options{
          .hosts = {"docker"},
          .stream = true,
          .allow_http = true,
          // The answer to a stop comes once the container stopped: only the caller bounds it.
          .header_timeout = std::chrono::hours(24 * 365),
          .no_redirects = true,
          .unix_socket = std::move(socket_path),
      })) {}

quillmere::Result<std::string> DockerAPI::Version(const Context& ctx) {
  // Held across the request, so callers arriving together wait for one answer instead of each
  // asking.
  std::lock_guard lock(mu_);
  if (!ver_.empty()) return ver_;
  outbound::Request req{.method = "GET", .url = std::string(kRoot) + "/version"};
  // Goes straight to hc_ on an unversioned path. Using Do would come back here through Address and
  // lock mu_ a second time. A failed request returns before ver_ is set, so the next call asks
  // again.
  outbound::StreamResponse r = TRY(hc_.Do(ctx, std::move(req)));
  quillmere::Result<std::string> body = ReadAtMost(*r.body, kSmallBody);
  // Stands when the status is not 200, the body breaks off or it is no JSON object. That fallback
  // is stored like a negotiated version and not asked for again.
  std::string v(kDockerVersion);
  if (r.status == 200 && body) {
    json j = Decode(*body);
    if (j.is_object()) v = ChooseVersion(Text(j, "MinAPIVersion"), Text(j, "ApiVersion"));
  }
  ver_ = v;
  return ver_;
}

quillmere::Result<std::string> DockerAPI::Address(const Context& ctx, const std::string& path,
                                                  const outbound::FormValues& query) {
  std::string v = TRY(Version(ctx));
  std::string url = std::string(kRoot) + "/v" + v + path;
  if (!query.empty()) url += "?" + outbound::EncodeForm(query);
  return url;
}

quillmere::Result<std::string> DockerAPI::Do(const Context& ctx, std::string_view method, const std::string& path,
                                             const outbound::FormValues& query, const json* body, bool want_body) {
  std::string url = TRY(Address(ctx, path, query));
  outbound::Request req{.method = std::string(method), .url = url};
  if (body) {
    req.body = body->dump();
    req.header.Set("Content-Type", "application/json");
  }
  outbound::StreamResponse r = TRY(hc_.Do(ctx, std::move(req)));
  // 304 is the Engine's answer to starting a running container or stopping a stopped one, so Start
  // and Stop succeed when there is nothing to do.
  if (r.status < 300 || r.status == 304) {
    // The status has already settled the outcome, so an error while reading the unwanted body is
    // ignored.
    if (!want_body) {
      (void)ReadAtMost(*r.body, kDiscardBody);
      return std::string();
    }
    return ReadAtMost(*r.body, kResultBody);
  }
  // If the error body cannot be read, the status is still reported, with an empty message.
  std::string text = ReadAtMost(*r.body, kSmallBody).value_or("");
  return Fail(AnswerError(r.status, text, true));
}

quillmere::Status DockerAPI::Ping(const Context& ctx) {
  // The five seconds also cover the version request when this is the first call.
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  quillmere::Result<std::string> r = Do(c, "GET", "/_ping", {}, nullptr, false);
  cancel();
  if (!r) return Fail(r.error());
  return Ok();
}

quillmere::Result<Container> DockerAPI::Inspect(const Context& ctx, std::string_view container) {
  std::string body = TRY(Do(ctx, "GET", "/containers/" + PathEscape(container) + "/json", {}, nullptr, true));
  return ParseContainer(body);
}

quillmere::Result<std::vector<std::string>> DockerAPI::Find(const Context& ctx, std::string_view project,
                                                            std::string_view service) {
  // The Engine takes filters as JSON text in the query, and a container must carry both labels to
  // match.
  json filters = {{"label", json::array({"com.docker.compose.project=" + std::string(project),
                                         "com.docker.compose.service=" + std::string(service)})}};
  std::string body = TRY(Do(ctx, "GET", "/containers/json", {{"all", "1"}, {"filters", filters.dump()}}, nullptr, true));
  json j = Decode(body);
  if (!j.is_array()) return Fail(Error::New("docker: the container list is not a JSON array"));
  std::vector<std::string> ids;
  for (const json& c : j) {
    if (c.is_object()) ids.push_back(Text(c, "Id"));
  }
  return ids;
}

quillmere::Status DockerAPI::Pull(const Context& ctx, std::string_view image, std::string_view tag) {
  std::string url = TRY(Address(ctx, "/images/create", {{"fromImage", std::string(image)}, {"tag", std::string(tag)}}));
  outbound::StreamResponse r = TRY(hc_.Do(ctx, outbound::Request{.method = "POST", .url = url}));
  // A 200 means merely that the pull began; a later failure shows up as a line in the stream.
  if (r.status != 200) {
    std::string text = ReadAtMost(*r.body, kSmallBody).value_or("");
    return Fail(AnswerError(r.status, text, false));
  }
  // The progress stream: one JSON object a line, an "error" member ends the pull.
  std::string line;
  char buf[16 * 1024];
  auto look = [&]() -> quillmere::Status {
    // Blank lines and lines that are not JSON pass as progress. The line is cleared before the
    // verdict, so the buffer is ready for the next one.
    json j = Decode(line);
    line.clear();
    if (j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty())
      return Fail(Errorf("docker: pull: %s", j["error"].get<std::string>()));
    return Ok();
  };
  for (;;) {
    quillmere::Result<size_t> n = r.body->Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      r.body->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    // Reads do not follow line boundaries: one may end in the middle of an object and the next
    // complete it, so line keeps its content between reads.
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] == '\n') {
        if (quillmere::Status s = look(); !s) {
          r.body->Close();
          return s;
        }
        continue;
      }
      line += buf[i];
      if (line.size() > kMaxPullLine) {
        r.body->Close();
        return Fail(Error::New("docker: pull: a progress line is too long"));
      }
    }
  }
  r.body->Close();
  // The stream may end without a newline, and an error in that last piece must still fail the
  // pull.
  if (!strings::TrimSpace(line).empty()) return look();
  return Ok();
}

quillmere::Result<DockerImage> DockerAPI::Image(const Context& ctx, std::string_view reference) {
  std::string body = TRY(Do(ctx, "GET", "/images/" + std::string(reference) + "/json", {}, nullptr, true));
  return ParseImage(body);
}

quillmere::Status DockerAPI::Tag(const Context& ctx, std::string_view image, std::string_view repository,
                                 std::string_view tag) {
  TRY(Do(ctx, "POST", "/images/" + PathEscape(image) + "/tag",
         {{"repo", std::string(repository)}, {"tag", std::string(tag)}}, nullptr, false));
  return Ok();
}

quillmere::Result<std::string> DockerAPI::Create(const Context& ctx, std::string_view name, const json& config) {
  std::string body = TRY(Do(ctx, "POST", "/containers/create", {{"name", std::string(name)}}, &config, true));
  json j = Decode(body);
  // A success status is not enough: without an id the caller could not address the new container.
  if (!j.is_object() || Text(j, "Id").empty()) return Fail(Error::New("docker: the created container has no id"));
  return Text(j, "Id");
}

quillmere::Status DockerAPI::Connect(const Context& ctx, std::string_view network, std::string_view container,
                                     const json& endpoint) {
  json body = {{"Container", container}, {"EndpointConfig", endpoint}};
  TRY(Do(ctx, "POST", "/networks/" + PathEscape(network) + "/connect", {}, &body, false));
  return Ok();
}

quillmere::Status DockerAPI::Start(const Context& ctx, std::string_view container) {
  TRY(Do(ctx, "POST", "/containers/" + PathEscape(container) + "/start", {}, nullptr, false));
  return Ok();
}

quillmere::Status DockerAPI::Stop(const Context& ctx, std::string_view container, Duration grace) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
  // A grace of 10.5 s sends t=10 and gives up after 40.5 s. Without this bound a hanging stop
  // would be limited by the caller's context alone, as the client's header timeout is a year.
  auto [c, cancel] = WithTimeout(ctx, grace + std::chrono::seconds(30));
  quillmere::Result<std::string> r =
      Do(c, "POST", "/containers/" + PathEscape(container) + "/stop", {{"t", std::to_string(secs)}}, nullptr, false);
  cancel();
  if (!r) return Fail(r.error());
  return Ok();
}

quillmere::Status DockerAPI::Rename(const Context& ctx, std::string_view container, std::string_view name) {
  TRY(Do(ctx, "POST", "/containers/" + PathEscape(container) + "/rename", {{"name", std::string(name)}}, nullptr,
         false));
  return Ok();
}

quillmere::Status DockerAPI::Remove(const Context& ctx, std::string_view container) {
  quillmere::Result<std::string> r =
      Do(ctx, "DELETE", "/containers/" + PathEscape(container), {{"force", "1"}}, nullptr, false);
  if (r) return Ok();
  // Only an answer from the daemon carries a DockerError, so a connection failure is still
  // reported. Accepting 404 lets a removal be repeated.
  if (const DockerError* d = As<DockerError>(r.error()); d && d->Status() == 404) return Ok();
  return Fail(r.error());
}

}  // namespace quillmere::updates

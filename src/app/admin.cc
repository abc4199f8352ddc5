/*
 * Serves the admin endpoints, metrics and debug pages, on a listener of their own, and holds small
 * helpers for the machine's name, the server's name, discovery records and memory protection.
 * AdminHandler builds the routes; the thread and heap pages are made afresh for each request from
 * /proc and the allocator, with no state kept between them. RunAdmin serves that handler on a
 * second thread while its caller waits for the context to end, then shuts the server down before
 * joining the thread. Names flow from the raw hostname through MachineNameOf into ServerName and
 * MakeDiscoveryRecords, where an empty machine name means none is usable.
 */
#include <dirent.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/internal.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "platform/outbound/outbound.h"
#include "platform/telemetry/setup.h"
#include "transport/httpserver/server.h"

namespace quillmere::app {

namespace {

// Reads to the end of the stream without asking for a size, since /proc files report zero. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(http::ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The debug pages this program can offer in place of a language runtime's profiles: its
// threads and its memory figures, read from /proc and the C library's allocator.
constexpr std::string_view kDebugIndex =
    "/debug/pprof/\n"
    "\n"
    "threads  every thread of the process: id, state, processor time, name\n"
    "heap     memory figures: resident and virtual sizes, the allocator's arenas\n"
    "cmdline  the command line of the process\n"
    "profile  processor profile: not built in; use `perf record -g -p <pid>` on the host\n"
    "symbol   symbol lookup: not built in; use `perf report` or addr2line on the host\n"
    "trace    execution trace: not built in; export traces with QUILLMERE_OTLP_ENDPOINT\n";

std::string ThreadsPage() {
  struct Row {
    long tid;
    std::string state, name;
    double cpu;
  };
  std::vector<Row> rows;
  // Processor times in /proc are in clock ticks: at 100 ticks a second, 250 user and 50 system
  // ticks print as 3.000. sysconf can return -1, hence the check before dividing.
  long ticks = sysconf(_SC_CLK_TCK);
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::string stat = ReadFile(dir + "/stat");
      // The name in parentheses may itself hold spaces and parentheses, so the split starts after
      // the last one: "12 (a) b) S 1" leaves "S 1".
      size_t close = stat.rfind(')');
      // A thread can end between the listing and this read; its stat then comes back empty and the
      // row is left out.
      if (close == std::string::npos) continue;
      std::istringstream f(stat.substr(close + 2));
      std::vector<std::string> fields;
      for (std::string w; f >> w;) fields.push_back(w);
      Row r{std::atol(e->d_name), fields.empty() ? "?" : fields[0],
            std::string(strings::TrimSpace(ReadFile(dir + "/comm"))), 0};
      // Fields 14 and 15 (user and system time) are the 12th and 13th after the state.
      if (fields.size() > 12 && ticks > 0) r.cpu = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
      rows.push_back(std::move(r));
    }
    closedir(d);
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.tid < b.tid; });
  std::string out = Sprintf("threads: %d\n\n%-8s %-5s %-11s %s\n", rows.size(), "tid", "state", "cpu_seconds", "name");
  for (const Row& r : rows) out += Sprintf("%-8d %-5s %-11.3f %s\n", r.tid, r.state, r.cpu, r.name);
  return out;
}

std::string HeapPage() {
  std::string out = "process (/proc/self/status)\n";
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    for (std::string_view key : {"VmPeak:", "VmSize:", "VmHWM:", "VmRSS:", "RssAnon:", "RssFile:", "VmData:",
                                 "VmStk:", "VmSwap:", "Threads:"}) {
      if (line.starts_with(key)) out += "  " + line + "\n";
    }
  }
  // mallinfo2 has size_t fields; the int fields of the older mallinfo wrap on large heaps.
  struct mallinfo2 mi = mallinfo2();
  out += "\nallocator (mallinfo2, bytes)\n";
  out += Sprintf("  %-28s %d\n", "arena (main heap obtained)", mi.arena);
  out += Sprintf("  %-28s %d\n", "mapped chunks", mi.hblkhd);
  out += Sprintf("  %-28s %d\n", "in use", mi.uordblks);
  out += Sprintf("  %-28s %d\n", "free for reuse", mi.fordblks);
  out += Sprintf("  %-28s %d\n", "releasable at top", mi.keepcost);
  out += Sprintf("  %-28s %d\n", "free chunks", mi.ordblks);
  return out;
}

}  // namespace

http::Handler AdminHandler(std::shared_ptr<telemetry::Telemetry> tel) {
  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("GET /metrics", [tel](http::ResponseWriter& w, http::Request&) { tel->ServeMetrics(w); });
  mux->Handle("GET /debug/pprof/", [](http::ResponseWriter& w, http::Request& r) {
    // Relies on the route's prefix: substr throws on a shorter path. "/debug/pprof/heap" gives
    // "heap", and the bare prefix gives the index.
    std::string name = r.url.path.substr(std::string_view("/debug/pprof/").size());
    if (name.empty()) return WriteText(w, 200, kDebugIndex);
    if (name == "threads") return WriteText(w, 200, ThreadsPage());
    if (name == "heap") return WriteText(w, 200, HeapPage());
    WriteText(w, 404, "unknown profile\n");
  });
  mux->Handle("GET /debug/pprof/cmdline", [](http::ResponseWriter& w, http::Request&) {
    // The arguments separated by NUL bytes, as the profiling tools read them.
    std::string cmdline = ReadFile("/proc/self/cmdline");
    // The kernel ends the last argument with a NUL too; without this cut, a split at NULs would
    // yield an extra empty argument.
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    WriteText(w, 200, cmdline);
  });
  for (const char* name : {"profile", "symbol", "trace"}) {
    mux->Handle(std::string("GET /debug/pprof/") + name, [](http::ResponseWriter& w, http::Request&) {
      WriteText(w, 501, "not available in this program; see /debug/pprof/ for what is\n");
    });
  }
  // The returned handler shares ownership of the mux, which keeps the routes alive after this
  // function returns.
  return [mux](http::ResponseWriter& w, http::Request& r) { mux->Serve(w, r); };
}

// Blocks until the context ends or the server stops by itself. A listener handed in is used as it
// is, and addr is then ignored; an early stop is an error even when Serve reports none.
Status RunAdmin(const Context& ctx, const std::string& addr, std::shared_ptr<httpserver::Listener> listener,
                std::shared_ptr<telemetry::Telemetry> tel, const logging::Logger& log) {
  // 1.
  if (!listener) {
    Result<std::unique_ptr<httpserver::Listener>> l = httpserver::Listen(addr);
    if (!l) return Fail(Errorf("admin listen %s: %w", addr, l.error()));
    listener = std::move(*l);
  }
  // Asked of the listener, not taken from addr, so it also holds for a listener handed in.
  std::string bound = listener->Addr();
  // 2. The outbound client refuses to call this port (the server itself).
  outbound::AddOwnPort("tcp", bound);
  // 3.
  if (!IsLoopbackAddr(bound)) {
    log.Warn("admin endpoints (/metrics, /debug/pprof) are unauthenticated and listen beyond loopback; keep them off the public network",
             logging::String("addr", bound));
  }
  // 4.
  httpserver::Options o;
  o.read_header_timeout = seconds(5);
  o.idle_timeout = seconds(60);
  o.read_timeout = hours(24 * 365);  // not limited
  // Requests don't inherit the cancellation of ctx, so those under way when it ends can use the
  // shutdown's five seconds to finish.
  o.base_context = WithoutCancel(ctx);
  o.error_log = [log](std::string_view message) { log.Warn("admin: http server", logging::String("error", message)); };
  auto server = std::make_shared<httpserver::Server>(o, AdminHandler(std::move(tel)));
  log.Info("admin listening", logging::String("addr", bound));
  // 5.
  auto outcome = std::make_shared<Outcome>();
  std::thread serving([server, listener, outcome] { outcome->Set(server->Serve(*listener)); });
  // Joins on each way out, since destroying a joinable std::thread terminates the process. Serve
  // must therefore have ended, or been told to, before any return below.
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{serving};
  // 6.
  if (outcome->WaitOrDone(ctx)) {
    Status early = outcome->Get();
    return Fail(Errorf("admin serve: %w", early ? Error::New("stopped") : early.error()));
  }
  // ctx has already ended here; a timeout derived from it directly would expire at once.
  auto [sctx, done] = WithTimeout(WithoutCancel(ctx), seconds(5));
  Status shut = server->Shutdown(sctx);
  done();
  // When the graceful shutdown fails, Close ends what remains, so that Serve can return and the
  // join doesn't hang.
  if (!shut) server->Close();
  Status served = outcome->Get();
  // kErrServerClosed is the normal end after a shutdown. Another serving error takes precedence
  // over the shutdown's own result.
  if (!served && !Is(served.error(), httpserver::kErrServerClosed)) return served;
  return shut;
}

// Keeps the part before the first dot, "nas.home.lan" giving "nas". A name of 12 or 64 lowercase
// hex digits has the form of a container id and gives an empty string; "livingroompc", also 12
// long, is kept.
std::string MachineNameOf(std::string_view hostname) {
  std::string_view name = strings::TrimSpace(hostname);
  name = name.substr(0, name.find('.'));
  if (name.size() == 12 || name.size() == 64) {
    bool hex = std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (hex) return "";
  }
  return std::string(name);
}

std::string MachineName() {
  char buf[256] = {};
  // One byte is held back because gethostname may leave a truncated name without its final NUL.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return MachineNameOf(buf);
}

// A stored name wins; a failed read counts the same as an empty one and falls back to the
// machine's name.
std::string ServerName(const std::function<Result<std::string>()>& stored, const std::string& machine) {
  if (stored) {
    Result<std::string> name = stored();
    if (name && !name->empty()) return *name;
  }
  return machine.empty() ? "Quillmere" : "Quillmere (" + machine + ")";
}

DiscoveryRecords MakeDiscoveryRecords(const std::string& server_name, const std::string& machine, int port) {
  DiscoveryRecords r;
  // A DNS label holds at most 63 bytes.
  r.instance = std::string(strings::TruncateUTF8(server_name, 63));
  r.host = machine.empty() ? "quillmere" : "quillmere-" + strings::ToLower(machine);
  r.port = port;
  return r;
}

// A process that isn't dumpable writes no core file and can't be traced by ordinary processes of
// the same account. Failure is only logged, and the server goes on.
void KeepMemoryPrivate(const logging::Logger& log) {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    log.Warn("server memory left open to processes of its account", logging::Err(Error::Errno(errno)));
  }
}

bool IsLoopbackAddr(std::string_view addr) {
  Result<net::HostPort> hp = net::SplitHostPort(addr);
  if (!hp) return false;
  Result<net::Addr> a = net::Addr::Parse(hp->host);
  return a && a->Unmap().IsLoopback();
}

}  // namespace quillmere::app

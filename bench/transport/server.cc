// Serves the API's handler (probes, server information, the web client from a folder) on
// a loopback port until stopped: httpbench-server <addr> <web folder>.
#include <csignal>
#include <cstdio>
#include <thread>

#include "transport/httpapi/httpapi.h"
#include "transport/httpserver/server.h"

using namespace quillmere;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: httpbench-server <addr> <web folder>\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httpapi::Options o;
  o.build = {"bench", ""};
  o.roles = {"api"};
  o.web_dir = argv[2];
  Result<http::Handler> h = httpapi::NewHandler(o);
  if (!h) return 1;
  auto server = httpapi::NewServer(argv[1], *h);
  Result<std::unique_ptr<httpserver::Listener>> l = httpapi::Listen(argv[1]);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  auto limited = httpapi::LimitListener(std::move(*l));
  std::thread t([&] { (void)server->Serve(*limited); });
  int sig = 0;
  sigwait(&set, &sig);
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
  (void)server->Shutdown(ctx);
  t.join();
  return 0;
}

// GET /health over loopback with 64 keep-alive connections, driven by wrk: requests per
// second and the 99th-percentile latency. The server and wrk share the same few cores
// (2 unless told otherwise), the machine the figures are meant for; the server runs one
// thread per core, as the runtime does. Also printed: the server's own CPU time per
// request, which depends less on what else the machine is doing.
//
//   http_health_bench [seconds=10] [cores=2] [server threads=cores]

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/router.hpp"
#include "engine/state.hpp"
#include "http/cors.hpp"
#include "http_testing/loopback.hpp"

namespace {

// Keeps this process (and the wrk it starts) on the first `cores` CPUs it may use.
int pin_to_cores(int cores) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  return sched_setaffinity(0, sizeof pinned, &pinned) == 0 ? taken : CPU_COUNT(&allowed);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

// wrk prints latencies as 1.23ms, 456.00us or 1.02s.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int cores = pin_to_cores(argc > 2 ? std::atoi(argv[2]) : 2);
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed (scripts/install-deps.sh installs it)\n");
    return 1;
  }

  auto engine = engine::make_engine_state(nullptr, engine::ServerConfig{});
  auto router = engine::engine_router(engine, [](auto, auto, auto) -> boost::asio::awaitable<engine::OfferResult> {
    co_return base::unexpected(engine::OfferError{503, "not part of this benchmark"});
  });
  router.fallback([](platform::http::Request&) -> boost::asio::awaitable<platform::http::Response> {
    co_return platform::http::empty(platform::http::Status::not_found);
  });
  int threads = argc > 3 ? std::atoi(argv[3]) : cores;
  platform::http::testing::LoopbackServer server(platform::http::allow_any_cors(std::move(router).into_handler()), {},
                                                 threads);

  std::string url = "http://127.0.0.1:" + std::to_string(server.endpoint().port()) + "/health";
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::string out = run("wrk -t2 -c64 -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1");

  getrusage(RUSAGE_SELF, &after);
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };

  std::smatch m;
  double rps = 0, p99 = -1;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s*99%\s+([0-9.]+)(us|ms|s))"))) p99 = to_ms(std::stod(m[1]), m[2]);
  bool errors = out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos;
  if (rps == 0 || p99 < 0 || errors) {
    std::fprintf(stderr, "unexpected wrk output:\n%s\n", out.c_str());
    return 1;
  }
  std::printf("GET /health, loopback, 64 connections, %d s on %d core(s) shared by wrk and %d server thread(s):\n",
              seconds, cores, threads);
  std::printf("  %.0f requests/s (target: at least 50,000 on 2 cores)\n", rps);
  std::printf("  p99 latency %.3f ms\n", p99);
  std::printf("  server CPU time %.1f us per request\n", (cpu_us(after) - cpu_us(before)) / (rps * seconds));
  return 0;
}

// The headless server program's resident memory after many peer connections came and went:
// it must come back near its idle figure once the last peer has left, and near its figure
// before them while a tester stays connected.

#include "http_testing/loopback.hpp"
#include "rtc_testing/support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::http::testing::Client;

constexpr std::uint16_t kPort = 4711;

// The program with a configuration directory of its own, its log in a file there.
class Program {
 public:
  Program() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvelin-memory-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    log_ = dir_ + "/server.log";
    // Another build's program when QUARVELIN_HEADLESS names one.
    const char* other = std::getenv("QUARVELIN_HEADLESS");
    pid_ = rtc_test::spawn_logged({other ? other : QUARVELIN_HEADLESS_PATH, "--port", std::to_string(kPort)},
                                  {"XDG_CONFIG_HOME=" + dir_, "PATH=/usr/bin:/bin", "NO_COLOR=1"}, log_);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return pid_ > 0; }
  double rss_mb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
  }
  std::string log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  pid_t pid_ = -1;
  std::string dir_, log_;
};

const platform::http::Endpoint kServer{boost::asio::ip::make_address("127.0.0.1"), kPort};

// One request from `from` on a connection of its own; the answer, or nothing.
std::optional<platform::http::testing::TestResponse> ask(const std::string& request, const char* from = nullptr) {
  Client c(kServer, 20s, from);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read_response();
}

// The table's size as /health tells it; -1 without an answer.
int open_connections() {
  auto res = ask("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  if (!res || res->result_int() != 200) return -1;
  auto body = nlohmann::json::parse(res->body(), nullptr, false);
  return body.is_discarded() ? -1 : body.value("total_connections", -1);
}

template <class F>
bool eventually(F f, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

std::string offer_request(const std::string& sdp) {
  const std::string body = nlohmann::json{{"sdp", {{"type", "offer"}, {"sdp", sdp}}}}.dump();
  return "POST /webrtc/offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The answer's SDP to an offer posted from `from`, or nothing.
std::optional<std::string> answer_to(const std::string& offer, const char* from) {
  auto res = ask(offer_request(offer), from);
  if (!res || res->result_int() != 200) return std::nullopt;
  auto parsed = nlohmann::json::parse(res->body(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed["sdp"]["sdp"].get<std::string>();
}

constexpr int kAddresses = 20, kPerAddress = 10, kPeers = kAddresses * kPerAddress;

// One wave of `peers`' peer connections (ids from `first`), 10 from each of the addresses
// 127.0.<subnet>.1-20, the addresses side by side: all opened at once, then closed, and
// removed from the table but for `staying` entries. `peak`: the most resident memory seen.
void open_and_close_wave(rtc_test::JsonLineProcess& peers, int first, int subnet, int staying, const Program& program,
                         double& peak) {
  std::vector<std::string> offers(kPeers);
  for (int i = 0; i < kPeers; ++i) peers.send({{"id", first + i}, {"new", nlohmann::json::object()}});
  for (int got = 0; got < kPeers; ++got) {
    auto msg = peers.next("offer");
    ASSERT_TRUE(msg) << "offer " << got;
    offers[static_cast<std::size_t>((*msg)["id"].get<int>() - first)] = (*msg)["offer"].get<std::string>();
  }
  std::vector<std::optional<std::string>> answers(kPeers);
  std::vector<std::thread> posting;
  for (int a = 0; a < kAddresses; ++a) {
    posting.emplace_back([&, a] {
      const std::string from = "127.0." + std::to_string(subnet) + "." + std::to_string(a + 1);
      for (int k = 0; k < kPerAddress; ++k) {
        const auto i = static_cast<std::size_t>(a * kPerAddress + k);
        answers[i] = answer_to(offers[i], from.c_str());
      }
    });
  }
  for (auto& t : posting) t.join();
  for (int i = 0; i < kPeers; ++i) {
    ASSERT_TRUE(answers[static_cast<std::size_t>(i)]) << "peer " << i << " got no answer";
    peers.send({{"id", first + i}, {"answer", *answers[static_cast<std::size_t>(i)]}});
  }
  for (int got = 0; got < kPeers; ++got) ASSERT_TRUE(peers.next("open", 30s)) << "open " << got;
  peak = std::max(peak, program.rss_mb());
  for (int i = 0; i < kPeers; ++i) peers.send({{"id", first + i}, {"close", true}});
  for (int got = 0; got < kPeers; ++got) ASSERT_TRUE(peers.next("closed", 30s)) << "closed " << got;
  ASSERT_TRUE(eventually([&] { return open_connections() == staying; }, 30s)) << "the wave's entries stayed";
}

// Waves of peers, each wave from 20 addresses of its own, 10 peer connections each, all
// open at once and then closed; 10 s after the table emptied the program holds no more
// than 20 MB over its idle figure.
TEST(Memory, ComesBackAfterThePeersHaveLeft) {
  constexpr int kWaves = 3;
  Program program;
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([] { return open_connections() == 0; }, 10s)) << program.log();
  std::this_thread::sleep_for(1s);
  const double idle = program.rss_mb();

  rtc_test::JsonLineProcess peers({QUARVELIN_LEAN_CLIENT});
  double peak = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    ASSERT_NO_FATAL_FAILURE(open_and_close_wave(peers, wave * kPeers, 3 + wave, 0, program, peak));
  }
  std::this_thread::sleep_for(10s);
  const double after = program.rss_mb();
  std::printf("resident memory: idle %.0f MB, with %d peers %.0f MB, 10 s after the last left %.0f MB\n", idle, kPeers,
              peak, after);
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed memory resident on purpose
  EXPECT_LT(after - idle, 20.0);
#endif
}

struct Echoes {
  long sent = 0, received = 0;
  double p99 = 0, max = 0;  // ms
};

// 50 messages a second for `seconds` from `peer`'s peer `id`, and their echoes; nothing when
// no result came.
std::optional<Echoes> echo(rtc_test::JsonLineProcess& peer, int id, int seconds) {
  peer.send(
      {{"id", id}, {"run", "rate"}, {"ratePerSecond", 50}, {"seconds", seconds}, {"size", 100}, {"timeoutMs", 2000}});
  auto msg = peer.next("result", std::chrono::seconds(seconds + 30));
  if (!msg) return std::nullopt;
  const auto& r = (*msg)["result"];
  auto rtts = r["rtts"].get<std::vector<double>>();
  std::sort(rtts.begin(), rtts.end());
  Echoes e{r["sent"].get<long>(), r["sent"].get<long>() - r["lost"].get<long>()};
  if (!rtts.empty()) {
    e.p99 = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    e.max = rtts.back();
  }
  return e;
}

// One tester stays connected while waves of peers from other addresses come and go: 10 s
// after the last wave has left, the program holds no more than 25 MB over its figure
// before them, and the tester still echoes. Under sanitizers only the tester is held to
// it: their allocators keep freed memory resident whatever is given back.
TEST(Memory, ComesBackWhileATesterStays) {
  constexpr int kWaves = 2;
  Program program;
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([] { return open_connections() == 0; }, 10s)) << program.log();

  rtc_test::JsonLineProcess tester({QUARVELIN_LEAN_CLIENT});
  tester.send({{"id", 1}, {"new", nlohmann::json::object()}});
  auto offer = tester.next("offer");
  ASSERT_TRUE(offer);
  auto answer = answer_to((*offer)["offer"].get<std::string>(), "127.0.0.100");
  ASSERT_TRUE(answer) << program.log();
  tester.send({{"id", 1}, {"answer", *answer}});
  ASSERT_TRUE(tester.next("open", 30s)) << program.log();
  ASSERT_TRUE(echo(tester, 1, 1));
  std::this_thread::sleep_for(1s);
  const double before = program.rss_mb();

  rtc_test::JsonLineProcess peers({QUARVELIN_LEAN_CLIENT});
  double peak = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    ASSERT_NO_FATAL_FAILURE(open_and_close_wave(peers, wave * kPeers, 3 + wave, 1, program, peak));
  }
  // The tester echoes through the 10 s in which the memory is given back beside it.
  const auto echoes = echo(tester, 1, 10);
  const double after = program.rss_mb();
  ASSERT_TRUE(echoes) << "the tester's run gave no result";
  std::printf(
      "resident memory beside a tester: %.0f MB before, with %d more peers %.0f MB, 10 s after they left %.0f MB; "
      "the tester's echoes then: %ld of %ld, p99 %.2f ms, max %.2f ms\n",
      before, kPeers, peak, after, echoes->received, echoes->sent, echoes->p99, echoes->max);
  EXPECT_GT(echoes->received, 0) << "the tester is still connected";
  EXPECT_EQ(open_connections(), 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after - before, 25.0);
#endif
}

}  // namespace

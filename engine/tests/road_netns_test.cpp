// The engine on the real stack inside the test's own namespace: libwebrtc (node) and
// headless Chromium send test packets over an unordered, never-retransmitting channel to
// an engine that answers their offers through process_offer.
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "engine/offer.hpp"
#include "engine/stale_cleanup.hpp"
#include "engine/webrtc_api.hpp"
#include "engine_support.hpp"
#include "log/log.hpp"
#include "rtc_testing/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace async = platform::async;
using engine_test::count_lines;
using engine_test::eventually;
using nlohmann::json;
using platform::log::Capture;
using rtc_test::Offerer;
using namespace std::chrono_literals;

// The peer script lives with these tests; the launcher looks in the stack's testing folder.
constexpr const char* kPeerScript = "../../../engine/tests/ping_peer.mjs";

bool exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// A peer asked to leave at the end rather than killed, so that Chromium removes its
// profile; still killed by Offerer if it takes too long.
struct PingPeer : Offerer {
  explicit PingPeer(const std::string& mode) : Offerer(mode, kPeerScript) {}
  ~PingPeer() {
    if (exited(pid())) return;
    send({{"quit", true}});
    for (int i = 0; i < 200 && !exited(pid()); ++i) std::this_thread::sleep_for(100ms);
  }
};

json expect(Offerer& peer, const std::string& key, std::chrono::milliseconds timeout = 60s) {
  auto msg = peer.next("id", timeout);
  if (!msg) throw std::runtime_error("peer sent nothing while waiting for " + key);
  if (!msg->contains(key)) throw std::runtime_error("peer sent " + msg->dump() + " while waiting for " + key);
  return *msg;
}

json run(Offerer& peer, json command, std::chrono::milliseconds timeout = 120s) {
  command["id"] = 0;
  peer.send(command);
  return expect(peer, "result", timeout)["result"];
}

// One runtime for the whole program, never torn down: a connection the sweep closes in
// the background may report its last state after its test has ended, and its handler
// then still needs somewhere to run.
async::Runtime& shared_runtime() {
  static auto* runtime = new async::Runtime(2);
  return *runtime;
}

// An engine as the host runs it: the API from the configuration, the state, the sweep.
struct Road {
  explicit Road(engine::ServerConfig c = config()) {
    auto api = engine::build_webrtc_api(c);
    if (!api) throw std::runtime_error(api.error());
    engine = engine::make_engine_state(*api, c);
    cleanup = async::spawn(runtime.executor(), engine::run_periodic_cleanup(engine));
  }
  // The host's shutdown: every connection out of the table and closed.
  ~Road() {
    cleanup.abort();
    async::block_on(runtime, [this]() -> boost::asio::awaitable<void> {
      auto table = co_await engine->connections->write();
      for (auto& id : table->ids()) {
        auto entry = table->remove(id);
        if (entry && entry->peer_connection) co_await entry->peer_connection->close();
      }
    });
  }

  static engine::ServerConfig config() {
    auto c = engine_test::test_config();
    c.periodic_cleanup_interval = async::Duration::seconds(1);
    return c;
  }

  // Answers the peer's offer through process_offer and connects its first channel.
  std::string connect(Offerer& peer) {
    peer.send({{"id", 0}, {"new", json::object()}});
    auto offer = expect(peer, "offer")["offer"].get<std::string>();
    auto r = async::block_on(runtime, engine::process_offer(engine, {engine::SdpType::offer, offer}, "10.201.0.1"));
    if (!r) throw std::runtime_error("offer refused: " + r.error().message);
    peer.send({{"id", 0}, {"answer", r->answer.sdp}});
    expect(peer, "open");
    return r->pc_id;
  }

  bool has(const std::string& id) {
    return async::block_on(runtime, [&]() -> boost::asio::awaitable<bool> {
      auto table = co_await engine->connections->read();
      for (const auto& entry : *table) {
        if (entry.first == id) co_return true;
      }
      co_return false;
    });
  }

  async::Runtime& runtime = shared_runtime();
  std::shared_ptr<const engine::EngineState> engine;
  async::Task<void> cleanup;
};

json reply(const json& answer) {
  if (answer.is_null()) return nullptr;
  EXPECT_TRUE(answer["binary"].get<bool>()) << answer.dump();
  return json::parse(answer["text"].get<std::string>(), nullptr, false);
}

class RoadTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RoadTest, CountsValidPacketsPerChannel) {
  Capture capture;
  Road road;
  PingPeer peer(GetParam());
  road.connect(peer);

  auto first = run(peer, {{"run", "exchange"},
                          {"messages",
                           {R"({"seq":1,"timestamp":100})", R"({"seq":2,"timestamp":110,"s_rx":77})", "not a packet",
                            R"({"seq":3,"timestamp":120,"data":"é\"x"})"}}});
  ASSERT_EQ(first.size(), 4u) << first.dump();
  EXPECT_EQ(reply(first[0]), json::parse(R"({"seq":1,"timestamp":100,"s_rx":1})"));
  EXPECT_EQ(first[0]["text"], R"({"seq":1,"timestamp":100,"s_rx":1})");
  EXPECT_EQ(reply(first[1])["s_rx"], 2);
  EXPECT_EQ(first[2]["text"], "not a packet");
  EXPECT_TRUE(first[2]["binary"].get<bool>());
  EXPECT_EQ(first[3]["text"], R"({"seq":3,"timestamp":120,"s_rx":3,"data":"é\"x"})");

  // A second channel counts from 1; the first goes on.
  run(peer, {{"run", "open"}, {"labels", {"second"}}});
  auto second = run(peer, {{"run", "exchange"},
                           {"label", "second"},
                           {"messages", {R"({"seq":1,"timestamp":1})", R"({"seq":2,"timestamp":1})"}}});
  EXPECT_EQ(reply(second[0])["s_rx"], 1);
  EXPECT_EQ(reply(second[1])["s_rx"], 2);

  // The largest message is answered; one byte more reaches the engine, is dropped and not
  // counted. A big message crosses in many pieces, and on this channel it is given up when
  // one piece is late (a slow machine): each is sent again until it has arrived. One that
  // never arrived whole never reached the engine and was not counted.
  json largest;
  for (int attempt = 0; attempt < 5 && largest.is_null(); ++attempt) {
    largest = run(peer, {{"run", "exchange"}, {"messages", {{{"seq", 4}, {"size", 65536}}}}})[0];
  }
  ASSERT_FALSE(largest.is_null());
  EXPECT_EQ(reply(largest)["s_rx"], 4);
  EXPECT_EQ(reply(largest)["data"].get<std::string>().size(), 65536u - 33);
  const std::string dropped = "Message too large: 65537 bytes, dropping";
  for (int attempt = 0; attempt < 5 && count_lines(capture, dropped) == 0; ++attempt) {
    auto answer = run(peer,
                      {{"run", "exchange"}, {"messages", {{{"seq", 5}, {"size", 65537}, {"timeoutMs", 3000}}}}})[0];
    EXPECT_TRUE(answer.is_null()) << "a 65,537-byte message was answered";
    eventually([&] { return count_lines(capture, dropped) > 0; }, 10s);
  }
  EXPECT_GE(count_lines(capture, dropped), 1);
  auto next = run(peer, {{"run", "exchange"}, {"messages", {R"({"seq":6,"timestamp":1})"}}})[0];
  ASSERT_FALSE(next.is_null());
  EXPECT_EQ(reply(next)["seq"], 6);
  EXPECT_EQ(reply(next)["s_rx"], 5);

  auto many = run(peer, {{"run", "pings"}, {"label", "second"}, {"count", 500}, {"window", 8}, {"timeoutMs", 20000}});
  EXPECT_EQ(many["received"], 500) << many.dump();
  EXPECT_TRUE(many["consecutive"].get<bool>()) << many.dump();
}

INSTANTIATE_TEST_SUITE_P(Peers, RoadTest, ::testing::Values("wrtc", "chromium-mdns"));

TEST(RoadLimits, TheEleventhChannelGetsNoAnswer) {
  Capture capture;
  Road road;
  PingPeer peer("wrtc");
  road.connect(peer);
  std::vector<std::string> more;
  for (int i = 1; i <= 10; ++i) more.push_back("extra-" + std::to_string(i));
  EXPECT_EQ(run(peer, {{"run", "open"}, {"labels", more}})["opened"], 10);
  // The answered ones come at once; the refused one is given a long while.
  auto answers = run(peer, {{"run", "pingAll"}, {"timeoutMs", 8000}});
  ASSERT_EQ(answers.size(), 11u) << answers.dump();
  int answered = 0;
  for (auto& [label, answer] : answers.items()) answered += !answer.is_null();
  EXPECT_EQ(answered, 10) << answers.dump();
  EXPECT_EQ(count_lines(capture, "Data channel limit exceeded: 11 > 10"), 1);
}

// Offers the stack's reader refuses get the refused remote description's answer and line,
// with no peer connection made for them.
TEST(RoadRefusals, AnOfferNoPeerConnectionCouldTakeMakesNone) {
  Capture capture;
  Road road;
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const struct {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"no media section", head},
      {"audio only", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"},
      {"not SDP", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    auto r = async::block_on(road.runtime,
                             engine::process_offer(road.engine, {engine::SdpType::offer, c.sdp}, "10.201.0.9"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "Invalid offer SDP");
    // The earlier tests' connections may still be writing their clean-up lines here.
    std::vector<std::string> own;
    for (auto& m : capture.messages())
      if (m.rfind("Cleaned up PeerConnection: ", 0) != 0) own.push_back(m);
    ASSERT_EQ(own.size(), 1u) << testing::PrintToString(own);
    EXPECT_EQ(own[0].rfind("Failed to set remote description (", 0), 0u) << own[0];
    EXPECT_FALSE(async::block_on(road.runtime, [&]() -> boost::asio::awaitable<bool> {
      co_return !(co_await road.engine->connections->read())->empty();
    }));
  }
}

TEST(RoadRemoval, AClosedTabIsRemovedAtOnce) {
  Capture capture;
  // No sweep during the test: only the connection's own state can remove it.
  auto config = Road::config();
  config.periodic_cleanup_interval = async::Duration::seconds(3600);
  Road road(config);
  PingPeer peer("chromium");
  auto id = road.connect(peer);
  ASSERT_TRUE(road.has(id));
  peer.send({{"id", 0}, {"closeTab", true}});
  expect(peer, "closedTab");
  // The line comes once the entry is gone.
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up PeerConnection: " + id) > 0; }, 20s));
  EXPECT_FALSE(road.has(id));
  EXPECT_EQ(count_lines(capture, "Cleaned up stale connection: " + id), 0);
}

TEST(RoadRemoval, AVanishedPeerIsRemovedByTheSweep) {
  Capture capture;
  Road road;
  Offerer peer("wrtc", kPeerScript);
  auto id = road.connect(peer);
  kill(peer.pid(), SIGKILL);  // gone without a word
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up stale connection: " + id) > 0; }, 60s));
  EXPECT_FALSE(road.has(id));
  EXPECT_EQ(count_lines(capture, "Cleaned up stale connection: " + id), 1);
}

// What the engine has logged of one kind: lines written as they are, and the events the
// summaries "<line> (... N more times)" stand for.
struct Tally {
  int plain = 0;
  int summaries = 0;
  std::uint64_t events = 0;
};

Tally tally(const Capture& capture, const std::string& line) {
  Tally t;
  const std::string prefix = line + " (... ";
  for (auto& r : capture.records()) {
    if (r.message == line) {
      ++t.plain;
      ++t.events;
    } else if (r.message.starts_with(prefix)) {
      ++t.summaries;
      t.events += std::stoull(r.message.substr(prefix.size()));
    }
  }
  return t;
}

// A peer that sends nothing but oversized messages: the line is written the first three
// times, then summarised at most once a second, the last summary when the peer leaves,
// and the counts add up to every message. Another peer's lines are not held back by it.
TEST(RoadLogging, AFloodIsWrittenThreeTimesThenSummarisedOnceASecond) {
  Capture capture;
  Road road;
  PingPeer flooder("wrtc");
  PingPeer other("wrtc");
  const auto flooder_id = road.connect(flooder);
  road.connect(other);
  // Reliable and ordered: every message arrives, and an answer to a packet sent after the
  // flood means the engine has handled all of it.
  for (auto* peer : {&flooder, &other}) {
    ASSERT_EQ(run(*peer, {{"run", "open"}, {"labels", {"reliable"}}, {"reliable", true}})["opened"], 1);
  }
  const std::string line = "Message too large: 65537 bytes, dropping";
  constexpr int kFlood = 1500;
  const auto start = std::chrono::steady_clock::now();
  auto flood = run(flooder, {{"run", "flood"}, {"label", "reliable"}, {"count", kFlood}, {"size", 65537}});
  ASSERT_FALSE(flood.contains("error")) << flood.dump();
  auto after = run(flooder, {{"run", "exchange"},
                             {"label", "reliable"},
                             {"messages", {R"({"seq":1,"timestamp":1})"}},
                             {"timeoutMs", 60000}})[0];
  ASSERT_FALSE(after.is_null());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The other peer's first oversized message is written at once, in full.
  run(other, {{"run", "flood"}, {"label", "reliable"}, {"count", 1}, {"size", 65537}});
  ASSERT_FALSE(run(other, {{"run", "exchange"}, {"label", "reliable"}, {"messages", {R"({"seq":1,"timestamp":1})"}}})[0]
                   .is_null());
  EXPECT_EQ(tally(capture, line).plain, 4);

  // The flooder leaves: what was still counted is written as the connection ends.
  flooder.send({{"id", 0}, {"close", true}});
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up PeerConnection: " + flooder_id) > 0; }, 30s));
  eventually([&] { return tally(capture, line).events >= kFlood + 1; }, 10s);
  const Tally t = tally(capture, line);
  EXPECT_EQ(t.events, std::uint64_t{kFlood} + 1) << t.plain << " lines, " << t.summaries << " summaries";
  EXPECT_GE(t.summaries, 1);
  // One a second while it lasted, and the last.
  EXPECT_LE(t.summaries, static_cast<int>(seconds) + 2) << "flood of " << seconds << " s";
  std::printf("flood of %d messages in %.1f s: %d lines, %d summaries\n", kFlood, seconds, t.plain, t.summaries);
}

// Standard output as a pipe that nobody reads until drain(), for the life of the object.
class StuckStdout {
 public:
  StuckStdout() {
    std::fflush(stdout);
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);  // full after a few dozen lines
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
  }
  ~StuckStdout() {
    // A write still blocked on the pipe fails instead of raising SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  StuckStdout(const StuckStdout&) = delete;
  StuckStdout& operator=(const StuckStdout&) = delete;

  // What the pipe holds now.
  std::string drain() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// A peer that floods the engine with lines to log (oversized messages) while standard
// output takes nothing must not hold up the loop thread that carries every other peer's
// echoes. One peer's lines are limited, so the test fills the log's queue itself once the
// flood's first line is in it. How fast the echoes stay is a figure for the benchmark
// (bench/log_flood_bench); here they must keep coming.
TEST(RoadLogging, AStuckStandardOutputHoldsUpNoEcho) {
  namespace plog = platform::log;
  Capture capture;
  Road road;
  PingPeer flooder("wrtc");
  PingPeer pinger("wrtc");
  road.connect(flooder);
  road.connect(pinger);
  const std::uint64_t dropped_before = plog::dropped_lines();
  bool filled = false;
  json pings, flood;
  std::string written;
  bool drained = false;
  {
    plog::ScopedSubscriber to_stdout({plog::Filter::info(), false, nullptr});
    StuckStdout out;
    // No assertion may print while standard output is the pipe: results are kept for later.
    flooder.send({{"id", 0}, {"run", "flood"}, {"count", 10000}, {"size", 65537}});
    const plog::Target filler("road_test_filler");
    int filled_with = 0;
    filled = eventually([&] { return count_lines(capture, "Message too large: 65537 bytes, dropping") > 0; }, 60s) &&
             eventually(
                 [&] {
                   for (int i = 0; i < 100; ++i) filler.info("filler line {}", ++filled_with);
                   return plog::dropped_lines() > dropped_before;
                 },
                 60s);
    pinger.send({{"id", 0}, {"run", "pings"}, {"count", 2000}, {"window", 1}, {"timeoutMs", 5000}});
    // Within the test's own time limit, so a stall says which peer stalled.
    pings = expect(pinger, "result", 240s)["result"];
    // The flood has done its part: on a loaded machine the server's socket overflows and
    // SCTP backs off, so its 10,000 messages may take minutes.
    flooder.send({{"id", 0}, {"run", "stopFlood"}});
    for (int i = 0; i < 2 && !flood.contains("sent"); ++i) flood = expect(flooder, "result", 120s)["result"];
    // Once the pipe is read, the count of what did not fit follows the lines that did.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!drained && std::chrono::steady_clock::now() < deadline) {
      written += out.drain();
      drained = plog::flush(10ms) && written.find("log lines dropped") != std::string::npos;
    }
    written += out.drain();
  }
  ASSERT_TRUE(filled) << "no line was dropped: the output never filled";
  std::printf("second peer during the flood: %s\n", pings.dump().c_str());
  // The echoes kept coming (with the loop thread stuck on the pipe none would); a few late
  // ones on a loaded machine are no fault of the log.
  EXPECT_GE(pings["received"].get<int>(), 1900) << pings.dump();
  // Nor did the flood starve the flooder's own connection of its consent checks.
  EXPECT_FALSE(flood.contains("error")) << flood.dump();
  EXPECT_TRUE(drained) << written.size() << " bytes written";
  EXPECT_NE(written.find(" WARN log: "), std::string::npos);
  EXPECT_NE(written.find(" log lines dropped: the output did not keep up\n"), std::string::npos);
  EXPECT_NE(written.find("Message too large: 65537 bytes, dropping\n"), std::string::npos);
}

}  // namespace

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace plog = platform::log;
using plog::Level;

namespace {

// Collects the subscriber's finished lines.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;

  plog::Options options(plog::Filter filter, bool colours = false) {
    plog::Options o;
    o.filter = std::move(filter);
    o.colours = colours;
    o.writer = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    return o;
  }
};

struct FilterCase {
  const char* name;
  std::optional<std::string> value;  // nullopt: the variable is absent
  std::vector<std::tuple<const char*, Level, bool>> expect;
};

}  // namespace

TEST(Filter, StartUpRuleAndDirectiveGrammar) {
  const char* host = "quarvelin_server_lib::server";
  const char* engine = "webrtc_udp_test_server";
  std::vector<FilterCase> cases = {
      {"absent",
       std::nullopt,
       {{engine, Level::Info, true},
        {engine, Level::Warn, true},
        {engine, Level::Error, true},
        {engine, Level::Debug, false},
        {"libnice", Level::Info, true},
        {"libnice", Level::Trace, false}}},
      {"debug", "debug", {{engine, Level::Debug, true}, {engine, Level::Trace, false}}},
      {"bare level plus target",
       "warn,quarvelin_server_lib::server=debug",
       {{host, Level::Debug, true},
        {host, Level::Trace, false},
        {engine, Level::Warn, true},
        {engine, Level::Info, false},
        {"quarvelin_server_lib::server::probe", Level::Debug, true}}},
      {"one bad level discards the value",
       "debug,webrtc_udp_test_server=loud",
       {{engine, Level::Info, true}, {engine, Level::Debug, false}}},
      {"a bare word that is no level discards the value",
       "debug,webrtc_udp_test_server",
       {{engine, Level::Info, true}, {engine, Level::Debug, false}}},
      {"span selector discards the value", "x[span]=debug", {{"x", Level::Info, true}, {"x", Level::Debug, false}}},
      {"empty writes nothing", "", {{engine, Level::Error, false}}},
      {"only commas writes nothing", ",,,", {{engine, Level::Error, false}}},
      {"empty items skipped", ",warn,,", {{engine, Level::Warn, true}, {engine, Level::Info, false}}},
      {"numbers",
       "1,a=4,b=0,c=5",
       {{engine, Level::Error, true},
        {engine, Level::Warn, false},
        {"a", Level::Debug, true},
        {"a", Level::Trace, false},
        {"b", Level::Error, false},
        {"c", Level::Trace, true}}},
      {"six is no level", "6", {{engine, Level::Info, true}, {engine, Level::Debug, false}}},
      {"letter case and spaces", " WARN , a = Debug ", {{engine, Level::Warn, true}, {"a", Level::Debug, true}}},
      {"longest target decides",
       "a=debug,a::b=error,error",
       {{"a::b::c", Level::Warn, false}, {"a::c", Level::Debug, true}, {"z", Level::Warn, false}}},
      {"off for one target", "info,noisy=off", {{"noisy", Level::Error, false}, {engine, Level::Info, true}}},
      {"target alone leaves others silent", "a=trace", {{"a", Level::Trace, true}, {engine, Level::Error, false}}},
      {"later of equals wins", "a=error,a=trace", {{"a", Level::Trace, true}}},
      {"not UTF-8", std::string("debug,\xff\xfe=trace"), {{engine, Level::Info, true}, {engine, Level::Debug, false}}},
  };
  for (const auto& c : cases) {
    plog::Filter f = plog::Filter::from_variable(c.value ? c.value->c_str() : nullptr);
    for (const auto& [target, level, want] : c.expect) {
      EXPECT_EQ(f.enabled(target, level), want) << c.name << ": " << target << " " << int(level);
    }
  }
}

TEST(Filter, MaxLevelIsTheMostVerboseAnyTargetCanGet) {
  auto max = [](const char* v) { return plog::Filter::from_variable(v).max_level(); };
  EXPECT_EQ(max(nullptr), Level::Info);
  EXPECT_EQ(max("warn,libnice=trace"), Level::Trace);
  EXPECT_EQ(max("error"), Level::Error);
  EXPECT_EQ(max(""), std::nullopt);
  EXPECT_EQ(max("off,a=0"), std::nullopt);
}

TEST(Subscriber, WritesOneWholeLinePerRecord) {
  Lines out;
  plog::ScopedSubscriber sub(out.options(plog::Filter::info()));
  plog::Target t{"webrtc_udp_test_server"};
  t.info("Max Connections: {}", 500);
  t.debug("not shown");
  t.warn("trailing newline goes\n");
  ASSERT_TRUE(plog::flush());
  ASSERT_EQ(out.lines.size(), 2u);
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO webrtc_udp_test_server: Max Connections: 500\n$)");
  EXPECT_TRUE(std::regex_match(out.lines[0], line)) << out.lines[0];
  EXPECT_NE(out.lines[1].find(" WARN webrtc_udp_test_server: trailing newline goes\n"), std::string::npos);
  EXPECT_EQ(out.lines[1].find("\x1b["), std::string::npos);
}

TEST(Subscriber, ControlBytesAndBrokenUtf8AreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"plain text, caf\xC3\xA9 \xF0\x9F\x98\x80", "plain text, caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"label 'a\nfake INFO line'", "label 'a\\nfake INFO line'"},
      {"\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"cr\rtab\tdel\x7F", "cr\\rtab\\tdel\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"lone \xFF and cut \xE2\x82", "lone \\xFF and cut \\xE2\\x82"},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong \\xC0\\xAF surrogate \\xED\\xA0\\x80"},
      {"c1 csi \xC2\x9B"
       "2J nbsp \xC2\xA0",
       "c1 csi \\xC2\\x9B2J nbsp \xC2\xA0"},
      {"backslash \\n stays", "backslash \\n stays"},
      // Line and paragraph separators, then the bidirectional embeddings, overrides and
      // isolates; their neighbours U+2027 and U+202F, U+2065 and U+206A pass.
      {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls \\xE2\\x80\\xA8 ps \\xE2\\x80\\xA9"},
      {"rlo \xE2\x80\xAE"
       "cod.exe lre \xE2\x80\xAA pdf \xE2\x80\xAC",
       "rlo \\xE2\\x80\\xAEcod.exe lre \\xE2\\x80\\xAA pdf \\xE2\\x80\\xAC"},
      {"lri \xE2\x81\xA6 pdi \xE2\x81\xA9", "lri \\xE2\\x81\\xA6 pdi \\xE2\\x81\\xA9"},
      {"near \xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "near \xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"trailing newline goes\n", "trailing newline goes"},
  };
  for (bool colours : {false, true}) {
    Lines out;
    plog::ScopedSubscriber sub(out.options(plog::Filter::info(), colours));
    plog::Capture capture;
    plog::Target t{"t"};
    for (const auto& c : cases) t.info("{}", c.message);
    // An argument and the format string itself pass the same way.
    t.warn("DataChannel '{}'-'{}' open", "x\n2026-01-01T00:00:00.000000Z  INFO forged", 1);
    ASSERT_TRUE(plog::flush());
    ASSERT_EQ(out.lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(::testing::PrintToString(cases[i].message));
      const std::string& line = out.lines[i];
      const std::string tail = cases[i].written + "\n";
      ASSERT_GE(line.size(), tail.size());
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
    EXPECT_NE(out.lines.back().find("'x\\n2026-01-01T00:00:00.000000Z  INFO forged'-'1' open\n"), std::string::npos);
    // Tests see what was logged, not how it was written.
    EXPECT_EQ(capture.records()[1].message, cases[1].message);
  }
}

TEST(Subscriber, ColoursOnlyWhenAsked) {
  Lines out;
  plog::ScopedSubscriber sub(out.options(plog::Filter::info(), true));
  plog::Target{"t"}.error("boom");
  ASSERT_TRUE(plog::flush());
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("\x1b[31mERROR\x1b[0m"), std::string::npos) << out.lines[0];
  EXPECT_NE(out.lines[0].find("boom\n"), std::string::npos);
}

TEST(Subscriber, NoColorAndFilterVariableReadFromEnvironment) {
  struct Case {
    const char* no_color;  // nullptr: unset
    bool colours;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
  for (const auto& c : cases) {
    if (c.no_color) {
      setenv("NO_COLOR", c.no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    setenv("LOG_TEST_FILTER", "warn,x=debug", 1);
    plog::Options o = plog::options_from_env("LOG_TEST_FILTER");
    EXPECT_EQ(o.colours, c.colours) << (c.no_color ? c.no_color : "(unset)");
    EXPECT_TRUE(o.filter.enabled("x", Level::Debug));
    EXPECT_FALSE(o.filter.enabled("y", Level::Info));
  }
  unsetenv("NO_COLOR");
  unsetenv("LOG_TEST_FILTER");
  EXPECT_TRUE(plog::options_from_env("LOG_TEST_FILTER").filter.enabled("y", Level::Info));
}

TEST(Subscriber, LinesFromManyThreadsNeverMix) {
  Lines out;
  plog::ScopedSubscriber sub(out.options(plog::Filter::info()));
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      plog::Target t{"worker" + std::to_string(i)};
      for (int n = 0; n < 200; ++n) t.info("{} {}", n, payload);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(plog::flush());
  ASSERT_EQ(out.lines.size(), 1600u);
  std::regex line(R"(^\S+  INFO worker\d: \d+ x{300}\n$)");
  for (const auto& l : out.lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

// A writer that takes nothing until the test opens it: a terminal or pipe that stopped.
struct StuckOutput {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<bool> entered{false};
  std::vector<std::string> lines;

  plog::Options options() {
    plog::Options o;
    o.writer = [this](std::string_view line) {
      entered = true;
      std::unique_lock lock(mutex);
      opened_cv.wait(lock, [&] { return opened; });
      lines.emplace_back(line);
    };
    return o;
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
};

TEST(Sink, StuckOutputNeitherBlocksLoggingNorLosesTheCountOfWhatItDropped) {
  StuckOutput out;
  {
    plog::ScopedSubscriber sub(out.options());
    plog::Target t{"t"};
    const std::uint64_t dropped_before = plog::dropped_lines();
    constexpr int kLines = 10000;
    // The output thread holds the first line and writes nothing more; every later call
    // still returns.
    t.info("line {}", 0);
    while (!out.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 1; i < kLines; ++i) t.info("line {}", i);
    EXPECT_FALSE(plog::flush(std::chrono::milliseconds(100)));
    const std::uint64_t dropped = plog::dropped_lines() - dropped_before;
    EXPECT_GT(dropped, 0u);
    out.open();
    ASSERT_TRUE(plog::flush());
    t.info("after");
    ASSERT_TRUE(plog::flush());

    // The lines that fit, in order, then the count of the rest, then what came later.
    ASSERT_GE(out.lines.size(), 3u);
    const std::size_t kept = out.lines.size() - 2;
    EXPECT_EQ(kept + dropped, std::size_t{kLines});
    for (std::size_t i = 0; i < kept; ++i) {
      ASSERT_NE(out.lines[i].find(": line " + std::to_string(i) + "\n"), std::string::npos) << out.lines[i];
    }
    EXPECT_NE(out.lines[kept].find(" WARN log: " + std::to_string(dropped) +
                                   " log lines dropped: the output did not keep up\n"),
              std::string::npos)
        << out.lines[kept];
    EXPECT_NE(out.lines.back().find(": after\n"), std::string::npos);
  }
}

TEST(Sink, LinesForAScopedWriterAreWrittenBeforeItGoes) {
  for (int round = 0; round < 20; ++round) {
    auto out = std::make_unique<Lines>();
    {
      plog::ScopedSubscriber sub(out->options(plog::Filter::info()));
      for (int i = 0; i < 50; ++i) plog::Target{"t"}.info("{}", i);
    }
    EXPECT_EQ(out->lines.size(), 50u);
    out.reset();  // a late write to it would be a use after free
  }
}

TEST(ForeignRecords, PassTheSameFilterUnderTheirOwnTarget) {
  Lines out;
  plog::ScopedSubscriber sub(out.options(*plog::Filter::parse("info,libnice=debug")));
  EXPECT_TRUE(plog::enabled("libnice", Level::Debug));
  EXPECT_FALSE(plog::enabled("usrsctp", Level::Debug));
  EXPECT_EQ(plog::max_level(), Level::Debug);
  plog::write("libnice", Level::Debug, "agent created");
  plog::write("usrsctp", Level::Debug, "dropped by the filter");
  ASSERT_TRUE(plog::flush());
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("DEBUG libnice: agent created"), std::string::npos);
}

TEST(Capture, SeesEveryRecordWhateverTheFilter) {
  Lines out;
  plog::ScopedSubscriber sub(out.options(plog::Filter()));
  plog::Capture outer;
  {
    plog::Capture inner;
    plog::Target{"t"}.debug("one {}", 1);
    plog::write("glib", Level::Trace, "two");
    EXPECT_EQ(inner.messages(), (std::vector<std::string>{"one 1", "two"}));
    auto records = inner.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].target, "glib");
    EXPECT_EQ(records[1].level, Level::Trace);
  }
  plog::Target{"t"}.info("three");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"one 1", "two", "three"}));
  outer.clear();
  EXPECT_TRUE(outer.messages().empty());
  EXPECT_TRUE(out.lines.empty());  // the filter writes nothing
}

TEST(Install, OnlyOnce) {
  static Lines out;  // stays the process's subscriber
  auto first = plog::install(out.options(plog::Filter::info()));
  ASSERT_TRUE(first);
  plog::Target{"t"}.info("after install");
  auto second = plog::install(out.options(plog::Filter::info()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a global default subscriber has already been set");
  ASSERT_TRUE(plog::flush());
  ASSERT_EQ(out.lines.size(), 1u);
}

#include "stun/credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform::stun;

namespace {

const std::uint8_t kId[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

std::vector<std::uint8_t> message(std::uint16_t type, std::string_view user, std::string_view key) {
  Builder b(type, kId);
  if (!user.empty()) b.add(attribute::kUsername, user);
  if (!key.empty()) b.add_integrity(key);
  b.add_fingerprint();
  return {b.bytes().begin(), b.bytes().end()};
}

}  // namespace

TEST(StunCredentialsTest, OnlyThePeersOwnChecksAndAnswersCount) {
  // We are "srv" with password "srv-pwd"; the peer is "cli" with "cli-pwd".
  const ShortTermCredentials us{"srv", "srv-pwd", "cli", "cli-pwd"};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool from_peer;
  };
  const std::vector<Case> cases = {
      {"the peer's check", message(kBindingRequest, "srv:cli", "srv-pwd"), true},
      {"its answer to our check", message(kBindingSuccess, "", "cli-pwd"), true},
      {"a check signed with its own password", message(kBindingRequest, "srv:cli", "cli-pwd"), false},
      {"an answer signed with ours", message(kBindingSuccess, "", "srv-pwd"), false},
      {"a check to another session", message(kBindingRequest, "srv:cl1", "srv-pwd"), false},
      {"the usernames the other way round", message(kBindingRequest, "cli:srv", "srv-pwd"), false},
      {"a longer username", message(kBindingRequest, "srv:cli:x", "srv-pwd"), false},
      {"an unsigned check", message(kBindingRequest, "srv:cli", ""), false},
      {"an unsigned answer", message(kBindingSuccess, "", ""), false},
      {"an error answer", message(kBindingError, "", "cli-pwd"), false},
      {"an indication", message(0x0011, "", "cli-pwd"), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(signed_by_peer(*parsed, us), c.from_peer) << c.name;
  }
  // Before the peer's password is known, nothing is the peer's: an empty key is no secret.
  auto unsigned_answer = parse(message(kBindingSuccess, "", "x"));
  EXPECT_FALSE(signed_by_peer(*unsigned_answer, {"srv", "srv-pwd", "cli", ""}));
}

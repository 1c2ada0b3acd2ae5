#include "net/interfaces.hpp"

#include <gtest/gtest.h>

namespace {

using platform::net::IpAddress;

TEST(Interfaces, AddressText) {
  EXPECT_EQ(IpAddress::v4(192, 168, 1, 20).to_string(), "192.168.1.20");
  EXPECT_EQ(IpAddress::v4(0, 0, 0, 0).to_string(), "0.0.0.0");
  IpAddress v6{IpAddress::Family::V6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(v6.to_string(), "fe80::1");
}

}  // namespace

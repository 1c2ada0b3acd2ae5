#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(Result, HoldsValueOrError) {
  base::Result<int> ok = 7;
  base::Result<int> bad = base::unexpected("no port");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no port");
}

TEST(Result, SameTypeForValueAndErrorStaysApart) {
  base::Result<std::string> ok = std::string("value");
  base::Result<std::string> bad = base::unexpected(std::string("error"));
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), "value");
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "error");
}

TEST(Result, MovesOnlyValues) {
  base::Result<std::unique_ptr<int>> r = std::make_unique<int>(3);
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 3);
  base::Result<void> v;
  EXPECT_TRUE(v);
  base::Result<void> e = base::unexpected("closed");
  EXPECT_EQ(e.error(), "closed");
}

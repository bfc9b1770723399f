#include "errors/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace mesh {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) {
    return errorf("odd number: {}", n);
  }
  return n / 2;
}

Status quarter(int n) {
  MESH_TRY_WRAP(half(n), "failed to halve");
  return success();
}

TEST(Result, HoldsValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "odd number: 3");
}

TEST(Result, WrapAddsPrefixAsErrorsPassUp) {
  EXPECT_TRUE(quarter(4).ok());
  auto status = quarter(5);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to halve: odd number: 5");
}

TEST(Result, MovesOnlyValues) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace mesh

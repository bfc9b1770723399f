/*
 * Checks Result, Status and the error-passing macros with small helpers that halve integers and
 * fail on odd ones. The helpers call one another, so the input decides at which step the chain
 * breaks, and the expected message shows whether that step passed the error on unchanged or put a
 * prefix before it. The death tests cover reading the side of a result that it does not hold,
 * which ends the process.
 */
#include "errors/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace mesh {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) {
    return errorf("odd number: {}", n);
  }
  return n / 2;
}

Status quarter(int n) {
  // The halved number is dropped and success of this one step is enough: quarter(6) succeeds
  // although 6 is not a multiple of four.
  MESH_TRY_WRAP(half(n), "failed to halve");
  return success();
}

Status checkEven(int n) {
  if (n % 2 != 0) {
    return errorf("odd number: {}", n);
  }
  return success();
}

Status quarterUnwrapped(int n) {
  MESH_TRY(checkEven(n));
  MESH_TRY(checkEven(n / 2));
  return success();
}

Result<int> eighth(int n) {
  MESH_ASSIGN_OR_RETURN(int halved, half(n));
  MESH_ASSIGN_OR_RETURN(auto quartered, half(halved));
  MESH_ASSIGN_OR_RETURN_WRAP(int result, half(quartered), "failed to halve a quarter");
  return result;
}

Result<std::string> describeHalf(int n) {
  std::string text = "none";
  int halved = 0;
  MESH_ASSIGN_OR_RETURN(halved, half(n));  // an existing variable
  text = std::to_string(halved);
  return text;
}

Result<std::unique_ptr<int>> boxedHalf(int n) {
  MESH_ASSIGN_OR_RETURN(int halved, half(n));
  // The unique_ptr converts to a successful Result on return, so move-only types need no wrapping
  // by hand.
  return std::make_unique<int>(halved);
}

Result<int> unboxedHalf(int n) {
  MESH_ASSIGN_OR_RETURN(std::unique_ptr<int> boxed, boxedHalf(n));
  return *boxed;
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
  // The move is needed because a unique_ptr cannot be copied out of the Result.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

TEST(Result, TryReturnsTheErrorUnchanged) {
  EXPECT_TRUE(quarterUnwrapped(8).ok());
  auto first = quarterUnwrapped(3);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "odd number: 3");
  // 6 passes the first check and its half, 3, fails the second, so this covers an error from the
  // later macro.
  auto second = quarterUnwrapped(6);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "odd number: 3");
}

TEST(Result, AssignOrReturnDeclaresTheValueOrReturnsTheError) {
  auto good = eighth(40);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  // 6 halves to 3, which fails in the second step, where no prefix is added.
  auto unchanged = eighth(6);
  ASSERT_FALSE(unchanged.ok());
  EXPECT_EQ(unchanged.error().message(), "odd number: 3");
  // 12 halves to 6 and then 3, so the failure falls in the third step, the one that wraps.
  auto wrapped = eighth(12);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message(), "failed to halve a quarter: odd number: 3");
}

TEST(Result, AssignOrReturnAssignsAnExistingVariable) {
  auto good = describeHalf(10);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "5");
  auto bad = describeHalf(7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "odd number: 7");
}

TEST(Result, AssignOrReturnMovesOnlyValues) {
  auto good = unboxedHalf(14);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(unboxedHalf(9).ok());
}

using ResultDeathTest = ::testing::Test;

TEST_F(ResultDeathTest, ValueOfAnErrorAbortsNamingTheError) {
  auto bad = half(3);
  EXPECT_DEATH((void)bad.value(), "value\\(\\) called on an error.*odd number: 3");
  EXPECT_DEATH((void)*bad, "value\\(\\) called on an error");
  // The death statement runs in a child process, so this move leaves the parent's object as it
  // was.
  EXPECT_DEATH((void)std::move(bad).value(), "value\\(\\) called on an error");
  const Result<std::string> constBad = Error("no text");
  EXPECT_DEATH((void)constBad->size(), "value\\(\\) called on an error.*no text");
}

TEST_F(ResultDeathTest, ErrorOfASuccessAborts) {
  auto good = half(8);
  EXPECT_DEATH((void)good.error(), "error\\(\\) called on a success");
  Status fine = success();
  EXPECT_DEATH((void)fine.error(), "error\\(\\) called on a success");
}

}  // namespace
}  // namespace mesh

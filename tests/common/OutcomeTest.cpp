#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "common/Outcome.h"

namespace {

Outcome checked(bool good)
{
    if (!good)
        return Failure{"the folder cannot be created: No space left on device"};
    return {};
}

Result<std::unique_ptr<int>> made(bool good)
{
    if (!good)
        return Failure{"nothing to make"};
    return std::make_unique<int>(7);
}

}  // namespace

TEST(Outcome, IsDoneOrCarriesItsReason)
{
    const Outcome done = checked(true);
    EXPECT_TRUE(done.ok());
    EXPECT_TRUE(static_cast<bool>(done));
    EXPECT_EQ(done.reason(), "");

    const Outcome failed = checked(false);
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(static_cast<bool>(failed));
    EXPECT_EQ(failed.reason(), "the folder cannot be created: No space left on device");

    // A failure whose reason is empty is still a failure.
    EXPECT_FALSE(Outcome(Failure{}).ok());
}

TEST(Outcome, ResultHoldsAValueOrAFailureEvenOfTheSameType)
{
    Result<std::unique_ptr<int>> value = made(true);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(**value, 7);
    EXPECT_EQ(value.reason(), "");
    EXPECT_TRUE(value.outcome().ok());
    const std::unique_ptr<int> taken = std::move(value).value();
    EXPECT_EQ(*taken, 7);

    const Result<std::unique_ptr<int>> failed = made(false);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.reason(), "nothing to make");
    EXPECT_EQ(failed.outcome().reason(), "nothing to make");

    // A text value and a failure's reason never mix, empty ones included.
    const Result<std::string> text = std::string();
    EXPECT_TRUE(text.ok());
    EXPECT_EQ(text->size(), 0u);
    const Result<std::string> noText = Failure{""};
    EXPECT_FALSE(noText.ok());

    // Equal to a value only when it holds that value: a failure, even with the same text, equals none.
    EXPECT_TRUE(text == std::string());
    EXPECT_FALSE(text != std::string());
    EXPECT_FALSE(noText == std::string());
    EXPECT_TRUE(noText != std::string());
}

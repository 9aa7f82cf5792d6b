/*
 * Checks that a Result or Status holds either a value or an error, and how each reads back,
 * including the fallback and the throw.
 */
#include "util/result.h"

#include <gtest/gtest.h>

using util::Result;

TEST(Result, HoldsValueOrError) {
    Result<int> good = 3;
    Result<int> bad = util::err("nope");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "nope");
    EXPECT_EQ(bad.value_or(7), 7);
    EXPECT_THROW((void)bad.value(), std::logic_error);

    util::Status<> done;
    util::Status<> failed = util::err(std::string("disk full"));
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(failed.error(), "disk full");
}

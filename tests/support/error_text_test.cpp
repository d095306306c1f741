#include "tests/support/error_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ErrorText, TakesOnlyTheNamedKindOfError) {
    using TestSupport::errorText;
    EXPECT_EQ(errorText([] { throw std::runtime_error("broken"); }), "broken");
    EXPECT_EQ(errorText([] {}), "");
    // A failure of another kind is not mistaken for the expected one.
    EXPECT_THROW(errorText([] { throw std::invalid_argument("stoul"); }), std::invalid_argument);
    EXPECT_EQ(errorText<std::exception>([] { throw std::invalid_argument("stoul"); }), "stoul");
}

}  // namespace

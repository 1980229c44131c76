// Error values: ownership of texts, codes, system-call causes.
#include "common/exception.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Vardent {
namespace {

TEST(ErrorTest, DefaultIsSuccess) {
  Error error;
  EXPECT_EQ(error.GetCode(), 0u);
  EXPECT_EQ(error.GetMessage().Get(), nullptr);
  EXPECT_TRUE(error.GetParams().Empty());
  EXPECT_EQ(Success().GetCode(), 0u);
}

TEST(ErrorTest, ThrowApiFailNamesSiteAndCause) {
  try {
    errno = 4;
    VARDENT_THROW_API_FAIL(0x980001, "common/some_site.h", 77, "Site");
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980001u);
    EXPECT_EQ(error.GetLine(), 77u);
    EXPECT_STREQ(error.GetFile().Get(), "common/some_site.h");
    EXPECT_STREQ(error.GetFunction().Get(), "Site");
    EXPECT_STREQ(error.GetMessage().Get(), "System call failed with error: %1%.");
    return;
  }
  FAIL() << "nothing thrown";
}

}  // namespace
}  // namespace Vardent

// Placeholder filling, printf formatting and the text form of errors.
#include "trace/formatter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/exception.h"

namespace Vardent::Trace {
namespace {

TEST(ErrorToTextTest, SuccessAndNestedCause) {
  EXPECT_EQ(ErrorToText(Error()), "Success");
  try {
    errno = 4;
    VARDENT_THROW_API_FAIL(0x980041, "common/condition", 75, "Wait");
  } catch (const Error& error) {
    EXPECT_EQ(ErrorToText(error),
              std::string("E:980041: common/condition:75 (Wait) System call failed with error: "
                          "E:4: common/exception:450 (ThrowApiFail) ") +
                  std::strerror(4) + ".");
  }
}

}  // namespace
}  // namespace Vardent::Trace

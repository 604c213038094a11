#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace {

// The values read as std::error_code values of their own category, with messages in plain words.
TEST(IoError, CodesAndMessages) {
  std::error_code eof = base::io_error::eof;
  EXPECT_TRUE(eof);
  EXPECT_EQ(eof, base::io_error::eof);
  EXPECT_NE(eof, base::io_error::would_block);
  EXPECT_STREQ(eof.category().name(), "io");
  EXPECT_EQ(eof.message(), "end of file");
  EXPECT_EQ(std::error_code(base::io_error::would_block).message(), "operation would block");
  EXPECT_EQ(std::error_code(base::io_error::operation_aborted).message(), "operation aborted");
  EXPECT_EQ(std::error_code(base::io_error::host_not_found).message(), "host not found");
  // Not the errno values of the same names.
  EXPECT_NE(std::error_code(base::io_error::would_block), std::errc::operation_would_block);
  EXPECT_NE(std::error_code(base::io_error::operation_aborted), std::error_code(ECANCELED, std::system_category()));
}

}  // namespace

/*
 * Pins the two forms of errno text: the C library's sentence as given, and the lowercase form with
 * its exceptions.
 */
#include "errors/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mesh {
namespace {

TEST(ErrnoText, KeepsTheSystemSentence) {
  EXPECT_EQ(errnoText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(4242), "Unknown error 4242");
}

TEST(ErrnoText, LowercaseFormStartsWithASmallLetter) {
  EXPECT_EQ(lowercaseErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(lowercaseErrnoText(EACCES), "permission denied");
  // The C library has no description for 4242, so this form builds its own text from the number.
  EXPECT_EQ(lowercaseErrnoText(4242), "errno 4242");
}

TEST(ErrnoText, AcronymsKeepTheirCapitals) {
  EXPECT_EQ(lowercaseFirstLetter("I/O possible"), "i/O possible");
  EXPECT_EQ(lowercaseFirstLetter("EOF"), "EOF");
  EXPECT_EQ(lowercaseFirstLetter("TLS handshake failed"), "TLS handshake failed");
  EXPECT_EQ(lowercaseFirstLetter("Bad file descriptor"), "bad file descriptor");
  EXPECT_EQ(lowercaseFirstLetter("already small"), "already small");
  EXPECT_EQ(lowercaseFirstLetter(""), "");
  EXPECT_EQ(lowercaseFirstLetter("X"), "x");
  EXPECT_EQ(lowercaseErrnoText(EIO), "input/output error");
}

}  // namespace
}  // namespace mesh

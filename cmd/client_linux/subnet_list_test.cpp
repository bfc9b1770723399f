#include "client_linux/subnet_list.h"

#include <gtest/gtest.h>

namespace mesh::frontend {
namespace {

struct SplitCase {
  std::string text;
  std::vector<std::string> pieces;
};

class SplitSubnets : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSubnets, KeepsOrderAndEmptyPiecesAndTrimsEachPiece) {
  EXPECT_EQ(splitSubnets(GetParam().text), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitSubnets,
    ::testing::Values(
        SplitCase{"10.0.0.0/24", {"10.0.0.0/24"}},
        SplitCase{" 10.0.0.0/24 , 192.168.1.0/24 ", {"10.0.0.0/24", "192.168.1.0/24"}},
        SplitCase{"10.0.0.0/24,", {"10.0.0.0/24", ""}},
        SplitCase{",10.0.0.0/24", {"", "10.0.0.0/24"}}, SplitCase{"", {""}},
        SplitCase{",", {"", ""}}, SplitCase{" , ,", {"", "", ""}},
        SplitCase{"b,a,c", {"b", "a", "c"}}, SplitCase{"\t\n\v\f\r 10.0.0.0/8\r\n", {"10.0.0.0/8"}},
        // Inner white space stays: only the ends are trimmed.
        SplitCase{" 10.0.0.0 /24 ", {"10.0.0.0 /24"}},
        // Unicode white space at both ends.
        SplitCase{"\u0085\u00A0\u1680a\u2000\u2001\u2002\u2003\u2004\u2005", {"a"}},
        SplitCase{"\u2006\u2007\u2008\u2009\u200A b\u2028\u2029\u202F\u205F\u3000", {"b"}},
        // Characters that look blank but are not white space stay.
        SplitCase{"\u200Bc\u200B,\uFEFFd", {"\u200Bc\u200B", "\uFEFFd"}},
        // A broken UTF-8 sequence is not white space, even when it ends like one.
        SplitCase{"\xA0x\xC2", {"\xA0x\xC2"}}, SplitCase{"x\x80\x80", {"x\x80\x80"}}));

TEST(TrimSpace, AllBlankBecomesEmpty) {
  EXPECT_EQ(trimSpace(" \t\u3000\n"), "");
  EXPECT_EQ(trimSpace("\u00A0"), "");
}

}  // namespace
}  // namespace mesh::frontend

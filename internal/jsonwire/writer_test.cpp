/*
 * Pins down the exact bytes of outgoing messages and of the JSON strings inside them. The marshal
 * tests fill a request and compare the whole message text, so member order, spacing and omitted
 * members are all part of the expectation. The table at the end calls appendJsonString directly
 * for escapes that would be awkward to reach through a request.
 */
#include "jsonwire/jsonwire.h"
#include "jsonwire/string_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace mesh::jsonwire {
namespace {

// Parentheses matter: with braces this would be a string of two characters.
const std::string kKey(64, 'a');

// The subnets keep the order in which the request lists them.
TEST(MarshalRegister, RouterRegistrationMatchesTheWireExampleByteForByte) {
  types::RegisterRequest request;
  request.NodeName = "gw-1";
  request.PublicKey = kKey;
  request.IsSubnetRouter = true;
  request.Subnets = {"192.168.1.0/24", "10.0.1.0/24"};
  EXPECT_EQ(marshalRegister(request),
            R"({"type":"register","payload":{"node_name":"gw-1","public_key":")" + kKey +
                R"(","is_subnet_router":true,"subnets":["192.168.1.0/24","10.0.1.0/24"]}})");
}

// An unset endpoint leaves its member out entirely instead of writing an empty string, while the
// router flag is written even when false.
TEST(MarshalRegister, NonRouterWritesNoEndpointAndNoSubnets) {
  types::RegisterRequest request;
  request.NodeName = "node-a";
  request.PublicKey = kKey;
  EXPECT_EQ(marshalRegister(request),
            R"({"type":"register","payload":{"node_name":"node-a","public_key":")" + kKey +
                R"(","is_subnet_router":false}})");
}

// The braces pass a default request, which still yields a complete payload.
TEST(MarshalRegister, EmptyRequiredFieldsAreStillWritten) {
  EXPECT_EQ(
      marshalRegister({}),
      R"({"type":"register","payload":{"node_name":"","public_key":"","is_subnet_router":false}})");
}

TEST(MarshalRegister, EndpointGoesBetweenKeyAndRouterFlagWhenSet) {
  types::RegisterRequest request;
  request.NodeName = "n";
  request.PublicKey = "k";
  request.Endpoint = "198.51.100.1:51820";
  EXPECT_EQ(
      marshalRegister(request),
      R"({"type":"register","payload":{"node_name":"n","public_key":"k","endpoint":"198.51.100.1:51820","is_subnet_router":false}})");
}

TEST(MarshalUpdate, MatchesTheWireExampleByteForByte) {
  types::UpdateRequest request;
  request.NodeID = "node-3";
  EXPECT_EQ(marshalUpdate(request), R"({"type":"update","payload":{"node_id":"node-3"}})");
}

// Same rule as for registration: an empty endpoint means no member, so the two update tests differ
// just by that field.
TEST(MarshalUpdate, WritesEndpointOnlyWhenSet) {
  types::UpdateRequest request;
  request.NodeID = "node-3";
  request.Endpoint = "h:1";
  EXPECT_EQ(marshalUpdate(request),
            R"({"type":"update","payload":{"node_id":"node-3","endpoint":"h:1"}})");
}

TEST(MarshalRegister, NodeNameIsEscaped) {
  types::RegisterRequest request;
  request.NodeName = "a<b>&\xff";
  request.PublicKey = "k";
  EXPECT_EQ(
      marshalRegister(request),
      R"({"type":"register","payload":{"node_name":"a\u003cb\u003e\u0026\ufffd","public_key":"k","is_subnet_router":false}})");
}

// An input text and the complete JSON string expected for it, including the outer quotes.
struct EscapeCase {
  std::string name;
  std::string text;
  std::string json;
};

class StringEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscapes, AreWrittenExactly) {
  std::string out;
  appendJsonString(out, GetParam().text);
  EXPECT_EQ(out, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, StringEscapes,
    testing::Values(
        EscapeCase{"plain", "gw-1", R"("gw-1")"}, EscapeCase{"empty", "", R"("")"},
        EscapeCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
        EscapeCase{"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        EscapeCase{"other_controls_lowercase_hex", std::string("\x00\x01\x1f\x0b", 4),
                   R"("\u0000\u0001\u001f\u000b")"},
        EscapeCase{"html", "<>&", R"("\u003c\u003e\u0026")"},
        EscapeCase{"del_and_slash_unchanged", "\x7f/", "\"\x7f/\""},
        EscapeCase{"line_separators",
                   "a\xE2\x80\xA8"
                   "b\xE2\x80\xA9",
                   R"("a\u2028b\u2029")"},
        EscapeCase{"other_non_ascii_unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
                   "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
        EscapeCase{"lone_continuation",
                   "a\x80"
                   "b",
                   R"("a\ufffdb")"},
        EscapeCase{"invalid_lead_bytes", "\xC0\xC1\xF5\xFF", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"overlong_two_bytes", "\xC0\xAF", R"("\ufffd\ufffd")"},
        EscapeCase{"overlong_three_bytes", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"overlong_four_bytes", "\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"above_max_code_point", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"max_code_point_kept", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        EscapeCase{"truncated_sequence_each_byte",
                   "\xE2\x82"
                   "A",
                   R"("\ufffd\ufffdA")"},
        EscapeCase{"truncated_at_end", "x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")"},
        EscapeCase{"broken_line_separator", "\xE2\x80", R"("\ufffd\ufffd")"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mesh::jsonwire

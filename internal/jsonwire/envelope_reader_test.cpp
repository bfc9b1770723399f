/*
 * Checks what the envelope pass accepts, what it refuses and which part of the text it takes as
 * the payload. Inputs go through readEnvelope, which runs the text-only reader and the full decode
 * on the same bytes and requires the same outcome, kind and fault text from both. Accepted
 * payloads come back as text, so payloadValue has the oracle decoder read them before they are
 * compared. Two tables hold the accepted and the refused inputs; the single tests after them cover
 * the nesting limit on both sides of its edge and the form in which payload values are compared.
 */
#include "jsonwire/envelope_reader.h"
#include "jsonwire/jsonwire.h"
#include "jsonwire_oracle/document_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mesh::jsonwire {
namespace {

using Json = nlohmann::json;

// The reader keeps the payload as text; the tables state it as the generic value that text
// reads as (numbers as doubles, objects ordered by member name), absent being null.
Json payloadValue(const std::optional<std::string>& payloadText) {
  // A missing payload and an explicit null both arrive here as nothing and both become a null
  // value, which is what a row without an expected payload is compared with.
  if (!payloadText) {
    return Json();
  }
  // The text is put back under a "payload" member because the oracle reads whole messages. This
  // also tests the cut itself: a slice of {"t":1} that lost its closing brace would no longer
  // parse here.
  Result<oracle::DocumentMessage> read =
      oracle::readDocumentMessage(R"({"payload":)" + *payloadText + "}");
  EXPECT_TRUE(read.ok()) << *payloadText;
  // EXPECT_TRUE does not leave the function, so a failed read needs a value of its own; touching
  // read->Payload would be wrong then. The marker string differs from the expected payloads, so
  // the caller's comparison fails too.
  return read.ok() ? std::move(read->Payload) : Json("<unreadable payload text>");
}

// The envelope as the reader finds it, with a check that the full decode agrees on the outcome.
Result<EnvelopeText> readEnvelope(const std::string& input) {
  Result<EnvelopeText> envelope = readEnvelopeText(input);
  const Result<types::Message> message = unmarshalMessage(input);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns one.
  EXPECT_EQ(message.ok(), envelope.ok());
  // When only one of the two succeeded, the mismatch is already reported above, and neither branch
  // runs: one result has no value and the other has no error to read.
  if (message.ok() && envelope.ok()) {
    EXPECT_EQ(message->Type, envelope->Type);
  } else if (!message.ok() && !envelope.ok()) {
    EXPECT_EQ(message.error().message(), envelope.error().message());
  }
  // Only the envelope is handed on. The record that unmarshalMessage decoded from the payload is
  // not compared with anything here.
  return envelope;
}

struct EnvelopeCase {
  // Becomes the suffix of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string input;
  std::string type;             // expected kind
  std::optional<Json> payload;  // expected payload; nothing means absent (null)
};

class AcceptedEnvelopes : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(AcceptedEnvelopes, DecodeToKindAndPayload) {
  const auto& c = GetParam();
  const Result<EnvelopeText> message = readEnvelope(c.input);
  // Has to stop the test on failure, since the next lines read through the result.
  ASSERT_TRUE(message.ok()) << message.error().message();
  EXPECT_EQ(message->Type, c.type);
  EXPECT_EQ(payloadValue(message->Payload), c.payload.value_or(Json()));
}

// Repeated members show the order rule: with "payload":1 and then "PAYLOAD":"x" the string stays,
// while a final null removes an earlier 1. Invalid UTF-8 is replaced byte by byte: E2 82 gives two
// U+FFFD, and ED A0 80, an encoded surrogate, gives three. In the expected text before "A" the
// literal is split in two, because a hex escape takes every hex digit that follows and would
// swallow the A.
INSTANTIATE_TEST_SUITE_P(
    Reader, AcceptedEnvelopes,
    testing::Values(
        EnvelopeCase{"pong", R"({"type":"pong"})", "pong", std::nullopt},
        EnvelopeCase{"pong_with_payload", R"({"type":"pong","payload":{"t":1}})", "pong",
                     Json{{"t", 1.0}}},
        EnvelopeCase{"kinds_keep_their_case", R"({"type":"Peers","payload":[]})", "Peers",
                     Json::array()},
        EnvelopeCase{"upper_case_kind", R"({"type":"REGISTER"})", "REGISTER", std::nullopt},
        EnvelopeCase{"null_message", "null", "", std::nullopt},
        EnvelopeCase{"null_message_with_spaces", " \t\r\nnull\n ", "", std::nullopt},
        EnvelopeCase{"empty_object", "{}", "", std::nullopt},
        EnvelopeCase{"member_names_without_case", R"({"TYPE":"peers","Payload":[]})", "peers",
                     Json::array()},
        EnvelopeCase{"mixed_case_name", R"({"tYpE":"x"})", "x", std::nullopt},
        EnvelopeCase{"non_ascii_name_does_not_match", "{\"typ\xC3\xA9\":\"x\"}", "", std::nullopt},
        EnvelopeCase{"type_null_leaves_kind_empty", R"({"type":null})", "", std::nullopt},
        EnvelopeCase{"type_null_keeps_earlier_kind", R"({"type":"peers","type":null})", "peers",
                     std::nullopt},
        EnvelopeCase{"later_type_wins", R"({"type":"a","Type":"b"})", "b", std::nullopt},
        EnvelopeCase{"exact_then_fold_later_wins", R"({"Type":"b","type":"a"})", "a", std::nullopt},
        EnvelopeCase{"later_payload_wins", R"({"payload":1,"PAYLOAD":"x"})", "", Json("x")},
        EnvelopeCase{"null_payload_is_absent", R"({"type":"x","payload":1,"payload":null})", "x",
                     std::nullopt},
        EnvelopeCase{"unknown_members_skipped",
                     R"({"id":7,"extra":{"type":"no"},"type":"peers","more":[1,{"a":null}]})",
                     "peers", std::nullopt},
        EnvelopeCase{"escapes_resolved_in_kind", R"({"type":"p\u0065ers"})", "peers", std::nullopt},
        EnvelopeCase{"escaped_member_name", R"({"\u0074ype":"peers"})", "peers", std::nullopt},
        EnvelopeCase{"repeated_payload_member_keeps_last",
                     R"({"payload":{"a":1,"b":true,"a":"last"}})", "",
                     Json{{"a", "last"}, {"b", true}}},
        EnvelopeCase{"payload_scalars", R"({"payload":[1,-2.5,"s",true,false,null,{}]})", "",
                     Json::parse(R"([1.0,-2.5,"s",true,false,null,{}])")},
        EnvelopeCase{"tiny_number_is_zero_not_fault", R"({"payload":1e-400})", "", Json(0.0)},
        EnvelopeCase{"big_integer_text_is_a_double",
                     R"({"payload":123456789012345678901234567890})", "",
                     Json(123456789012345678901234567890.0)},
        EnvelopeCase{"invalid_utf8_in_kind", "{\"type\":\"pe\xFFrs\"}", "pe\xEF\xBF\xBDrs",
                     std::nullopt},
        EnvelopeCase{"invalid_utf8_each_byte", "{\"type\":\"\xE2\x82\"}",
                     "\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
        EnvelopeCase{"invalid_utf8_in_payload", "{\"payload\":{\"k\xC0\":[\"a\xED\xA0\x80\"]}}", "",
                     Json{{"k\xEF\xBF\xBD", {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}}},
        EnvelopeCase{"lone_surrogate_escapes", R"({"type":"\ud800x\udc00"})",
                     "\xEF\xBF\xBDx\xEF\xBF\xBD", std::nullopt},
        EnvelopeCase{"high_surrogate_before_other_escape", R"({"type":"\ud800\u0041"})",
                     "\xEF\xBF\xBD"
                     "A",
                     std::nullopt},
        EnvelopeCase{"surrogate_pair_kept", R"({"type":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80",
                     std::nullopt},
        EnvelopeCase{"valid_non_ascii_kept", "{\"type\":\"\xC3\xA9\xE2\x80\xA8\"}",
                     "\xC3\xA9\xE2\x80\xA8", std::nullopt}),
    [](const testing::TestParamInfo<EnvelopeCase>& info) { return info.param.name; });

struct FaultCase {
  std::string name;
  std::string input;
  // Only a piece is compared, because the parser's own messages also carry a position and details
  // of the token.
  std::string descriptionPart;  // a piece of the fault's description
};

class RejectedEnvelopes : public testing::TestWithParam<FaultCase> {};

TEST_P(RejectedEnvelopes, AreFaults) {
  const auto& c = GetParam();
  const Result<EnvelopeText> message = readEnvelope(c.input);
  // Stops here on an accepted input, because error() may be read only from a failed result.
  ASSERT_FALSE(message.ok());
  EXPECT_NE(message.error().message().find(c.descriptionPart), std::string::npos)
      << message.error().message();
}

// The rows cover two kinds of fault. A wrong type, as in {"type":5}, is noted and the parse goes
// on, so it is reported only if the rest is sound; in {"type":5, the text then breaks off and the
// parse error is reported instead. A syntax error or a number beyond the range of a double, such
// as 1e400, ends the parse at once, even inside a payload.
INSTANTIATE_TEST_SUITE_P(
    Reader, RejectedEnvelopes,
    testing::Values(
        FaultCase{"type_number", R"({"type":5})", "cannot unmarshal number into field \"type\""},
        FaultCase{"type_bool", R"({"type":true})", "cannot unmarshal bool"},
        FaultCase{"type_object", R"({"type":{"a":1}})", "cannot unmarshal object"},
        FaultCase{"type_array", R"({"TYPE":["peers"]})", "cannot unmarshal array"},
        FaultCase{"overflow_in_payload", R"({"type":"peers","payload":[{"keep_alive":1e400}]})",
                  "number overflow"},
        FaultCase{"negative_overflow", R"({"payload":-1e400})", "number overflow"},
        FaultCase{"string_message", R"("peers")", "cannot unmarshal string into a message"},
        FaultCase{"number_message", "5", "cannot unmarshal number into a message"},
        FaultCase{"bool_message", "true", "cannot unmarshal bool into a message"},
        FaultCase{"array_message", R"([{"type":"peers"}])", "cannot unmarshal array"},
        FaultCase{"empty", "", "parse error"}, FaultCase{"only_space", "  ", "parse error"},
        FaultCase{"second_value", R"({"type":"pong"} {})", "parse error"},
        FaultCase{"trailing_garbage", R"({"type":"pong"}x)", "parse error"},
        FaultCase{"truncated", R"({"type":"pong")", "parse error"},
        FaultCase{"trailing_comma", R"({"type":"pong",})", "parse error"},
        FaultCase{"single_quotes", R"({'type':'pong'})", "parse error"},
        FaultCase{"bad_literal", R"({"type":nul})", "parse error"},
        FaultCase{"leading_zero", R"({"payload":01})", "parse error"},
        FaultCase{"raw_control_in_string", "{\"type\":\"a\nb\"}", "parse error"},
        FaultCase{"bad_escape", R"({"type":"\x"})", "parse error"},
        FaultCase{"short_unicode_escape", R"({"type":"\u12"})", "parse error"},
        FaultCase{"comment", R"({"type":"pong"/*c*/})", "parse error"},
        FaultCase{"byte_order_mark", "\xEF\xBB\xBF{}", "invalid character"},
        FaultCase{"invalid_byte_outside_string", "{\"type\":\"x\"\xFF}", "parse error"},
        FaultCase{"syntax_error_beats_type_fault", R"({"type":5,)", "parse error"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// nestedArrays(3) gives [[[]]]. The parentheses matter: with braces, std::string would take the
// count and the bracket as two characters.
std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(UnmarshalMessageDepth, TenThousandLevelsAreAccepted) {
  // The envelope object is the first level.
  const std::string input = R"({"type":"peers","payload":)" + nestedArrays(9999) + "}";
  // The envelope's object and 9999 arrays make 10,000 levels, and openContainer refuses only a
  // depth above that.
  const Result<EnvelopeText> message = readEnvelope(input);
  ASSERT_TRUE(message.ok()) << message.error().message();
  EXPECT_EQ(message->Type, "peers");
  // payloadValue wraps the text in an object again, so the oracle meets the same 10,000 levels.
  EXPECT_TRUE(payloadValue(message->Payload).is_array());
}

TEST(UnmarshalMessageDepth, TenThousandAndOneLevelsAreAFault) {
  // One array more than above: 1 + 10,000 levels, so the innermost opening bracket is refused.
  const std::string input = R"({"type":"peers","payload":)" + nestedArrays(10000) + "}";
  const Result<EnvelopeText> message = readEnvelope(input);
  ASSERT_FALSE(message.ok());
  EXPECT_NE(message.error().message().find("exceeded max depth"), std::string::npos);
}

TEST(UnmarshalMessageDepth, TenThousandAndOneBareArraysAreAFault) {
  // The first bracket already notes a type fault, as an array is no message, but the depth fault
  // stops the parse and read() reports that one first.
  const Result<EnvelopeText> message = readEnvelope(nestedArrays(10001));
  ASSERT_FALSE(message.ok());
  EXPECT_NE(message.error().message().find("exceeded max depth"), std::string::npos);
}

TEST(UnmarshalMessageDepth, DeepObjectsInSkippedMembersCountToo) {
  std::string deep;
  // Each round opens one object whose member "a" holds the next, and the innermost value is the 1
  // added below.
  for (int i = 0; i < 10000; ++i) {
    deep += R"({"a":)";
  }
  deep += "1" + std::string(10000, '}');
  // Under "x" the same text lies one level deeper, at 10,001. The depth is counted before the
  // handler looks at whether a container is ignored, so skipped members get no extra room.
  EXPECT_FALSE(readEnvelope(R"({"x":)" + deep + "}").ok());
  // On its own the outermost object is the envelope and "a" an unknown member, which leaves
  // exactly 10,000 levels and an empty envelope.
  EXPECT_TRUE(readEnvelope(deep).ok());
}

TEST(UnmarshalMessageDepth, MillionOpenBracketsFailWithoutExhaustingTheStack) {
  // Refused at bracket 10,001, so the remaining ones are never opened.
  EXPECT_FALSE(readEnvelope(std::string(1000000, '[')).ok());
}

TEST(UnmarshalMessage, PayloadNumbersAreDoubles) {
  const Result<EnvelopeText> message =
      readEnvelope(R"({"payload":{"a":25,"b":-5,"c":18446744073709551615}})");
  ASSERT_TRUE(message.ok()) << message.error().message();
  Json payload = payloadValue(message->Payload);
  for (const auto& [name, value] : payload.items()) {
    // The stored type is checked because nlohmann's == holds 25 and 25.0 to be equal, so a
    // comparison of values would not notice an integer.
    EXPECT_TRUE(value.is_number_float()) << name;
  }
  // 2^64 - 1 has no exact double and rounds to 2^64; the literal rounds the same way, so exact
  // equality holds.
  EXPECT_EQ(payload["c"].get<double>(), 18446744073709551615.0);
}

TEST(UnmarshalMessage, PayloadObjectMembersAreHeldInByteOrder) {
  const Result<EnvelopeText> message =
      readEnvelope(R"({"payload":{"node_id":"a","NODE_ID":"b","\u00e9":1,"Node_Id":"c"}})");
  ASSERT_TRUE(message.ok()) << message.error().message();
  const Json payload = payloadValue(message->Payload);
  std::vector<std::string> names;
  // nlohmann::json keeps members sorted by name, so items() does not follow the text.
  for (const auto& [name, value] : payload.items()) {
    names.push_back(name);
  }
  // Capitals sort before small letters: "NODE_ID" and "Node_Id" part at the second byte, 4F
  // against 6F. The escaped name becomes C3 A9, above all ASCII. Names that differ only in case
  // remain separate members.
  EXPECT_EQ(names, (std::vector<std::string>{"NODE_ID", "Node_Id", "node_id", "\xC3\xA9"}));
}

}  // namespace
}  // namespace mesh::jsonwire

// The payload decoded straight from the message text must come out exactly as when it was first
// built as a generic document and then walked (the reference decoder of the tests): whatever the
// order of "type" and "payload", repeated members, case variants and values of the wrong type.
#include "jsonwire/jsonwire.h"
#include "jsonwire_oracle/document_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::jsonwire {
namespace {

types::Message decode(const std::string& text) {
  Result<types::Message> direct = unmarshalMessage(text);
  const Result<types::Message> reference = oracle::decodeMessage(text);
  EXPECT_EQ(direct.ok(), reference.ok()) << text;
  if (!direct.ok() || !reference.ok()) {
    return {};
  }
  EXPECT_TRUE(oracle::sameMessage(*direct, *reference)) << text;
  return std::move(*direct);
}

TEST(DirectDecoding, KindAfterThePayload) {
  const auto message = decode(R"({"payload":[{"public_key":"k"},0],"type":"peers"})");
  ASSERT_EQ(message.Peers.size(), 1u);
  EXPECT_EQ(message.Peers[0].PublicKey, "k");
  EXPECT_EQ(message.NonPeersAtEnd, 1u);
}

TEST(DirectDecoding, KindChangedAfterThePayload) {
  const auto message =
      decode(R"({"type":"register","payload":[{"public_key":"k"}],"TYPE":"peers"})");
  ASSERT_EQ(message.Peers.size(), 1u);
  EXPECT_EQ(message.Register.Peers.size(), 0u);
}

TEST(DirectDecoding, LaterPayloadReplacesTheEarlier) {
  const auto message = decode(
      R"({"type":"peers","payload":[{"public_key":"a"}],"Payload":[{"public_key":"b"},{}]})");
  ASSERT_EQ(message.Peers.size(), 1u);
  EXPECT_EQ(message.Peers[0].PublicKey, "b");
  EXPECT_EQ(message.NonPeersAtEnd, 1u);
}

TEST(DirectDecoding, NullPayloadAfterwardsLeavesNothing) {
  EXPECT_TRUE(decode(R"({"type":"peers","payload":[{}],"payload":null})").Peers.empty());
}

TEST(DirectDecoding, SpaceAroundThePayloadOfASecondPass) {
  const auto message =
      decode("{ \"payload\" :\n\t[ {\"public_key\" : \"k\"} ] , \"type\" : \"peers\" }");
  ASSERT_EQ(message.Peers.size(), 1u);
  EXPECT_EQ(message.Peers[0].PublicKey, "k");
}

TEST(DirectDecoding, ScalarPayloadsOfASecondPass) {
  for (const char* payload : {"12", "-2.5e3", "true", "\"x\"", "{}"}) {
    std::string text = R"({"payload":)";
    text.append(payload).append(R"( ,"type":"peers"})");
    EXPECT_TRUE(decode(text).Peers.empty());
  }
}

TEST(DirectDecoding, LaterExactDuplicateOfTheWrongTypeHandsTheFieldBack) {
  // As a map: {"PUBLIC_KEY":"b","public_key":7}; 7 is of the wrong type, so "b" stays.
  const auto message =
      decode(R"({"type":"peers","payload":[{"public_key":"a","PUBLIC_KEY":"b","public_key":7}]})");
  ASSERT_EQ(message.Peers.size(), 1u);
  EXPECT_EQ(message.Peers[0].PublicKey, "b");
}

TEST(DirectDecoding, NullPeersKeepTheCountOfTheListItCleared) {
  const auto message = decode(R"({"type":"register","payload":{"PEERS":[1,2,{}],"peers":null}})");
  EXPECT_TRUE(message.Register.Peers.empty());
  EXPECT_EQ(message.NonPeersAtEnd, 2u);
}

// Random messages built from the records' own keys, their case variants and values of every
// JSON type, nested as deep as the records go and one level more.
class MessageGenerator {
 public:
  explicit MessageGenerator(unsigned seed) : random_(seed) {}

  std::string message() {
    std::string out = "{";
    const int members = pick(4) + 1;
    for (int i = 0; i < members; ++i) {
      if (i > 0) {
        out += ',';
      }
      switch (pick(5)) {
        case 0:
        case 1:
          out.append(R"("payload":)").append(value(0));
          break;
        case 2:
          out.append(1, '"').append(variant(pick(2) == 0 ? "type" : "Type")).append("\":");
          if (pick(8) == 0) {
            out += "null";
          } else {
            out.append(1, '"').append(oneOf(kKinds)).append(1, '"');
          }
          break;
        case 3:
          out.append(R"("type":")").append(oneOf(kKinds)).append(1, '"');
          break;
        default:
          out.append(R"("other":)").append(value(2));
      }
    }
    return out + "}";
  }

 private:
  static constexpr std::array<std::string_view, 5> kKinds = {"register", "peers", "subnet_update",
                                                             "pong", "Peers"};
  static constexpr std::array<std::string_view, 14> kNames = {
      "public_key", "allowed_ips", "endpoint",      "keep_alive", "is_subnet_router",
      "subnets",    "node_id",     "node_name",     "active",     "ip",
      "network",    "peers",       "subnet_routes", "x"};
  static constexpr std::array<std::string_view, 12> kScalars = {
      "null",         "true", "false", "0", "25", "25.5", "-3", "1e3", "\"s\"", "\"10.0.0.1/32\"",
      "\"k\\u00e9\"", "\"\""};

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <std::size_t N>
  std::string oneOf(const std::array<std::string_view, N>& list) {
    return std::string(list[pick(N)]);
  }

  // The name as written, or with some letters in upper case.
  std::string variant(std::string name) {
    if (pick(3) == 0) {
      for (char& c : name) {
        if (c >= 'a' && c <= 'z' && pick(2) == 0) {
          c = static_cast<char>(c - 'a' + 'A');
        }
      }
    }
    return name;
  }

  std::string value(int depth) {
    const int choice = depth > 5 ? 0 : pick(10);
    if (choice < 4) {
      return oneOf(kScalars);
    }
    if (choice < 7) {
      std::string out = "[";
      const int elements = pick(4);
      for (int i = 0; i < elements; ++i) {
        if (i > 0) {
          out += ',';
        }
        out += value(depth + 1);
      }
      return out + "]";
    }
    std::string out = "{";
    const int members = pick(6);
    std::string last;
    for (int i = 0; i < members; ++i) {
      // Now and then the same name again, so that repeated members are met.
      std::string name = !last.empty() && pick(5) == 0 ? last : variant(oneOf(kNames));
      if (i > 0) {
        out += ',';
      }
      out.append(1, '"').append(name).append("\":").append(value(depth + 1));
      last = name;
    }
    return out + "}";
  }

  std::mt19937 random_;
};

// Contents of a string of at least `bytes` bytes of text: plain text, invalid bytes, escapes of
// every form, pairs and lone surrogates.
std::string longContents(std::size_t bytes) {
  const std::string piece = "k\xff\\u00e9\\ud83d\\ude00\\ud800\\n\xc3\xa9\\/\\\"\xed\xa0\x80";
  std::string out;
  while (out.size() < bytes) {
    out += piece;
  }
  return out;
}

TEST(DirectDecoding, ALongKindIsKeptAsItsStartAndItsLength) {
  const std::string contents = longContents(70 * 1024);
  const std::string text = R"({"type":")" + contents + R"("})";
  const auto message = decode(text);
  const Result<types::Message> reference = oracle::decodeMessage(text);
  ASSERT_TRUE(reference.ok());
  ASSERT_GT(reference->Type.size(), 16u * 1024);
  EXPECT_EQ(message.TypeSize, reference->Type.size());
  EXPECT_EQ(message.Type, reference->Type.substr(0, 16 * 1024));
  // Beside a payload, before or after it, and as a member that is ignored.
  EXPECT_EQ(decode(R"({"payload":[{"public_key":"k"}],"type":")" + contents + R"("})").TypeSize,
            reference->Type.size());
  const auto peers = decode(R"({"type":"peers","note":")" + contents +
                            R"(","payload":[{"public_key":"k"}],"more":")" + contents + R"("})");
  ASSERT_EQ(peers.Peers.size(), 1u);
  EXPECT_EQ(peers.TypeSize, 0u);
  // A later kind replaces a long one, and a long one a short one.
  EXPECT_EQ(decode(R"({"type":")" + contents + R"(","type":"peers"})").Type, "peers");
  EXPECT_EQ(decode(R"({"type":"peers","type":")" + contents + R"("})").TypeSize,
            reference->Type.size());
  // Just below the length from which a kind is kept as its start, it is whole.
  const std::string shorter(64 * 1024 - 1, 'k');
  const auto whole = decode(R"({"type":")" + shorter + R"("})");
  EXPECT_EQ(whole.Type, shorter);
  EXPECT_EQ(whole.TypeSize, 0u);
}

TEST(DirectDecoding, FaultsAroundALongStringReadAsIfTheParserHadReadIt) {
  const std::string contents = longContents(70 * 1024);
  const std::vector<std::string> texts = {
      R"({"type":")" + contents + R"("])",
      R"({"type":")" + contents + R"(" "x"})",
      R"({"a":")" + contents + R"(","type":")" + contents + R"(",})",
      R"({"a":")" + contents + "\",\n\"type\":\"" + contents + R"(" ,,})",
      R"({"a":")" + contents + "\"\n,\"b\":1 ]",
      R"({"type":")" + contents + "\x01\"}",
      R"({"type":")" + contents + R"(\x"})",
      R"({"type":")" + contents + R"(\u12"})",
      R"({"type":")" + contents,
      R"({"type" ")" + contents + R"("})",
      R"({"type"::")" + contents + R"("})",
      R"({"type":")" + contents + R"(", "payload":[1e999]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(text.size() - 12));
    const Result<types::Message> direct = unmarshalMessage(text);
    const Result<types::Message> reference = oracle::decodeMessage(text);
    ASSERT_FALSE(reference.ok());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().message().substr(0, 200), reference.error().message().substr(0, 200));
    EXPECT_EQ(direct.error().message().size(), reference.error().message().size());
  }
}

TEST(DirectDecoding, AgreesWithTheDocumentPathOnRandomMessages) {
  MessageGenerator generator(20240601);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = generator.message();
    decode(text);
    if (HasFailure()) {
      break;
    }
  }
}

}  // namespace
}  // namespace mesh::jsonwire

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

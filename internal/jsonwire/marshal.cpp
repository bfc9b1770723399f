// The two messages that the agent writes. The members follow the field order of the records and
// the omit-empty fields are left out when empty; nothing here can fail.
#include "jsonwire/jsonwire.h"
#include "jsonwire/string_writer.h"

namespace mesh::jsonwire {
namespace {

// Writes one JSON object into a string it does not own: the constructor opens the brace and the
// destructor closes it. The object is complete only when the writer leaves its scope, and a nested
// writer on the same string must end before the outer one continues.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member; the caller writes its value next.
  std::string& member(std::string_view key) {
    // The comma goes before each member but the first, so a left-out field leaves no stray comma.
    if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
    appendJsonString(out_, key);
    out_.push_back(':');
    return out_;
  }

  void string(std::string_view key, std::string_view value) {
    // member() runs first, as an argument of the call, so the key and colon stand before the
    // value.
    appendJsonString(member(key), value);
  }

  void boolean(std::string_view key, bool value) { member(key) += value ? "true" : "false"; }

  // An empty list is written as []; leaving the member out is up to the caller.
  void stringList(std::string_view key, const std::vector<std::string>& values) {
    std::string& out = member(key);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        out.push_back(',');
      }
      appendJsonString(out, values[i]);
    }
    out.push_back(']');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void writeRegisterRequest(std::string& out, const types::RegisterRequest& request) {
  ObjectWriter object(out);
  object.string("node_name", request.NodeName);
  object.string("public_key", request.PublicKey);
  if (!request.Endpoint.empty()) {
    object.string("endpoint", request.Endpoint);
  }
  // Written even when false, unlike the endpoint and the subnets around it.
  object.boolean("is_subnet_router", request.IsSubnetRouter);
  if (!request.Subnets.empty()) {
    object.stringList("subnets", request.Subnets);
  }
}

void writeUpdateRequest(std::string& out, const types::UpdateRequest& request) {
  ObjectWriter object(out);
  object.string("node_id", request.NodeID);
  if (!request.Endpoint.empty()) {
    object.string("endpoint", request.Endpoint);
  }
}

template <typename Request, typename WritePayload>
std::string writeEnvelope(std::string_view type, const Request& request,
                          WritePayload writePayload) {
  std::string out;
  {
    // The inner block ends this writer, and so adds the last brace, before the string is returned.
    ObjectWriter envelope(out);
    envelope.string("type", type);
    // The payload's own writer opens and closes within this call, which gives
    // {"type":"update","payload":{"node_id":"a"}} for an update without an endpoint.
    writePayload(envelope.member("payload"), request);
  }
  return out;
}

}  // namespace

std::string marshalRegister(const types::RegisterRequest& request) {
  return writeEnvelope(types::kTypeRegister, request, writeRegisterRequest);
}

std::string marshalUpdate(const types::UpdateRequest& request) {
  return writeEnvelope(types::kTypeUpdate, request, writeUpdateRequest);
}

}  // namespace mesh::jsonwire

// The reader that holds the payload as a generic document: nlohmann's SAX parser checks the
// grammar and hands over the values in document order without recursing; the handler below
// matches the envelope's members, builds the payload as a generic value, and counts the nesting
// depth so that a deep message is refused before anything grows with it. Kept for the tests and
// the fuzz targets as the reference the agent's direct decoder is compared with.
#include "jsonwire/member_name.h"
#include "jsonwire/string_repair.h"
#include "jsonwire_oracle/document_decoder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <vector>

namespace mesh::jsonwire::oracle {
namespace {

using Json = nlohmann::json;

constexpr int kMaxNestingDepth = 10000;

constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"type", "payload"};
enum EnvelopeField { kTypeField = 0, kPayloadField = 1 };

// Where the value that the parser hands over next belongs.
enum class Slot {
  kEnvelope,  // the whole message
  kType,      // the value of a "type" member
  kPayload,   // the value of a "payload" member
  kIgnored,   // the value of any other member
  kBuilding,  // inside the payload: a member or element of the container being built
};

// The library's exception texts start with "[json.exception.<kind>.<id>] "; the rest is the
// description that a reader of the log wants.
std::string describe(const std::exception& ex) {
  std::string_view text = ex.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

class EnvelopeHandler {
 public:
  // Called with the outcome of the parse; the message is valid only when this returns a value.
  Result<DocumentMessage> finish(bool parsed) {
    if (!parsed) {
      return Error(syntaxFault_.empty() ? std::string("malformed message") : syntaxFault_);
    }
    if (typeFault_) {
      return Error(*typeFault_);
    }
    return std::move(message_);
  }

  // nlohmann's SAX interface.
  bool null() {
    switch (slot()) {
      case Slot::kPayload:
        message_.Payload = nullptr;  // null as payload means absent, even after an earlier one
        break;
      case Slot::kBuilding:
        place() = nullptr;
        break;
      default:
        break;  // a null message gives an empty envelope; a null kind leaves the kind as it is
    }
    return true;
  }

  bool boolean(bool value) { return scalar(Json(value), "bool"); }
  bool number_integer(Json::number_integer_t value) { return number(static_cast<double>(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(static_cast<double>(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    return number(value);
  }
  bool binary(Json::binary_t& /*value*/) { return true; }  // never produced by the text parser

  bool string(Json::string_t& value) {
    switch (slot()) {
      case Slot::kType:
        message_.Type = std::move(value);
        return true;
      case Slot::kEnvelope:
        typeFault("cannot unmarshal string into a message");
        return true;
      default:
        return scalar(Json(std::move(value)), "string");
    }
  }

  bool start_object(std::size_t /*elements*/) { return openContainer(Json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return openContainer(Json::value_t::array); }
  bool end_object() { return closeContainer(); }
  bool end_array() { return closeContainer(); }

  bool key(Json::string_t& name) {
    if (ignoredDepth_ > 0) {
      return true;
    }
    if (building_.empty()) {  // a member of the envelope itself
      switch (matchMemberName(name, kEnvelopeKeys)) {
        case kTypeField:
          envelopeSlot_ = Slot::kType;
          break;
        case kPayloadField:
          envelopeSlot_ = Slot::kPayload;
          break;
        default:
          envelopeSlot_ = Slot::kIgnored;
      }
      return true;
    }
    // A repeated name keeps its last value: the later value overwrites this entry.
    pendingMember_ = &(*building_.back())[std::move(name)];
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    syntaxFault_ = describe(ex);
    return false;
  }

 private:
  Slot slot() const {
    if (ignoredDepth_ > 0) {
      return Slot::kIgnored;
    }
    if (!building_.empty()) {
      return Slot::kBuilding;
    }
    return depth_ == 0 ? Slot::kEnvelope : envelopeSlot_;
  }

  // The generic value that the next value of the payload goes into.
  Json& place() {
    Json& container = *building_.back();
    if (container.is_array()) {
      return container.emplace_back();
    }
    return *pendingMember_;
  }

  bool number(double value) { return scalar(Json(value), "number"); }

  bool scalar(Json value, std::string_view jsonType) {
    switch (slot()) {
      case Slot::kEnvelope:
        typeFault(fmt::format("cannot unmarshal {} into a message", jsonType));
        break;
      case Slot::kType:
        typeFault(fmt::format("cannot unmarshal {} into field \"type\" of type string", jsonType));
        break;
      case Slot::kPayload:
        message_.Payload = std::move(value);
        break;
      case Slot::kBuilding:
        place() = std::move(value);
        break;
      case Slot::kIgnored:
        break;
    }
    return true;
  }

  bool openContainer(Json::value_t kind) {
    if (++depth_ > kMaxNestingDepth) {
      syntaxFault_ =
          fmt::format("exceeded max depth: nesting deeper than {} levels", kMaxNestingDepth);
      return false;
    }
    const std::string_view jsonType = kind == Json::value_t::object ? "object" : "array";
    switch (depth_ == 1 ? Slot::kEnvelope : slot()) {
      case Slot::kEnvelope:
        if (kind != Json::value_t::object) {
          typeFault(fmt::format("cannot unmarshal {} into a message", jsonType));
          ++ignoredDepth_;
        }
        break;
      case Slot::kType:
        typeFault(fmt::format("cannot unmarshal {} into field \"type\" of type string", jsonType));
        ++ignoredDepth_;
        break;
      case Slot::kPayload:
        message_.Payload = Json(kind);
        building_.push_back(&message_.Payload);
        break;
      case Slot::kBuilding: {
        Json& container = place();
        container = Json(kind);
        building_.push_back(&container);
        break;
      }
      case Slot::kIgnored:
        ++ignoredDepth_;
        break;
    }
    return true;
  }

  bool closeContainer() {
    --depth_;
    if (ignoredDepth_ > 0) {
      --ignoredDepth_;
    } else if (!building_.empty()) {
      building_.pop_back();
    }
    return true;
  }

  // A value of the wrong type is reported only once the whole text has parsed, so that a syntax
  // error later in the message takes precedence, as in a decoder that checks the text first.
  void typeFault(std::string description) {
    if (!typeFault_) {
      typeFault_ = std::move(description);
    }
  }

  DocumentMessage message_;
  int depth_ = 0;
  int ignoredDepth_ = 0;  // open containers that are parsed but not kept
  Slot envelopeSlot_ = Slot::kIgnored;
  std::vector<Json*> building_;  // the open containers of the payload, innermost last
  Json* pendingMember_ = nullptr;
  std::string syntaxFault_;
  std::optional<std::string> typeFault_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Result<DocumentMessage> readDocumentMessage(std::string_view bytes) {
  // The parser skips a leading byte order mark; a JSON text must not begin with one.
  if (bytes.starts_with(kByteOrderMark)) {
    return errorf("invalid character '\\u00ef' looking for beginning of value");
  }
  try {
    const std::optional<std::string> repaired = repairJsonStrings(bytes);
    const std::string_view text = repaired ? std::string_view(*repaired) : bytes;
    EnvelopeHandler handler;
    const bool parsed = Json::sax_parse(text.data(), text.data() + text.size(), &handler);
    return handler.finish(parsed);
  } catch (const std::bad_alloc&) {
    return errorf("out of memory decoding message");
  } catch (const std::exception& ex) {
    return Error(describe(ex));
  }
}

}  // namespace mesh::jsonwire::oracle

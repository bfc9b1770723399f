// The envelope reader. nlohmann's SAX parser checks the grammar and hands over the values in
// document order without recursing; the handler below matches the envelope's members, counts the
// nesting depth so that a deep message is refused before anything grows with it, and notes where
// the effective payload lies in the text rather than building it. The parser reads the text through
// RepairingIterator, which repairs its strings as they are read, and is not handed a long kind
// or a long ignored member at all (long_string.h). When the kind is known by the
// time the payload starts (the controller sends "type" first), the payload's values go straight
// to the decoder of that kind in the same pass; otherwise, or when a later "type" changes the
// kind, the payload's text is decoded in a second pass once the envelope is read.
#include "jsonwire/envelope_reader.h"
#include "jsonwire/jsonwire.h"
#include "jsonwire/long_string.h"
#include "jsonwire/member_name.h"
#include "jsonwire/payload_decoder.h"
#include "jsonwire/repairing_iterator.h"
#include "jsonwire/string_repair.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace mesh::jsonwire {
namespace {

using Json = nlohmann::json;

constexpr int kMaxNestingDepth = 10000;

constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"type", "payload"};
enum EnvelopeField { kTypeField = 0, kPayloadField = 1 };

// Where a value of the envelope belongs.
enum class Slot {
  kEnvelope,  // the whole message
  kType,      // the value of a "type" member
  kPayload,   // the value of a "payload" member
  kIgnored,   // the value of any other member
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
  explicit EnvelopeHandler(std::string_view text) : text_(text) { walk_.text = text; }
  EnvelopeHandler(const EnvelopeHandler&) = delete;
  EnvelopeHandler& operator=(const EnvelopeHandler&) = delete;

  // Parses the whole text; a fault when it is no valid message.
  std::optional<Error> read() {
    const bool parsed = Json::sax_parse(RepairingIterator(&walk_, 0),
                                        RepairingIterator(&walk_, text_.size()), this);
    if (!parsed) {
      return Error(syntaxFault_.empty() ? std::string("malformed message") : syntaxFault_);
    }
    if (typeFault_) {
      return Error(*typeFault_);
    }
    return std::nullopt;
  }

  std::string& type() { return type_; }
  // The kind's full length when type() holds only its start, else 0.
  std::size_t typeSize() const { return typeSize_; }

  // The effective payload's text, or nothing when it is absent or null.
  std::optional<std::string_view> payload() const {
    if (!hasPayload_) {
      return std::nullopt;
    }
    return text_.substr(payloadBegin_, payloadEnd_ - payloadBegin_);
  }

  // The decoder that took the effective payload as `kind` during the pass, if one did.
  PayloadDecoder* decodedAs(PayloadKind kind) {
    return hasPayload_ && decoder_ && decoder_->kind() == kind ? &*decoder_ : nullptr;
  }

  // nlohmann's SAX interface.
  bool null() {
    if (ignoredDepth_ > 0) {
      return true;
    }
    if (payloadDepth_ > 0) {
      return !decoder_ || decoder_->null();
    }
    if (slot() == Slot::kPayload) {
      hasPayload_ = false;  // null as payload means absent, even after an earlier one
      decoder_.reset();
    }
    return true;  // a null message gives an empty envelope; a null kind leaves the kind as it is
  }

  bool boolean(bool value) {
    return scalar("bool", offset(), [value](PayloadDecoder& d) { return d.boolean(value); });
  }
  bool number_integer(Json::number_integer_t value) {
    return scalar("number", offset() - 1,
                  [value](PayloadDecoder& d) { return d.number_integer(value); });
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar("number", offset() - 1,
                  [value](PayloadDecoder& d) { return d.number_unsigned(value); });
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return scalar("number", offset() - 1,
                  [value, &text](PayloadDecoder& d) { return d.number_float(value, text); });
  }
  bool binary(Json::binary_t& /*value*/) { return true; }  // never produced by the text parser

  bool string(Json::string_t& value) {
    const std::optional<std::pair<std::size_t, std::size_t>> skipped =
        std::exchange(skipped_, std::nullopt);
    if (ignoredDepth_ == 0 && payloadDepth_ == 0 && slot() == Slot::kType) {
      if (skipped) {
        // The parser saw it as empty; a line shows its start, and its length.
        StringStart start = decodeStringStart(
            text_.substr(skipped->first, skipped->second - skipped->first), kKindStartBytes);
        type_ = std::move(start.start);
        typeSize_ = start.size;
        return true;
      }
      // Taken over rather than copied: the parser clears its buffer before the next token.
      type_ = std::move(value);
      typeSize_ = 0;
      return true;
    }
    return scalar("string", offset(), [&value](PayloadDecoder& d) { return d.string(value); });
  }

  bool start_object(std::size_t /*elements*/) { return openContainer(true); }
  bool start_array(std::size_t /*elements*/) { return openContainer(false); }
  bool end_object() { return closeContainer(true); }
  bool end_array() { return closeContainer(false); }

  bool key(Json::string_t& name) {
    if (ignoredDepth_ > 0) {
      return true;
    }
    if (payloadDepth_ > 0) {
      return !decoder_ || decoder_->key(name);
    }
    // A member of the envelope itself.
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
    keyEnd_ = offset();
    if (envelopeSlot_ != Slot::kPayload) {
      skipLongString();
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    syntaxFault_ = withSkippedColumns(describe(ex));
    return false;
  }

 private:
  std::size_t offset() const { return walk_.reached; }

  // When the value of the member whose name was just read is a long string, the parser is handed
  // it as empty: a kind that long is none the agent knows, and an ignored member is not kept.
  void skipLongString() {
    std::size_t at = keyEnd_;
    auto skipSpace = [&] {
      while (at < text_.size() &&
             (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) {
        ++at;
      }
    };
    skipSpace();
    if (at >= text_.size() || text_[at] != ':') {
      return;  // not a member as the parser will read it; it reports the text as it stands
    }
    ++at;
    skipSpace();
    if (at >= text_.size() || text_[at] != '"') {
      return;
    }
    if (const auto string = wellFormedLongString(text_, at)) {
      walk_.skipFrom = at + 1;
      walk_.skipTo = string->end;
      skipped_.emplace(at + 1, string->end);
      skips_.push_back({string->end, string->repairedBytes});
    }
  }

  // The parser counts the columns of its error texts in what it was handed: the contents of the
  // strings it was not handed on the line of the fault are added back, so that the text is the
  // one a parser that read everything gives.
  std::string withSkippedColumns(std::string description) const {
    std::size_t skipped = 0;
    for (const Skip& skip : skips_) {
      if (skip.end < offset() &&
          text_.substr(skip.end, offset() - skip.end).find('\n') == std::string_view::npos) {
        skipped += skip.repairedBytes;
      }
    }
    constexpr std::string_view kLine = "parse error at line ";
    constexpr std::string_view kColumn = ", column ";
    const std::size_t column = description.find(kColumn);
    if (skipped == 0 || !description.starts_with(kLine) || column == std::string::npos) {
      return description;
    }
    const std::size_t digits = column + kColumn.size();
    std::size_t end = digits;
    std::size_t value = 0;
    while (end < description.size() && description[end] >= '0' && description[end] <= '9') {
      value = value * 10 + static_cast<std::size_t>(description[end++] - '0');
    }
    return description.replace(digits, end - digits, std::to_string(value + skipped));
  }

  // Where the value of an envelope member starts: past the name, the colon and any space.
  std::size_t valueStart() const {
    std::size_t at = keyEnd_;
    while (at < text_.size() && (text_[at] == ':' || text_[at] == ' ' || text_[at] == '\t' ||
                                 text_[at] == '\n' || text_[at] == '\r')) {
      ++at;
    }
    return at;
  }

  Slot slot() const { return depth_ == 0 ? Slot::kEnvelope : envelopeSlot_; }

  // A new payload value starts: the kind known so far chooses its decoder.
  void startPayload() {
    hasPayload_ = true;
    payloadBegin_ = valueStart();
    decoder_.reset();
    if (const PayloadKind kind = payloadKindOf(type_); kind != PayloadKind::kNone) {
      decoder_.emplace(kind);
    }
  }

  // `end` is where the scalar's text ends.
  template <typename Feed>
  bool scalar(std::string_view jsonType, std::size_t end, Feed feed) {
    if (ignoredDepth_ > 0) {
      return true;
    }
    if (payloadDepth_ > 0) {
      return !decoder_ || feed(*decoder_);
    }
    switch (slot()) {
      case Slot::kEnvelope:
        typeFault(fmt::format("cannot unmarshal {} into a message", jsonType));
        break;
      case Slot::kType:
        typeFault(fmt::format("cannot unmarshal {} into field \"type\" of type string", jsonType));
        break;
      case Slot::kPayload:
        startPayload();
        payloadEnd_ = end;
        return !decoder_ || feed(*decoder_);
      case Slot::kIgnored:
        break;
    }
    return true;
  }

  bool openContainer(bool isObject) {
    if (++depth_ > kMaxNestingDepth) {
      syntaxFault_ =
          fmt::format("exceeded max depth: nesting deeper than {} levels", kMaxNestingDepth);
      return false;
    }
    if (ignoredDepth_ > 0) {
      ++ignoredDepth_;
      return true;
    }
    if (payloadDepth_ > 0) {
      ++payloadDepth_;
      return forwardOpen(isObject);
    }
    const std::string_view jsonType = isObject ? "object" : "array";
    switch (depth_ == 1 ? Slot::kEnvelope : envelopeSlot_) {
      case Slot::kEnvelope:
        if (!isObject) {
          typeFault(fmt::format("cannot unmarshal {} into a message", jsonType));
          ++ignoredDepth_;
        }
        break;
      case Slot::kType:
        typeFault(fmt::format("cannot unmarshal {} into field \"type\" of type string", jsonType));
        ++ignoredDepth_;
        break;
      case Slot::kPayload:
        startPayload();
        payloadBegin_ = offset() - 1;  // the bracket just read
        payloadDepth_ = 1;
        return forwardOpen(isObject);
      case Slot::kIgnored:
        ++ignoredDepth_;
        break;
    }
    return true;
  }

  bool forwardOpen(bool isObject) {
    if (!decoder_) {
      return true;
    }
    return isObject ? decoder_->start_object(0) : decoder_->start_array(0);
  }

  bool closeContainer(bool isObject) {
    --depth_;
    if (ignoredDepth_ > 0) {
      --ignoredDepth_;
      return true;
    }
    if (payloadDepth_ > 0) {
      if (--payloadDepth_ == 0) {
        payloadEnd_ = offset();
      }
      if (decoder_) {
        return isObject ? decoder_->end_object() : decoder_->end_array();
      }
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

  // How much of a long kind is kept: more than a line shows of it.
  static constexpr std::size_t kKindStartBytes = 16 * 1024;

  std::string_view text_;
  RepairingWalk walk_;  // how far the parser has read, and what it is not handed
  // The contents (from, to) of the string value the parser is handed as empty, until it is.
  std::optional<std::pair<std::size_t, std::size_t>> skipped_;
  struct Skip {
    std::size_t end;  // the closing quote
    std::size_t repairedBytes;
  };
  std::vector<Skip> skips_;  // every string not handed to the parser, in text order
  std::string type_;
  std::size_t typeSize_ = 0;
  int depth_ = 0;
  int ignoredDepth_ = 0;  // open containers that are parsed but not kept
  int payloadDepth_ = 0;  // open containers of the payload being read
  Slot envelopeSlot_ = Slot::kIgnored;
  std::size_t keyEnd_ = 0;  // just past the name of the latest envelope member
  bool hasPayload_ = false;
  std::size_t payloadBegin_ = 0;
  std::size_t payloadEnd_ = 0;
  std::optional<PayloadDecoder> decoder_;  // the payload's decoder, when the kind was known
  std::string syntaxFault_;
  std::optional<std::string> typeFault_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Runs the envelope pass over `bytes` and hands the finished handler to `use`.
template <typename T, typename Use>
Result<T> withEnvelope(std::string_view bytes, Use use) {
  // The parser skips a leading byte order mark; a JSON text must not begin with one.
  if (bytes.starts_with(kByteOrderMark)) {
    return errorf("invalid character '\\u00ef' looking for beginning of value");
  }
  try {
    EnvelopeHandler handler(bytes);
    if (std::optional<Error> fault = handler.read()) {
      return *std::move(fault);
    }
    return use(handler);
  } catch (const std::bad_alloc&) {
    return errorf("out of memory decoding message");
  } catch (const std::exception& ex) {
    return Error(describe(ex));
  }
}

}  // namespace

Result<types::Message> unmarshalMessage(std::string_view bytes) {
  return withEnvelope<types::Message>(bytes, [](EnvelopeHandler& handler) {
    types::Message message;
    message.Type = std::move(handler.type());
    message.TypeSize = handler.typeSize();
    const PayloadKind kind = payloadKindOf(message.Type);
    if (kind == PayloadKind::kNone) {
      return message;
    }
    if (PayloadDecoder* decoded = handler.decodedAs(kind)) {
      decoded->finish(message);
    } else if (const auto payload = handler.payload()) {
      decodePayload(kind, *payload, message);
    }
    return message;
  });
}

Result<EnvelopeText> readEnvelopeText(std::string_view bytes) {
  return withEnvelope<EnvelopeText>(bytes, [](EnvelopeHandler& handler) {
    EnvelopeText envelope{std::move(handler.type()), handler.typeSize(), std::nullopt};
    if (const auto payload = handler.payload()) {
      std::optional<std::string> repaired = repairJsonStrings(*payload);
      envelope.Payload.emplace(repaired ? std::move(*repaired) : std::string(*payload));
    }
    return envelope;
  });
}

}  // namespace mesh::jsonwire

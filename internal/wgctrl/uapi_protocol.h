// The text protocol that user-space WireGuard implementations speak on their configuration socket:
// a request is "get=1" or "set=1" followed by key=value lines and a blank line; the reply is
// key=value lines ending with "errno=N" and a blank line. Pure functions on text, so that they can
// be tested with tables and fuzzed; the socket lives in uapi_backend.cpp.
#pragma once

#include "errors/result.h"
#include "wgctrl/wgctrl.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::wgctrl::uapi {

inline constexpr std::string_view kGetRequest = "get=1\n\n";

// A line longer than this is no line of the protocol (the longest real one, an IPv6 endpoint with
// a zone, is about 70 bytes); the reader gives up on a reply holding one.
inline constexpr std::size_t kMaxLineLength = 4096;

// Appends the whole "set=1" request for `config`, blank line included, to `out`. Values are
// written as given: the implementation judges them and answers with an errno.
void appendSetRequest(const Config& config, std::string& out);
std::string encodeSetRequest(const Config& config);

// Where a reply ends: the index just past its terminating blank line, or nullopt while the reply
// is still incomplete. Only the bytes from `searchFrom` on are scanned (minus one, so that a line
// feed split across two reads is seen), which keeps repeated calls on a growing buffer linear.
std::optional<std::size_t> findReplyEnd(std::string_view buffer, std::size_t searchFrom = 0);

// Reads the reply to "get=1" (the text up to and including the blank line). The device's name is
// left empty; its public key is derived from the private key when that is present.
Result<Device> parseGetReply(std::string_view reply);

// Reads the reply to "set=1": success only for "errno=0".
Status parseSetReply(std::string_view reply);

// The endpoint text of the protocol: a.b.c.d:port or [ipv6%zone]:port.
std::string formatEndpoint(const netaddr::UDPAddr& endpoint);
Result<netaddr::UDPAddr> parseEndpoint(std::string_view text);

}  // namespace mesh::wgctrl::uapi

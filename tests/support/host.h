// Small host helpers for tests: private network namespaces and shell commands.
#pragma once

#include <string>
#include <vector>

namespace mesh::testing {

// Moves the calling thread (call it before starting any other thread) into a fresh network
// namespace with its loopback up. Child processes started later inherit it. False on failure.
bool enterPrivateNetworkNamespace();

// Runs a shell command; returns its exit status (or -1).
int shell(const std::string& command);

// Runs a shell command and returns its standard output.
std::string shellOutput(const std::string& command);

}  // namespace mesh::testing

namespace mesh::testing {

// Key text (hexadecimal) as `wg` shows keys (base64).
std::string hexToBase64(const std::string& hex);

// A fixed test key: 32 bytes of `seed`, as 64 hexadecimal characters.
std::string testKeyHex(unsigned char seed);

// The tab-separated fields of a `wg show <if> dump` line; a peer line has key, preshared key,
// endpoint, allowed IPs, latest handshake, received, sent and keepalive.
std::vector<std::string> dumpFields(const std::string& line);

}  // namespace mesh::testing

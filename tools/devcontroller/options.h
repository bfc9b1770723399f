// Command line of the development controller:
//   devcontroller [--listen ADDR:PORT] [--endpoint NAME=IP:PORT]...
//                 [--tls-cert FILE --tls-key FILE [--client-ca FILE]]
#pragma once

#include "errors/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mesh::devcontroller {

// Where agents reach a node's WireGuard interface, announced to its peers.
struct EndpointConfig {
  std::string nodeName;
  std::string endpoint;  // "IP:PORT", "[IPv6]:PORT"
};

struct Options {
  std::string listenAddress = "0.0.0.0";
  std::uint16_t listenPort = 8080;
  // In command-line order; that order also fixes the node IDs of the named nodes.
  std::vector<EndpointConfig> endpoints;
  // TLS (wss://) when both are set; client certificates signed by clientCa are then required.
  std::string tlsCert;
  std::string tlsKey;
  std::string clientCa;
  bool help = false;
};

inline constexpr const char* kUsage =
    "usage: devcontroller [--listen ADDR:PORT] [--endpoint NAME=IP:PORT]...\n"
    "                     [--tls-cert FILE --tls-key FILE [--client-ca FILE]]\n"
    "  --listen ADDR:PORT      address of the WebSocket server (default 0.0.0.0:8080);\n"
    "                          agents dial ws://ADDR:PORT/ws, or wss:// with --tls-cert\n"
    "  --endpoint NAME=IP:PORT WireGuard endpoint of node NAME, given to its peers; repeat per\n"
    "                          node. Named nodes get node-1, node-2, ... in this order, so their\n"
    "                          IDs and addresses survive a restart of the controller\n"
    "  --tls-cert FILE         serve TLS (wss://) with this PEM certificate (and chain)\n"
    "  --tls-key FILE          the certificate's PEM private key\n"
    "  --client-ca FILE        require client certificates signed by these PEM CAs\n";

// Both "--opt value" and "--opt=value" are accepted.
Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace mesh::devcontroller

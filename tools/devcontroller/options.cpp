#include "devcontroller/options.h"

#include "netaddr/netaddr.h"

#include <optional>
#include <set>

namespace mesh::devcontroller {
namespace {

// An IP literal and a decimal port: the agent hands the endpoint to WireGuard, which takes no
// host names.
Result<std::pair<std::string, std::uint16_t>> parseAddressPort(std::string_view text) {
  MESH_ASSIGN_OR_RETURN(netaddr::HostPort split, netaddr::splitHostPort(text));
  if (!netaddr::parseIP(split.host)) return errorf("{:?} is not an IP address", split.host);
  const auto port = netaddr::parsePort(split.port);
  if (!port) return errorf("{:?} is not a port number", split.port);
  return std::pair{std::string(split.host), *port};
}

Status applyOption(Options& options, std::string_view name, const std::string& value) {
  if (name == "--tls-cert" || name == "--tls-key" || name == "--client-ca") {
    if (value.empty()) return errorf("{}: a file is needed", name);
    (name == "--tls-cert"  ? options.tlsCert
     : name == "--tls-key" ? options.tlsKey
                           : options.clientCa) = value;
    return success();
  }
  if (name == "--listen") {
    MESH_ASSIGN_OR_RETURN_WRAP(auto listen, parseAddressPort(value), "--listen");
    options.listenAddress = listen.first;
    options.listenPort = listen.second;
    return success();
  }
  // --endpoint
  auto equals = value.find('=');
  if (equals == std::string::npos || equals == 0) {
    return errorf("--endpoint: {:?} is not NAME=IP:PORT", value);
  }
  std::string endpoint = value.substr(equals + 1);
  MESH_TRY_WRAP(parseAddressPort(endpoint), "--endpoint");
  options.endpoints.push_back({value.substr(0, equals), endpoint});
  return success();
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> value;
    if (auto equals = arg.find('='); equals != std::string::npos) {
      name = std::string_view(arg).substr(0, equals);
      value = arg.substr(equals + 1);
    }
    if (name != "--listen" && name != "--endpoint" && name != "--tls-cert" && name != "--tls-key" &&
        name != "--client-ca") {
      return errorf("unknown option {:?}", arg);
    }
    if (!value) {
      if (i + 1 == args.size()) return errorf("option {} needs a value", name);
      value = args[++i];
    }
    MESH_TRY(applyOption(options, name, *value));
  }
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return Error("--tls-cert and --tls-key go together");
  }
  if (!options.clientCa.empty() && options.tlsCert.empty()) {
    return Error("--client-ca needs --tls-cert and --tls-key");
  }
  std::set<std::string> names;
  for (const auto& endpoint : options.endpoints) {
    if (!names.insert(endpoint.nodeName).second) {
      return errorf("--endpoint: node {:?} named twice", endpoint.nodeName);
    }
  }
  return options;
}

}  // namespace mesh::devcontroller

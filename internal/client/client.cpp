#include "client/client.h"

#include "client/keys.h"
#include "jsonwire/jsonwire.h"
#include "logger/log.h"
#include "version/version.h"
#include "websocket/controller_url.h"

#include <fmt/format.h>

#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace mesh::client {

Result<std::unique_ptr<Client>> New(std::string controllerAddr, std::string nodeName,
                                    std::string interfaceName, Timing timing, Host host) {
  auto keys = generateKeyPair();
  if (!keys.ok()) {
    return keys.error().wrap("failed to generate keys");
  }
  if (!host.devices) {
    auto wg = wgctrl::Client::open();
    if (!wg.ok()) {
      wipe(keys->privateKey.data(), keys->privateKey.size());
      return wg.error().wrap("failed to create WireGuard client");
    }
    host.devices = std::move(wg).value();
  }
  if (!host.runCommand) {
    host.runCommand = client::runCommand;
  }
  if (!host.readNetworks) {
    host.readNetworks = readHostNetworks;
  }
  if (!host.dial) {
    host.dial = &websocket::Conn::dial;
  }
  if (!host.clock) {
    host.clock = steadyClock();
  }
  auto allowed = parseAllowedRanges(std::getenv("MESH_ALLOWED_ROUTES"));
  if (!allowed.ok()) {
    wipe(keys->privateKey.data(), keys->privateKey.size());
    return allowed.error();
  }
  std::unique_ptr<Client> client(new Client());
  client->controllerAddr = std::move(controllerAddr);
  client->nodeName = std::move(nodeName);
  client->interfaceName = std::move(interfaceName);
  client->privateKey = std::move(keys->privateKey);
  client->publicKey = std::move(keys->publicKey);
  client->wgClient = std::move(host.devices);
  client->runCommand = std::move(host.runCommand);
  client->readNetworks = std::move(host.readNetworks);
  client->dial = std::move(host.dial);
  client->clock = std::move(host.clock);
  client->allowedRanges = std::move(allowed).value();
  client->timing = std::move(timing);
  if (client->timing.dial.userAgent.empty()) {
    client->timing.dial.userAgent = fmt::format("meshagent/{}", kVersion);
  }
  return client;
}

Client::~Client() {
  stopChan.set();
  closeConnection();
  if (receiveTask.joinable()) {
    receiveTask.join();
  }
  if (updateTask.joinable()) {
    updateTask.join();
  }
  wipe(privateKey.data(), privateKey.size());
}

void Client::SetSubnetRouter(std::vector<std::string> routerSubnets) {
  isSubnetRouter = true;
  subnets = std::move(routerSubnets);
}

Status Client::Start() {
  auto connected = connect();
  if (!connected.ok()) {
    return connected.error().wrap("failed to connect to controller");
  }
  try {
    receiveTask = std::thread([this] { handleMessages(); });
    updateTask = std::thread([this] { updateRoutine(); });
  } catch (const std::system_error& e) {
    return errorf("failed to start tasks: {}", e.what());
  }
  return success();
}

void Client::Stop() {
  stopChan.set();
  // Not under mu: the update task may hold it in a write that waits for a controller that stopped
  // reading. Closing the connection ends that write too.
  closeConnection();
  (void)wgClient->close();
}

void Client::closeConnection() {
  std::lock_guard lock(closeMu);
  if (conn) {
    conn->close();
  }
}

Status Client::connect() {
  MESH_ASSIGN_OR_RETURN(const std::string url, websocket::controllerUrl(controllerAddr));
  auto dialed = dial(url, timing.dial);
  if (!dialed.ok()) {
    return dialed.error();
  }
  // The connection being replaced is released outside the locks.
  std::unique_ptr<websocket::Conn> previous;
  std::lock_guard lock(mu);
  {
    std::lock_guard closing(closeMu);
    previous = std::move(conn);
    conn = std::move(dialed).value();
    // A stop that came during the dial found the old connection; this one must not outlive it.
    if (stopChan.isSet()) {
      conn->close();
    }
  }
  auto registered = register_();
  if (registered.ok()) {
    changeStatus([](AgentStatus& status) { status.connected = true; });
  }
  return registered;
}

Status Client::register_() {
  types::RegisterRequest request;
  request.NodeName = nodeName;
  request.PublicKey = publicKey;
  request.IsSubnetRouter = isSubnetRouter;
  request.Subnets = subnets;
  return conn->writeText(jsonwire::marshalRegister(request));
}

void Client::handleMessages() {
  while (!stopChan.isSet()) {
    // Running out of memory fails one message (or one reconnection attempt, which the next read
    // error repeats after its pause); nothing may leave the task.
    try {
      receiveNext();
    } catch (const std::bad_alloc&) {
      log::line("Failed to handle message: out of memory");
    } catch (const std::exception& e) {
      log::printf("Failed to handle message: {}", e.what());
    }
    // What a large message took is free again; the waiting agent gives it back to the system.
    malloc_trim(0);
  }
}

void Client::receiveNext() {
  // Only this task replaces conn, so it reads through its own value without the lock.
  auto message = readMessage();
  if (!message.ok()) {
    // Stop sets the signal before it closes the connection: a read that ends because of that
    // close is the shutdown itself, not an error, and the log ends on the shutdown line.
    if (stopChan.isSet()) {
      return;
    }
    log::printf("WebSocket read error: {}", log::cut(message.error().message()));
    changeStatus([&](AgentStatus& status) {
      status.connected = false;
      status.lastError = message.error().message();
    });
    clock->sleepFor(timing.reconnectPause);
    auto reconnected = connect();
    if (!reconnected.ok() && !stopChan.isSet()) {
      log::printf("Failed to reconnect: {}", reconnected.error().message());
      changeStatus([&](AgentStatus& status) { status.lastError = reconnected.error().message(); });
    }
    return;
  }
  changeStatus([](AgentStatus& status) { status.lastMessage = std::chrono::system_clock::now(); });
  handleMessage(std::move(*message));
}

Result<std::string> Client::readMessage() {
  try {
    return conn->read();
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

void Client::handleMessage(std::string message) {
  auto decoded = jsonwire::unmarshalMessage(message);
  if (!decoded.ok()) {
    log::printf("Failed to unmarshal message: {}", log::cut(decoded.error().message()));
    return;
  }
  // The raw bytes are not needed once decoded; a large list of peers is worked on without them.
  std::string().swap(message);
  types::Message& envelope = *decoded;
  if (envelope.Type == types::kTypePong) {
    return;
  }
  if (envelope.Type == types::kTypePeers) {
    handlePeersUpdate(std::move(envelope.Peers), envelope.NonPeersAtEnd);
  } else if (envelope.Type == types::kTypeRegister) {
    handleRegisterResponse(std::move(envelope.Register), envelope.NonPeersAtEnd);
  } else if (envelope.Type == types::kTypeSubnetUpdate) {
    handleSubnetUpdate(std::move(envelope.SubnetUpdate));
  } else {
    log::printf("Unknown message type: {}", log::cut(envelope.Type, envelope.TypeSize));
  }
}

AgentStatus Client::status() {
  std::lock_guard lock(statusMu);
  return agentStatus;
}

bool Client::tasksAlive(std::chrono::milliseconds ioWithin, std::chrono::nanoseconds updateStall) {
  const auto now = clock->now().time_since_epoch();
  const auto heartbeat = std::chrono::nanoseconds(updateHeartbeat.load());
  if (heartbeat.count() == 0 || now - heartbeat > timing.updatePeriod + updateStall) {
    return false;
  }
  // Under closeMu, like Stop: the receive task may be blocked holding mu. The wait is bounded by
  // ioWithin and takes no network.
  std::lock_guard lock(closeMu);
  return conn && conn->answers(ioWithin);
}

std::string Client::nodeIDForTesting() {
  std::lock_guard lock(mu);
  return nodeID;
}

}  // namespace mesh::client

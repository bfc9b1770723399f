// The handlers of the controller's messages, in process, on a recording host: each message given
// to the client through the receive task's own entry point makes exactly the listed device
// requests and command lines, in this order. The real program against the real `ip`, `sysctl` and
// WireGuard is tested in tests/integration; these tables pin every line the handlers produce.
#include "client/client.h"
#include "netaddr/netaddr.h"
#include "support/peer_lists.h"
#include "support/recording_host.h"
#include "support/test_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace mesh::client {
namespace {

using recording::RecordingHost;
using testsupport::testKeyHex;

// One message from the controller and what the host is asked for because of it. In both, "{kNN}"
// stands for the test key of seed 0xNN; in the journal "{self}" is the agent's own public key.
struct Step {
  // Raw text as it would arrive from the controller. The test body expands it with an empty own
  // key, so "{kNN}" is the placeholder to use here; "{self}" would simply vanish from it.
  std::string message;
  // The complete journal of this one message, compared for equality, so an extra, missing or
  // swapped line fails the step and an empty list claims that the host was not touched. Command
  // lines start with "$ ", device requests have no mark, and the peers of a "set" request follow
  // it as lines indented by two spaces.
  std::vector<std::string> journal;
};

// The tables fill this with designated initializers, which C++ accepts only in declaration order,
// so a new member has to go where the tables name it. The defaults describe the common case: wg0
// exists, the agent is no router, no command fails and the host has no networks of its own.
struct Case {
  // Becomes the last part of the test's name through caseName, so GoogleTest needs it to be
  // letters and digits only and unique within its table.
  std::string name;
  // Run in order on one client and one host, so a later step sees the addresses, peers and routes
  // that the earlier ones left. That is how withdrawals and replacements are tested.
  std::vector<Step> steps;
  // When false, wg0 is not added to the recorder. A registration then has to create the link and
  // bring it up before it sets the key, a "peers" message still makes its request, and a
  // "subnet_update" stops after looking the device up.
  bool interfaceExists = true;
  // Set: the agent runs as a subnet router for these subnets.
  std::optional<std::vector<std::string>> routerSubnets = std::nullopt;
  // Written without the journal's "$ " and handed over unexpanded, so placeholders do not work
  // here. A failing command still appears in the journal: what a case pins is which commands
  // follow it.
  std::vector<std::string> failingCommands = {};  // these command lines fail
  // Given to the recorder once, before the client exists, and not changed by the test between
  // steps. With the empty default nothing of the host's can stand in the way of an address or
  // route, so cases about such clashes have to set it.
  HostNetworks networks = {};                     // what reads of the host's networks give
};

// Names the case in test listings instead of a dump of its bytes.
void PrintTo(const Case& test, std::ostream* out) { *out << test.name; }

// Fills in the placeholders within JSON as well as journal lines. A brace that opens neither form
// belongs to the JSON and is left as it is, so messages need no escaping.
std::string expand(std::string text, const std::string& self) {
  // The search goes on one past the brace just handled. Starting again at the same position would
  // find an ordinary JSON brace for ever.
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    // compare() cuts the length at the end of the text, so a brace among the last five characters
    // is just a mismatch and not an out-of-range read.
    if (text.compare(at, 6, "{self}") == 0) {
      text.replace(at, 6, self);
    } else if (text.compare(at, 2, "{k") == 0 && at + 5 <= text.size() && text[at + 4] == '}') {
      // The two characters after "{k" are read as hexadecimal: "{k51}" becomes the key of seed
      // 0x51, which is 81. Other characters, as in "{kzz}", make std::stoi throw and so fail the
      // test instead of passing the placeholder on.
      text.replace(at, 5, testKeyHex(std::stoi(text.substr(at + 2, 2), nullptr, 16)));
    }
  }
  return text;
}

// The table writes peer and route lists as the text between their brackets.
std::string registerReply(const std::string& ip, const std::string& peers,
                          const std::string& subnetRoutes = "") {
  // The two lists treat empty differently. Empty peers are sent as the empty list "[]", while
  // empty subnet routes are handed to the builder as an empty text without brackets. The node ID
  // is fixed because the state tests below expect exactly "node-2".
  return testsupport::RegisterReply()
      .nodeID("node-2")
      .ip(ip)
      .peers("[" + peers + "]")
      .subnetRoutes(subnetRoutes.empty() ? "" : "[" + subnetRoutes + "]")
      .text();
}

// Takes the list's elements without brackets, so callers join peers with "," themselves and ""
// means an empty list. The null payload is a different message, which its case writes out by hand.
std::string peersMessage(const std::string& peers) {
  return testsupport::peersMessage("[" + peers + "]");
}

// An empty argument gives a valid update with no routes. The tables send it to see which of the
// installed routes the agent withdraws.
std::string subnetUpdate(const std::string& routes) {
  return R"({"type":"subnet_update","payload":{"subnet_routes":[)" + routes + "]}}";
}

std::string route(const std::string& subnets, bool active = true) {
  return R"({"node_id":"node-9","node_name":"gw-9","subnets":[)" + subnets + R"(],"active":)" +
         (active ? "true" : "false") + "}";
}

// Peers as the controller lists them: with an endpoint and keep-alive, with an endpoint only, and
// with neither.
const std::string kPeer51 =
    R"({"public_key":"{k51}","allowed_ips":["10.0.0.3/32","192.168.50.0/24"],)"
    R"("endpoint":"192.0.2.7:51820","keep_alive":25})";
// Leaves keep_alive out on purpose; its journal line shows what the agent makes of an absent
// value.
const std::string kPeer52 = R"({"public_key":"{k52}","allowed_ips":["10.0.0.4/32"],)"
                            R"("endpoint":"192.0.2.8:51820"})";
// Without an endpoint this peer can never be a gateway. Lists that contain it show that the agent
// passes it over when it installs routes, even when it is a router for the subnet.
const std::string kPeer53 = R"({"public_key":"{k53}","allowed_ips":[]})";

// What the recorder writes for kPeer51, with the key still a placeholder until the test body
// expands it. kJoinedWithTwoEndpoints copies these texts when it is initialised, and constants of
// one file are initialised in the order they are written, so the peers and their lines have to
// stay above it.
const std::string kPeer51Line =
    "  peer {k51} endpoint 192.0.2.7:51820 persistent-keepalive 25 allowed-ips "
    "10.0.0.3/32,192.168.50.0/24";
// An absent keep-alive is expected as an explicit 0, the same as when the controller sends 0. That
// differs from a value that is out of range: for 70000 the table for "peers" expects a line with
// no persistent-keepalive at all.
const std::string kPeer52Line =
    "  peer {k52} endpoint 192.0.2.8:51820 persistent-keepalive 0 allowed-ips 10.0.0.4/32";
// A missing endpoint leaves its words out of the line, whereas an empty allowed-ips list is
// written as "(none)". The two absences therefore look different in the journal.
const std::string kPeer53Line = "  peer {k53} persistent-keepalive 0 allowed-ips (none)";

// The registration on an interface that exists, as far as the subnet tables need it.
const Step kJoinedWithTwoEndpoints{
    registerReply("10.0.0.2", kPeer51 + "," + kPeer52 + "," + kPeer53),
    {"get wg0", "set wg0 private-key-of {self}",
     "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0", kPeer51Line, kPeer52Line,
     kPeer53Line}};

// The fixture holds nothing; host and client are made in the test body. It exists so that several
// tables can be attached to the same body, each under a name of its own.
class ClientHandlers : public ::testing::TestWithParam<Case> {};

// The one body behind all the tables. A case gets a fresh host and client, prepared fully before
// the first message, and then its steps run against that pair with the journal checked after each
// of them.
TEST_P(ClientHandlers, MakeExactlyTheseHostRequestsInOrder) {
  const Case& test = GetParam();
  RecordingHost host;
  if (test.interfaceExists) {
    host.addDevice("wg0");
  }
  // Set before any message is handled, and in force for all steps of the case. The text "exit
  // status 2" has the form that runCommand gives for a program that ended with that status, so the
  // handlers see the kind of error a real host would report.
  for (const std::string& line : test.failingCommands) {
    host.failCommand(line, "exit status 2");
  }
  // Done before the client is created, so the client cannot see the host without these networks at
  // any point.
  host.setNetworks(test.networks);
  // The controller's address is only a filler on the loopback interface: messages are passed
  // straight to handleMessage, so the steps need no connection. host.doors() is what routes the
  // client's device requests and commands to the recorder.
  auto created = New("127.0.0.1:1", "node-a", "wg0", {}, host.doors());
  // ASSERT and not EXPECT, because the next line dereferences the result; on failure it leaves the
  // test here.
  ASSERT_TRUE(created.ok()) << created.error().message();
  // The first star reaches into the result, the second through the pointer it holds. The client
  // stays owned by "created", so this reference is good only as long as that lives.
  Client& agent = **created;
  // Tests whether the list was set, not whether it has elements. The case with an empty list still
  // calls SetSubnetRouter, and by that shows that a router without subnets runs neither sysctl nor
  // ip route.
  if (test.routerSubnets) {
    agent.SetSubnetRouter(*test.routerSubnets);
  }
  for (std::size_t i = 0; i < test.steps.size(); ++i) {
    // Counts from 1, as a reader of the table would, and is added to the failure messages raised
    // within this step.
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& step = test.steps[i];
    // Cleared before each message, so a step's list holds that message's effects alone. For the
    // first step this also drops anything recorded while the client was created or made a router.
    host.clearJournal();
    agent.handleMessage(expand(step.message, ""));
    std::vector<std::string> expected;
    for (const std::string& line : step.journal) {
      // The agent's own key is asked from the client at run time, since the tables are written
      // without knowing it. The expected private-key line can thus be checked by the public key
      // that belongs to it.
      expected.push_back(expand(line, agent.publicKeyText()));
    }
    // EXPECT lets the remaining steps run after a mismatch. They continue from the state the
    // client really reached, so the first failing step is the one to read first.
    EXPECT_EQ(host.journal(), expected);
  }
}

// Without this, GoogleTest would name the cases by their index, and inserting one would rename all
// that follow it.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// For literals that are known to parse: the value is taken without a check, so this must not be
// given text that a case expects to be refused.
netaddr::Prefix cidr(const char* text) { return netaddr::parseCIDR(text).value(); }

// An address on wg0 as a read of the host finds it.
HostAddress onWg0(const char* address, const char* label) {
  return {"wg0", netaddr::parseIP(address).value(), cidr("10.0.0.0/24"), label};
}

// A host with only these addresses.
HostNetworks withAddresses(std::vector<HostAddress> addresses) {
  // Routes and DNS servers stay empty, so the addresses alone explain what such a case expects.
  HostNetworks host;
  host.addresses = std::move(addresses);
  return host;
}

// A host on a LAN 192.168.1.0/24 with its DNS server there.
HostNetworks lanHost() {
  HostNetworks host;
  host.addresses = {
      {"eth0", netaddr::parseIP("192.168.1.20").value(), cidr("192.168.1.0/24"), "eth0"}};
  host.routes = {{"eth0", cidr("0.0.0.0/0")}, {"eth0", cidr("192.168.1.0/24")}};
  // The server lies within the LAN's own prefix, so a subnet that contains it also overlaps the
  // connected route above.
  host.dnsServers = {netaddr::parseIP("192.168.1.1").value()};
  return host;
}

// --- "register": the interface, its key and address, then the reply's peers. ---
INSTANTIATE_TEST_SUITE_P(
    RegistrationReply, ClientHandlers,
    ::testing::Values(
        Case{.name = "CreatesTheInterfaceThenKeysAddressesAndPeersIt",
             .steps = {{registerReply("10.0.0.2", kPeer51 + "," + kPeer53),
                        {"get wg0", "$ ip link add wg0 type wireguard", "$ ip link set wg0 up",
                         "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0",
                         kPeer51Line, kPeer53Line}}},
             .interfaceExists = false},
        Case{.name = "UsesAnInterfaceThatExists",
             .steps = {{registerReply("10.0.0.2", ""),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0"}}}},
        Case{.name = "AnotherAddressReplacesTheOneItAdded",
             .steps = {{registerReply("10.0.0.2", ""),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0"}},
                       {registerReply("10.0.0.5", kPeer52),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr del 10.0.0.2/24 dev wg0",
                         "$ ip addr replace 10.0.0.5/24 dev wg0 label meshagent", "set wg0",
                         kPeer52Line}}}},
        Case{.name = "TheSameAddressAgainDeletesNothing",
             .steps = {{registerReply("10.0.0.2", ""),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0"}},
                       {registerReply("10.0.0.2", ""),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0"}}}},
        Case{.name = "AFailedLinkAddStopsTheSetUp",
             .steps = {{registerReply("10.0.0.2", kPeer51),
                        {"get wg0", "$ ip link add wg0 type wireguard"}}},
             .interfaceExists = false,
             .failingCommands = {"ip link add wg0 type wireguard"}},
        Case{.name = "ARefusedAddressTextReachesIpAsNilAndStopsThePeers",
             .steps = {{registerReply("10.0.0.999", kPeer51),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace <nil>/24 dev wg0"}}},
             .failingCommands = {"ip addr replace <nil>/24 dev wg0"}},
        Case{.name = "AnAddressTheRuleRefusesIsLeftOutAndThePeersStillGoIn",
             .steps = {{registerReply("8.8.8.2", kPeer51),
                        {"get wg0", "set wg0 private-key-of {self}", "set wg0", kPeer51Line}},
                       {registerReply("192.168.1.77", kPeer52),
                        {"get wg0", "set wg0 private-key-of {self}", "set wg0", kPeer52Line}}},
             .networks = lanHost()},
        Case{.name = "ARestartedAgentReplacesTheAddressItsLastRunLabelled",
             .steps = {{registerReply("10.0.0.2", ""),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr del 10.0.0.7/24 dev wg0",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0"}}},
             .networks = withAddresses({onWg0("10.0.0.7", "meshagent")})},
        Case{.name = "AnotherNetworkGetsItsAddressBeforeTheOldOneGoes",
             .steps = {{registerReply("10.0.0.2", ""),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0"}},
                       {registerReply("10.1.0.5", ""),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.1.0.5/24 dev wg0 label meshagent",
                         "$ ip addr del 10.0.0.2/24 dev wg0", "set wg0"}}}},
        Case{.name = "AnAddressSomeoneElsePutThereIsNeitherClaimedNorDeleted",
             .steps = {{registerReply("10.0.0.9", ""),
                        {"get wg0", "set wg0 private-key-of {self}", "set wg0"}},
                       {registerReply("10.0.0.2", ""),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0"}}},
             .networks = withAddresses({onWg0("10.0.0.9", "wg0")})},
        Case{.name = "SubnetRoutesInTheReplyInstallNothingYet",
             .steps = {{registerReply("10.0.0.2", kPeer51, route(R"("192.168.60.0/24")")),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0",
                         kPeer51Line}}}}),
    caseName);

// --- "peers": one device request with every peer the device would take. ---
INSTANTIATE_TEST_SUITE_P(
    PeersList, ClientHandlers,
    ::testing::Values(
        Case{.name = "OneRequestWithEveryPeer",
             .steps = {{peersMessage(kPeer51 + "," + kPeer52 + "," + kPeer53),
                        {"set wg0", kPeer51Line, kPeer52Line, kPeer53Line}}}},
        Case{.name = "AnEmptyListIsAnEmptyRequest", .steps = {{peersMessage(""), {"set wg0"}}}},
        Case{.name = "ANullListIsAnEmptyRequest",
             .steps = {{R"({"type":"peers","payload":null})", {"set wg0"}}}},
        Case{.name = "AnIPv6EndpointAndNoKeepAlive",
             .steps = {{peersMessage(R"({"public_key":"{k61}","allowed_ips":["fd00::3/128"],)"
                                     R"("endpoint":"[2001:db8::8]:51820","keep_alive":0})"),
                        {"set wg0",
                         "  peer {k61} endpoint [2001:db8::8]:51820 "
                         "persistent-keepalive 0 allowed-ips fd00::3/128"}}}},
        Case{
            .name = "WhatADeviceWouldRefuseIsLeftOut",
            .steps = {{peersMessage(
                           R"(7,{"public_key":"zz"},{"public_key":"abcd"},)"
                           R"({"public_key":"{k62}","allowed_ips":["10.0.0.300/32","10.0.0.6/32"],)"
                           R"("endpoint":"192.0.2.9","keep_alive":70000},)" +
                           kPeer53),
                       {"set wg0", "  peer {k62} allowed-ips 10.0.0.6/32", kPeer53Line}}}},
        Case{.name = "AMissingDeviceStillGetsTheRequest",
             .steps = {{peersMessage(kPeer51), {"set wg0", kPeer51Line}}},
             .interfaceExists = false}),
    caseName);

// --- Router mode: forwarding and the router's own subnets after the WireGuard set-up. ---
const std::vector<std::string> kRouterSubnets = {"192.168.1.0/24", "10.1.0.0/16"};

// Forwarding comes first, then one route per subnet in the order given to SetSubnetRouter. This
// part does not depend on what precedes it: it runs even when the link could not be created, and a
// refused sysctl or route does not stop the routes after it. A second reply repeats the same lines
// with no deletion in between, unlike the routes of a "subnet_update", which are withdrawn before
// they are installed anew.
INSTANTIATE_TEST_SUITE_P(
    RouterSetUp, ClientHandlers,
    ::testing::Values(Case{.name = "ForwardingAndARouteForEachSubnet",
                           .steps = {{registerReply("10.0.0.2", kPeer51),
                                      {"get wg0", "set wg0 private-key-of {self}",
                                       "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent",
                                       "set wg0", kPeer51Line, "$ sysctl -w net.ipv4.ip_forward=1",
                                       "$ ip route add 192.168.1.0/24 dev wg0 proto 109",
                                       "$ ip route add 10.1.0.0/16 dev wg0 proto 109"}}},
                           .routerSubnets = kRouterSubnets},
                      Case{.name = "EveryReplyRepeatsIt",
                           .steps = {{registerReply("10.0.0.2", ""),
                                      {"get wg0", "set wg0 private-key-of {self}",
                                       "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent",
                                       "set wg0", "$ sysctl -w net.ipv4.ip_forward=1",
                                       "$ ip route add 192.168.1.0/24 dev wg0 proto 109"}},
                                     {registerReply("10.0.0.2", ""),
                                      {"get wg0", "set wg0 private-key-of {self}",
                                       "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent",
                                       "set wg0", "$ sysctl -w net.ipv4.ip_forward=1",
                                       "$ ip route add 192.168.1.0/24 dev wg0 proto 109"}}},
                           .routerSubnets = std::vector<std::string>{"192.168.1.0/24"}},
                      Case{.name = "NoSubnetsNoRouting",
                           .steps = {{registerReply("10.0.0.2", ""),
                                      {"get wg0", "set wg0 private-key-of {self}",
                                       "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent",
                                       "set wg0"}}},
                           .routerSubnets = std::vector<std::string>{}},
                      Case{.name = "FollowsAFailedWireGuardSetUp",
                           .steps = {{registerReply("10.0.0.2", kPeer51),
                                      {"get wg0", "$ ip link add wg0 type wireguard",
                                       "$ sysctl -w net.ipv4.ip_forward=1",
                                       "$ ip route add 192.168.1.0/24 dev wg0 proto 109",
                                       "$ ip route add 10.1.0.0/16 dev wg0 proto 109"}}},
                           .interfaceExists = false,
                           .routerSubnets = kRouterSubnets,
                           .failingCommands = {"ip link add wg0 type wireguard"}},
                      Case{.name = "RefusedForwardingOrRouteGoesOn",
                           .steps = {{registerReply("10.0.0.2", ""),
                                      {"get wg0", "set wg0 private-key-of {self}",
                                       "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent",
                                       "set wg0", "$ sysctl -w net.ipv4.ip_forward=1",
                                       "$ ip route add 192.168.1.0/24 dev wg0 proto 109",
                                       "$ ip route add 10.1.0.0/16 dev wg0 proto 109"}}},
                           .routerSubnets = kRouterSubnets,
                           .failingCommands = {"sysctl -w net.ipv4.ip_forward=1",
                                               "ip route add 192.168.1.0/24 dev wg0 proto 109"}}),
    caseName);

// The LAN host with routes of the main table beside its own: the destination, the gateway and the
// protocol number that installed it (109 is the agent's mark).
HostNetworks lanHostWithRoutes(std::vector<std::tuple<const char*, const char*, unsigned>> routes) {
  // Starts from the plain LAN host, so its address, default route and DNS server count in these
  // cases too.
  HostNetworks host = lanHost();
  for (const auto& [destination, gateway, protocol] : routes) {
    host.routes.push_back({"eth0", cidr(destination), netaddr::parseIP(gateway).value(), protocol});
  }
  return host;
}

// --- "subnet_update" where no peer advertises the subnets: routes via every peer's endpoint,
// withdrawn by the next refresh. ---
INSTANTIATE_TEST_SUITE_P(
    SubnetRefresh, ClientHandlers,
    ::testing::Values(
        Case{.name = "RoutesViaEachEndpointThenWithdrawsThem",
             .steps = {kJoinedWithTwoEndpoints,
                       {subnetUpdate(route(R"("192.168.60.0/24")") + "," +
                                     route(R"("192.168.70.0/24")", false)),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}},
                       {subnetUpdate(""),
                        {"$ ip route del 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route del 192.168.60.0/24 via 192.0.2.8 proto 109"}}}},
        // One device read serves every active route of the refresh.
        Case{.name = "ANewRefreshReplacesThePrevious",
             .steps = {kJoinedWithTwoEndpoints,
                       {subnetUpdate(route(R"("192.168.60.0/24")")),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}},
                       {subnetUpdate(route(R"("192.168.80.0/24","172.16.0.0/12")") + "," +
                                     route(R"("192.168.90.0/24")")),
                        {"$ ip route del 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route del 192.168.60.0/24 via 192.0.2.8 proto 109", "get wg0",
                         "$ ip route add 192.168.80.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 172.16.0.0/12 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.80.0/24 via 192.0.2.8 proto 109",
                         "$ ip route add 172.16.0.0/12 via 192.0.2.8 proto 109",
                         "$ ip route add 192.168.90.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.90.0/24 via 192.0.2.8 proto 109"}}}},
        Case{.name = "SubnetsThatMayNotBeRoutedReachNoCommand",
             .steps = {{registerReply("10.0.0.2", kPeer51),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0",
                         kPeer51Line}},
                       {subnetUpdate(route(R"("default","10.0.0.0/010","0.0.0.0/0",)"
                                           R"("192.0.2.0/24","192.168.60.0/24")")),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109"}}}},
        Case{.name = "ARouteThatFailedIsNotWithdrawn",
             .steps = {kJoinedWithTwoEndpoints,
                       {subnetUpdate(route(R"("192.168.60.0/24")")),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}},
                       {subnetUpdate(""),
                        {"$ ip route del 192.168.60.0/24 via 192.0.2.8 proto 109"}}},
             .failingCommands = {"ip route add 192.168.60.0/24 via 192.0.2.7 proto 109"}},
        Case{.name = "OnlyAllowedRangesThatOverlapNothingOfTheHostsGoIn",
             .steps = {kJoinedWithTwoEndpoints,
                       {subnetUpdate(route(R"("8.8.8.0/24","192.168.1.0/25","192.168.1.0/31",)"
                                           R"("10.0.0.0/25","172.16.0.0/12")")),
                        {"get wg0", "$ ip route add 172.16.0.0/12 via 192.0.2.7 proto 109",
                         "$ ip route add 172.16.0.0/12 via 192.0.2.8 proto 109"}}},
             .networks = lanHost()},
        Case{.name = "AnIPv6EndpointIsTheGateway",
             .steps = {{peersMessage(R"({"public_key":"{k61}","allowed_ips":[],)"
                                     R"("endpoint":"[2001:db8::8]:51820"})"),
                        {"set wg0",
                         "  peer {k61} endpoint [2001:db8::8]:51820 "
                         "persistent-keepalive 0 allowed-ips (none)"}},
                       {subnetUpdate(route(R"("192.168.60.0/24")")),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 2001:db8::8 proto 109"}}}},
        // An earlier run's route, found by the agent's mark and via one of the interface's peers,
        // is the agent's: withdrawn and installed again, not refused as the host's. A route via
        // a peer without the mark (someone else's) stays, and refuses the same subnet.
        Case{.name = "AnEarlierRunsMarkedRoutesAreWithdrawnAndReplaced",
             .steps = {kJoinedWithTwoEndpoints,
                       {subnetUpdate(route(R"("192.168.60.0/24","192.168.65.0/24")")),
                        {"get wg0", "$ ip route del 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}},
                       {subnetUpdate(route(R"("192.168.70.0/24")")),
                        {"$ ip route del 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route del 192.168.60.0/24 via 192.0.2.8 proto 109", "get wg0",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.8 proto 109"}}},
             .networks = lanHostWithRoutes({{"192.168.60.0/24", "192.0.2.7", 109},
                                            {"192.168.65.0/24", "192.0.2.8", 4}})},
        // Without an active route the earlier run's routes still go.
        Case{.name = "AnEarlierRunsMarkedRoutesGoWithoutAnActiveRoute",
             .steps = {kJoinedWithTwoEndpoints,
                       {subnetUpdate(route(R"("192.168.60.0/24")", false)),
                        {"get wg0", "$ ip route del 192.168.60.0/24 via 192.0.2.8 proto 109"}}},
             .networks = lanHostWithRoutes({{"192.168.60.0/24", "192.0.2.8", 109}})},
        // A marked route via no peer of this interface may be another mesh interface's agent's:
        // it stays, and counts as the host's.
        Case{.name = "AMarkedRouteViaNoPeerOfTheInterfaceStays",
             .steps = {kJoinedWithTwoEndpoints,
                       {subnetUpdate(route(R"("192.168.60.0/24")")), {"get wg0"}}},
             .networks = lanHostWithRoutes({{"192.168.60.0/24", "192.168.1.30", 109}})},
        Case{.name = "WithoutTheInterfaceNothingIsRouted",
             .steps = {{subnetUpdate(route(R"("192.168.60.0/24")")), {"get wg0"}}},
             .interfaceExists = false},
        Case{.name = "WithoutTheInterfaceOneLookUpForEveryRoute",
             .steps = {{subnetUpdate(route(R"("192.168.60.0/24")") + "," +
                                     route(R"("192.168.70.0/24")")),
                        {"get wg0"}}},
             .interfaceExists = false}),
    caseName);

// --- "subnet_update" with subnet routers among the peers: an advertised subnet goes via the first
// peer in the device's order that advertises it and has an endpoint, and via no other. ---
const std::string kPeer54 = R"({"public_key":"{k54}","allowed_ips":["10.0.0.5/32"],)"
                            R"("endpoint":"192.0.2.9:51820"})";
// The third peer with an endpoint. With gateways ending in .7, .8 and .9 a router can stand first,
// in the middle or last, and the journal shows by the gateway alone which peer was chosen.
const std::string kPeer54Line =
    "  peer {k54} endpoint 192.0.2.9:51820 persistent-keepalive 0 allowed-ips 10.0.0.5/32";

// The peer as a subnet router for the subnets (a JSON list's elements).
std::string advertising(const std::string& peer, const std::string& subnets, bool isRouter = true) {
  // Cuts the closing brace off and appends the two members, so the text must be an object that
  // ends in "}" and already has a member before the added comma. kPeer53 becomes
  // {"public_key":"{k53}","allowed_ips":[],"is_subnet_router":true,"subnets":[...]}. With isRouter
  // false the subnets are still listed, which lets a case show that the list alone does not make a
  // peer a router.
  return peer.substr(0, peer.size() - 1) + R"(,"is_subnet_router":)" +
         (isRouter ? "true" : "false") + R"(,"subnets":[)" + subnets + "]}";
}

// A bare list element, quotes included and brackets not, so that it can be passed to route() or
// advertising() and be joined with others by a comma.
const std::string kSixty = R"("192.168.60.0/24")";
// One advertised subnet and one that no peer advertises, in one route.
const std::string kSixtyAndSeventy = route(R"("192.168.60.0/24","192.168.70.0/24")");

// Three peers with endpoints applied by a "peers" message, in this order.
Step threePeers(const std::string& first, const std::string& second, const std::string& third) {
  // The expected lines are fixed, so the arguments have to be kPeer51, kPeer52 and kPeer54 in this
  // order, plain or wrapped by advertising(). Wrapping changes nothing in the device request: what
  // a peer advertises is kept by the agent and does not reach the device.
  return {peersMessage(first + "," + second + "," + third),
          {"set wg0", kPeer51Line, kPeer52Line, kPeer54Line}};
}

// The lines of one route run peer by peer, and within a peer subnet by subnet. With the router in
// the middle that gives .70 via .7, then .60 and .70 via .8, then .70 via .9. The choice of a
// router is final: if its route is refused no other peer is tried, and nothing is left to
// withdraw. In the last case a list that leaves a router out keeps what it advertised, while one
// that names it again replaces that; the peers themselves add up in the device, so the final
// refresh goes via all three.
INSTANTIATE_TEST_SUITE_P(
    SubnetRouters, ClientHandlers,
    ::testing::Values(
        Case{.name = "TheRouterFirstCarriesItsSubnetAlone",
             .steps = {threePeers(advertising(kPeer51, kSixty), kPeer52, kPeer54),
                       {subnetUpdate(kSixtyAndSeventy),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.8 proto 109",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.9 proto 109"}},
                       {subnetUpdate(""),
                        {"$ ip route del 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route del 192.168.70.0/24 via 192.0.2.7 proto 109",
                         "$ ip route del 192.168.70.0/24 via 192.0.2.8 proto 109",
                         "$ ip route del 192.168.70.0/24 via 192.0.2.9 proto 109"}}}},
        Case{.name = "TheRouterInTheMiddleCarriesItsSubnetAlone",
             .steps = {threePeers(kPeer51, advertising(kPeer52, kSixty), kPeer54),
                       {subnetUpdate(kSixtyAndSeventy),
                        {"get wg0", "$ ip route add 192.168.70.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.8 proto 109",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.9 proto 109"}}}},
        Case{.name = "TheRouterLastCarriesItsSubnetAlone",
             .steps = {threePeers(kPeer51, kPeer52, advertising(kPeer54, kSixty)),
                       {subnetUpdate(kSixtyAndSeventy),
                        {"get wg0", "$ ip route add 192.168.70.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.8 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.9 proto 109",
                         "$ ip route add 192.168.70.0/24 via 192.0.2.9 proto 109"}}}},
        Case{.name = "OfTwoRoutersOfASubnetTheFirstInTheDeviceCarriesIt",
             .steps = {threePeers(kPeer51, advertising(kPeer52, kSixty),
                                  advertising(kPeer54, R"("192.168.80.0/24",)" + kSixty)),
                       {subnetUpdate(route(R"("192.168.60.0/24","192.168.80.0/24")")),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109",
                         "$ ip route add 192.168.80.0/24 via 192.0.2.9 proto 109"}}}},
        Case{.name = "ARouterWithoutEndpointGivesWayToTheNextRouter",
             .steps = {{peersMessage(kPeer51 + "," + advertising(kPeer53, kSixty) + "," +
                                     advertising(kPeer54, kSixty)),
                        {"set wg0", kPeer51Line, kPeer53Line, kPeer54Line}},
                       {subnetUpdate(route(kSixty)),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.9 proto 109"}}}},
        Case{.name = "ARouterWithoutEndpointAloneGivesWayToEveryPeer",
             .steps = {{peersMessage(kPeer51 + "," + advertising(kPeer53, kSixty) + "," + kPeer52),
                        {"set wg0", kPeer51Line, kPeer53Line, kPeer52Line}},
                       {subnetUpdate(route(kSixty)),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}}}},
        Case{.name = "WithoutARouterOfTheSubnetEveryPeerInTurn",
             .steps = {threePeers(advertising(kPeer51, R"("192.168.99.0/24")"),
                                  advertising(kPeer52, kSixty, false), kPeer54),
                       {subnetUpdate(route(kSixty)),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.9 proto 109"}}}},
        Case{.name = "ARefusedRouteViaTheRouterTriesNoOtherPeer",
             .steps = {threePeers(kPeer51, advertising(kPeer52, kSixty), kPeer54),
                       {subnetUpdate(route(kSixty)),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}},
                       {subnetUpdate(""), {}}},
             .failingCommands = {"ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}},
        Case{.name = "ARouterOfTheReplyKeepsItsSubnetUntilAListNamesItAgain",
             .steps = {{registerReply("10.0.0.2", kPeer51 + "," + advertising(kPeer52, kSixty)),
                        {"get wg0", "set wg0 private-key-of {self}",
                         "$ ip addr replace 10.0.0.2/24 dev wg0 label meshagent", "set wg0",
                         kPeer51Line, kPeer52Line}},
                       {subnetUpdate(route(kSixty)),
                        {"get wg0", "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}},
                       {peersMessage(kPeer54), {"set wg0", kPeer54Line}},
                       {subnetUpdate(route(kSixty)),
                        {"$ ip route del 192.168.60.0/24 via 192.0.2.8 proto 109", "get wg0",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109"}},
                       {peersMessage(advertising(kPeer51, kSixty) + "," + kPeer52),
                        {"set wg0", kPeer51Line, kPeer52Line}},
                       {subnetUpdate(route(kSixty)),
                        {"$ ip route del 192.168.60.0/24 via 192.0.2.8 proto 109", "get wg0",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109"}},
                       {peersMessage(advertising(kPeer51, "")), {"set wg0", kPeer51Line}},
                       {subnetUpdate(route(kSixty)),
                        {"$ ip route del 192.168.60.0/24 via 192.0.2.7 proto 109", "get wg0",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.7 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.8 proto 109",
                         "$ ip route add 192.168.60.0/24 via 192.0.2.9 proto 109"}}}}),
    caseName);

// --- Messages that change nothing on the host. ---
INSTANTIATE_TEST_SUITE_P(
    NoHostChange, ClientHandlers,
    ::testing::Values(Case{.name = "Pong", .steps = {{R"({"type":"pong"})", {}}}},
                      Case{.name = "UnknownType", .steps = {{R"({"type":"reboot"})", {}}}},
                      Case{.name = "NotJson", .steps = {{"register", {}}}},
                      Case{.name = "AnEmptySubnetUpdateWithNothingInstalled",
                           .steps = {{subnetUpdate(""), {}}}}),
    caseName);

// The ID has to come from the reply: it is empty before the message and afterwards the one that
// registerReply writes into each reply.
TEST(ClientHandlersState, ARegistrationReplyGivesTheNodeID) {
  RecordingHost host;
  // With wg0 present the registration takes its short way and has no link to create.
  host.addDevice("wg0");
  auto created = New("127.0.0.1:1", "node-a", "wg0", {}, host.doors());
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ((*created)->nodeIDForTesting(), "");
  (*created)->handleMessage(registerReply("10.0.0.2", ""));
  EXPECT_EQ((*created)->nodeIDForTesting(), "node-2");
}

// What the status line shows follows the handlers: node ID and address from the registration
// reply, the address applied only once `ip addr replace` succeeded, and the peers counted once
// each, however often they are applied.
TEST(ClientHandlersState, TheStatusFollowsTheHandlers) {
  struct StatusCase {
    // Only printed after a failed check, so unlike Case::name it may contain spaces.
    std::string name;
    // All handled by one client before the status is read once, so a case describes the state at
    // the end and not the steps between.
    std::vector<std::string> messages;
    std::vector<std::string> failingCommands;
    std::string nodeID;
    // The address as the reply gave it, without a prefix length. It is reported even when the
    // command that sets it failed; addressApplied is what tells the two situations apart.
    std::string address;
    // Counts different peers, not list entries. In "PeersCountedOnce" the three messages carry 1 +
    // 2 + 2 = 5 entries but name only the peers 51, 52 and 53, so 3 is expected. In
    // "AddressRefused" it is 0, because a failed address command ends the set-up before the peers
    // are applied.
    std::size_t peers;
    bool addressApplied;
  };
  // Filled by position, so the order of the members above matters: two swapped texts, such as node
  // ID and address, would compile without complaint.
  const StatusCase cases[] = {
      {"Nothing yet", {}, {}, "", "", 0, false},
      {"Registered",
       {registerReply("10.0.0.2", kPeer51 + "," + kPeer52)},
       {},
       "node-2",
       "10.0.0.2",
       2,
       true},
      {"PeersCountedOnce",
       {registerReply("10.0.0.2", kPeer51), peersMessage(kPeer51 + "," + kPeer52),
        peersMessage(kPeer52 + "," + kPeer53)},
       {},
       "node-2",
       "10.0.0.2",
       3,
       true},
      {"AddressRefused",
       {registerReply("10.0.0.2", kPeer51)},
       {"ip addr replace 10.0.0.2/24 dev wg0 label meshagent"},
       "node-2",
       "10.0.0.2",
       0,
       false},
  };
  // Host and client are made anew for each case, so peers counted in one cannot leak into the
  // next.
  for (const auto& c : cases) {
    RecordingHost host;
    host.addDevice("wg0");
    for (const auto& line : c.failingCommands) host.failCommand(line, "exit status 2");
    auto created = New("127.0.0.1:1", "node-a", "wg0", {}, host.doors());
    // Leaves the whole test, not just this round of the loop, so the cases after it would not run.
    ASSERT_TRUE(created.ok()) << created.error().message();
    for (const auto& message : c.messages) {
      (*created)->handleMessage(expand(message, (*created)->publicKeyText()));
    }
    const AgentStatus status = (*created)->status();
    EXPECT_EQ(status.nodeID, c.nodeID) << c.name;
    EXPECT_EQ(status.address, c.address) << c.name;
    EXPECT_EQ(status.peers, c.peers) << c.name;
    EXPECT_EQ(status.addressApplied, c.addressApplied) << c.name;
    // Registration alone does not count as being connected: the messages were handed in directly
    // and no connection to the controller was opened.
    EXPECT_FALSE(status.connected) << c.name;
    EXPECT_FALSE(status.lastMessage) << c.name;  // handled without the receive loop
  }
}

// No device is added and no message is handled, so whatever the journal holds comes from creating
// and stopping the client.
TEST(ClientHandlersState, StopClosesTheDeviceClientAndTouchesNothingElse) {
  RecordingHost host;
  auto created = New("127.0.0.1:1", "node-a", "wg0", {}, host.doors());
  ASSERT_TRUE(created.ok()) << created.error().message();
  (*created)->Stop();
  // The journal is not cleared after New, so this also pins that creating a client asks nothing of
  // the host. The client is still alive here, so anything recorded by its destruction is outside
  // this check.
  EXPECT_EQ(host.journal(), std::vector<std::string>{"close"});
}

}  // namespace
}  // namespace mesh::client

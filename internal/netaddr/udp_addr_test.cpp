/*
 * Drives port parsing, host:port splitting and endpoint resolution through tables of texts, then
 * checks name lookup against a hosts file of its own. Resolved endpoints are mostly compared as
 * printed text, errors included, so one string covers parsing, resolution and formatting. The name
 * tests run their lookups in a forked child whose private mounts cover the resolver's files; the
 * child sends its result back through a pipe and the parent asserts on it. The literal table still
 * relies on the machine's services database, its localhost entry and its lo interface.
 */
#include "netaddr/netaddr.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace mesh::netaddr {
namespace {

// Folds success and failure into one string, so a table needs a single expected column.
std::string outcome(std::string_view text) {
  Result<UDPAddr> addr = resolveUDPAddr(text);
  return addr.ok() ? toString(*addr) : "error: " + addr.error().message();
}

// The one port parser of the tree (URLs, proxy settings, endpoints, the device's answers).
TEST(ParsePort, DecimalDigitsUpTo65535Only) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},      {"80", 80},          {"00443", 443}, {"65535", 65535},
      {"65536", {}}, {"99999999999", {}}, {"", {}},       {"+1", {}},
      {"-1", {}},    {" 1", {}},          {"1 ", {}},     {"8x", {}},
      {"0x50", {}},  {"http", {}}};
  for (const auto& [text, port] : cases) EXPECT_EQ(parsePort(text), port) << text;
}

struct EndpointCase {
  const char* text;
  const char* outcome;
};

// The output differs from the input where the code normalises: port 00053 becomes 53, a mapped
// address turns into dotted IPv4 and loses its brackets, and an empty port becomes 0.
TEST(ResolveUDPAddr, LiteralsPortsAndSplitting) {
  const EndpointCase cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[fd00::1]:51820", "[fd00::1]:51820"},
      {"[FD00:0::1]:51820", "[fd00::1]:51820"},
      {"[::ffff:10.0.0.3]:51820", "10.0.0.3:51820"},
      {"[fe80::1%lo]:51820", "[fe80::1%lo]:51820"},
      {":51820", ":51820"},
      {"192.0.2.1:0", "192.0.2.1:0"},
      {"192.0.2.1:65535", "192.0.2.1:65535"},
      {"192.0.2.1:00053", "192.0.2.1:53"},
      {"192.0.2.1:", "192.0.2.1:0"},
      {"192.0.2.1:domain", "192.0.2.1:53"},
      {"localhost:51820", "127.0.0.1:51820"},
      {"192.0.2.1:65536", "error: address 65536: invalid port"},
      {"192.0.2.1:99999999999999999999", "error: address 99999999999999999999: invalid port"},
      {"192.0.2.1:no-such-service", "error: lookup udp/no-such-service: unknown port"},
      {"192.0.2.1:-1", "error: lookup udp/-1: unknown port"},
      {"192.0.2.1", "error: address 192.0.2.1: missing port in address"},
      {"", "error: missing port in address"},
      {"fd00::1:51820", "error: address fd00::1:51820: too many colons in address"},
      {"[fd00::1]", "error: address [fd00::1]: missing port in address"},
      {"[fd00::1]51820", "error: address [fd00::1]51820: missing port in address"},
      {"[fd00::1]:5:1", "error: address [fd00::1]:5:1: too many colons in address"},
      {"[fd00::1:51820", "error: address [fd00::1:51820: missing ']' in address"},
      {"a[b:1", "error: address a[b:1: unexpected '[' in address"},
      {"a]b:1", "error: address a]b:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
  }
}

// "[]:51820" shows that brackets around nothing still count as no host, and ":" that the port is
// reported before the host.
TEST(ResolveEndpoint, NeedsBothAHostAndAPort) {
  const EndpointCase cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[fd00::8]:51820", "[fd00::8]:51820"},
      {"192.0.2.1:0", "192.0.2.1:0"},
      {"198.51.100.7:", "error: address 198.51.100.7:: missing port in address"},
      {"[fd00::8]:", "error: address [fd00::8]:: missing port in address"},
      {":51820", "error: address :51820: missing host in address"},
      {"[]:51820", "error: address []:51820: missing host in address"},
      {":", "error: address :: missing port in address"},
      {"192.0.2.1", "error: address 192.0.2.1: missing port in address"},
      {"192.0.2.1:65536", "error: address 65536: invalid port"},
  };
  for (const auto& c : cases) {
    Result<UDPAddr> addr = resolveEndpoint(c.text);
    EXPECT_EQ(addr.ok() ? toString(*addr) : "error: " + addr.error().message(), c.outcome)
        << c.text;
  }
}

// A host under .invalid and a service name come back untouched, which shows that the split does no
// lookup.
TEST(SplitHostPort, CutsWithoutLookingAnythingUp) {
  struct SplitCase {
    const char* text;
    const char* host;
    const char* port;
    bool bracketed;
  };
  const SplitCase cases[] = {
      {"192.0.2.1:51820", "192.0.2.1", "51820", false},
      {"[fe80::1%eth0]:domain", "fe80::1%eth0", "domain", true},
      {"no.such.name.invalid:1", "no.such.name.invalid", "1", false},
      {":", "", "", false},
      {"[]:", "", "", true},
  };
  for (const auto& c : cases) {
    Result<HostPort> parts = splitHostPort(c.text);
    ASSERT_TRUE(parts.ok()) << c.text;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
    EXPECT_EQ(parts->bracketed, c.bracketed) << c.text;
  }
  // The last colon stands outside the brackets but not right after them; x follows instead, hence
  // a missing port and not surplus colons.
  EXPECT_EQ(splitHostPort("[::1]x:1").error().message(),
            "address [::1]x:1: missing port in address");
}

TEST(ResolveUDPAddr, ZoneBecomesInterfaceIndex) {
  UDPAddr named = resolveUDPAddr("[fe80::1%lo]:51820").value();
  ASSERT_TRUE(named.ip.has_value());
  EXPECT_EQ(named.ip->family, AF_INET6);
  EXPECT_EQ(named.ip->scopeId, if_nametoindex("lo"));
  // Index 7 need not belong to a real interface: digits are read as the number when no interface
  // has that name.
  UDPAddr numeric = resolveUDPAddr("[fe80::1%7]:1").value();
  EXPECT_EQ(numeric.ip->scopeId, 7u);
  UDPAddr plain = resolveUDPAddr("[fe80::1]:1").value();
  EXPECT_EQ(plain.ip->scopeId, 0u);
}

TEST(ResolveUDPAddr, KeepsIPv4InFourByteForm) {
  UDPAddr addr = resolveUDPAddr("192.0.2.1:51820").value();
  EXPECT_EQ(addr.port, 51820);
  // Compares the whole IP, so the twelve unused bytes and the scope must be zero too.
  EXPECT_EQ(addr.ip, (IP{AF_INET, {192, 0, 2, 1}}));
}

// Runs `body` in a child process with network and mount namespaces of its own, where /etc/hosts
// holds `hosts` and the resolver has no name server, so no lookup leaves the machine. Returns what
// the body wrote. A fork, not the tests' launcher: the body is this process's own resolver code,
// not a program to start, and the namespaces must not be the test process's.
std::string inIsolatedResolver(const std::string& hosts,
                               const std::function<std::string(const std::string&)>& body) {
  char dir[] = "/tmp/netaddr-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  const std::string hostsPath = std::string(dir) + "/hosts";
  const std::string resolvPath = std::string(dir) + "/resolv.conf";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // fork.
  std::ofstream(hostsPath) << hosts;
  std::ofstream(resolvPath) << "";
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string result;
    // The order matters: new namespaces first, then private propagation, so that the bind mounts
    // over /etc stay out of the parent's view. These calls need privileges; without them the child
    // sends the failure text as its result and the caller's comparison fails.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(resolvPath.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      result = "namespace set-up failed";
    } else {
      // The body gets the path of the source file; writing it in place changes what /etc/hosts
      // shows in the child, as both names lead to one file.
      result = body(hostsPath);
    }
    ssize_t written = write(fds[1], result.data(), result.size());
    // _exit skips the exit handlers and stream flushing inherited from the test process.
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  // While the parent held the write end open, read would never report end of file.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  // Drains the pipe before waiting: a child with more output than the pipe holds would otherwise
  // block in write while the parent blocked in waitpid.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // rmdir takes only an empty directory, so the files go first.
  std::remove(hostsPath.c_str());
  std::remove(resolvPath.c_str());
  rmdir(dir);
  return output;
}

TEST(ResolveUDPAddr, NamePrefersTheFirstIPv4Address) {
  const std::string hosts =
      "::1 dual.test\n127.0.0.1 dual.test\n127.0.0.2 dual.test\nfd00::7 v6only.test\n";
  std::string results = inIsolatedResolver(hosts, [](const std::string&) {
    return outcome("dual.test:51820") + "\n" + outcome("v6only.test:domain") + "\n" +
           outcome("[dual.test]:5") + "\n";
  });
  EXPECT_EQ(results, "127.0.0.1:51820\n[fd00::7]:53\n[::1]:5\n");
}

TEST(ResolveUDPAddr, UnknownNameFailsWithLookupText) {
  std::string result =
      inIsolatedResolver("", [](const std::string&) { return outcome("peer.invalid:51820"); });
  // Only the start is compared, since the rest depends on which status the resolver returns.
  EXPECT_TRUE(result.starts_with("error: lookup peer.invalid: ")) << result;
}

TEST(ResolveUDPAddr, NamesAreResolvedAgainOnEveryCall) {
  // Both lookups happen in one child, so a result cached in the process would repeat 127.0.0.5.
  // The rewrite truncates the file in place, which keeps the bind mount pointing at it.
  std::string results = inIsolatedResolver("127.0.0.5 moving.test\n", [](const std::string& path) {
    std::string first = outcome("moving.test:1");
    std::ofstream(path, std::ios::trunc) << "127.0.0.6 moving.test\n";
    return first + "\n" + outcome("moving.test:1");
  });
  EXPECT_EQ(results, "127.0.0.5:1\n127.0.0.6:1");
}

// A bare fd00::1 keeps all its colons and has no port, an unclosed bracket stays in the host with
// `bracketed` false, and the x after "]" vanishes. A trailing colon gives the same empty port as
// no colon.
TEST(SplitHostOptionalPort, TakesWhatUrlsAndNoProxyEntriesWrite) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::string_view port;
    bool bracketed;
  } cases[] = {
      {"example.com:8080", "example.com", "8080", false},
      {"example.com", "example.com", "", false},
      {"10.0.0.1:", "10.0.0.1", "", false},
      {"[fd00::1]:3128", "fd00::1", "3128", true},
      {"[fd00::1]", "fd00::1", "", true},
      {"[fd00::1]x", "fd00::1", "", true},
      {"fd00::1", "fd00::1", "", false},
      {"[fd00::1", "[fd00::1", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    HostPort parts = splitHostOptionalPort(c.text);
    EXPECT_EQ(parts.host, c.host) << c.text;
    EXPECT_EQ(parts.port, c.port) << c.text;
    EXPECT_EQ(parts.bracketed, c.bracketed) << c.text;
  }
}

}  // namespace
}  // namespace mesh::netaddr

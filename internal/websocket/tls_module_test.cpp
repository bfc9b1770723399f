// Where the agent looks for its TLS module: in the build tree for a program run from there,
// beside its own folder once installed (so that a package unpacked anywhere finds its own).
#include "websocket/tls_module.h"

#include <gtest/gtest.h>

namespace mesh::websocket {
namespace {

struct ModulePathCase {
  const char* name;
  const char* executable;
  const char* buildTree;
  const char* module;
};

class TlsModulePath : public ::testing::TestWithParam<ModulePathCase> {};

TEST_P(TlsModulePath, FollowsTheExecutable) {
  const auto& c = GetParam();
  EXPECT_EQ(tlsModulePath(c.executable, c.buildTree), c.module);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsModulePath,
    ::testing::Values(ModulePathCase{"Installed", "/usr/sbin/client_linux", "/src/build",
                                     "/usr/sbin/../lib/meshagent/meshagent-tls.so"},
                      ModulePathCase{"UnpackedElsewhere", "/tmp/unpacked/usr/sbin/client_linux",
                                     "/src/build",
                                     "/tmp/unpacked/usr/sbin/../lib/meshagent/meshagent-tls.so"},
                      ModulePathCase{"BuildTreeAgent", "/src/build/cmd/client_linux/client_linux",
                                     "/src/build", "/src/build/lib/meshagent/meshagent-tls.so"},
                      ModulePathCase{"BuildTreeTest", "/src/build/tests/integration/agent_tls_test",
                                     "/src/build", "/src/build/lib/meshagent/meshagent-tls.so"},
                      // A folder that only starts like the build tree is not in it.
                      ModulePathCase{"BesideTheBuildTree", "/src/build-old/sbin/client_linux",
                                     "/src/build",
                                     "/src/build-old/sbin/../lib/meshagent/meshagent-tls.so"},
                      ModulePathCase{"NoBuildTree", "/usr/sbin/client_linux", "",
                                     "/usr/sbin/../lib/meshagent/meshagent-tls.so"}),
    [](const ::testing::TestParamInfo<ModulePathCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mesh::websocket

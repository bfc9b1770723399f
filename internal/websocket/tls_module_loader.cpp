#include "websocket/tls_module.h"

#include "errors/errno_text.h"

#include <boost/asio/error.hpp>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string_view>

namespace mesh::websocket {

namespace {

// The build tree's top folder and the module's path under it and under an installed prefix,
// from the build (cmake: internal/websocket/CMakeLists.txt).
constexpr std::string_view kBuildTree = MESH_BUILD_TREE;
constexpr std::string_view kInstalledModule = "../lib/meshagent/" MESH_TLS_MODULE_FILE;
constexpr std::string_view kBuildTreeModule = "/lib/meshagent/" MESH_TLS_MODULE_FILE;

Result<std::string> executablePath() {
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) == nullptr) {
    return errorf("tls: cannot find the agent's own path: {}", lowercaseErrnoText(errno));
  }
  return std::string(resolved);
}

Result<TlsModule*> load() {
  MESH_ASSIGN_OR_RETURN(const std::string executable, executablePath());
  const std::string path = tlsModulePath(executable, kBuildTree);
  // Every symbol bound now, so that a module that does not fit fails here and not mid-dial.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    std::string_view reason = error == nullptr ? "unknown reason" : error;
    // The loader's text starts with the path already named here.
    if (reason.starts_with(path + ": ")) reason.remove_prefix(path.size() + 2);
    return errorf("tls: cannot load the TLS module {}: {}", path, reason);
  }
  auto entry = reinterpret_cast<TlsModuleEntry>(dlsym(handle, kTlsModuleEntry));
  if (entry == nullptr) {
    dlclose(handle);
    return errorf("tls: the TLS module {} has no {}", path, kTlsModuleEntry);
  }
  // Never unloaded: its error categories name the errors the connection keeps.
  return entry(&boost::asio::error::get_misc_category());
}

}  // namespace

std::string tlsModulePath(const std::string& executable, std::string_view buildTree) {
  const std::string tree(buildTree);
  if (!tree.empty() && executable.starts_with(tree + "/")) {
    return tree + std::string(kBuildTreeModule);
  }
  const std::string folder = executable.substr(0, executable.rfind('/') + 1);
  return folder + std::string(kInstalledModule);
}

Result<TlsModule*> tlsModule() {
  static std::mutex mu;
  static TlsModule* loaded = nullptr;
  std::lock_guard lock(mu);
  // A failed load is tried again at the next dial: the package may have been completed meanwhile.
  if (loaded != nullptr) return loaded;
  try {
    MESH_ASSIGN_OR_RETURN(loaded, load());
  } catch (const std::bad_alloc&) {
    return Error("tls: cannot load the TLS module: std::bad_alloc");
  }
  return loaded;
}

}  // namespace mesh::websocket

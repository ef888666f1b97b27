/*
 * Keeps a process-wide registry of language-model backends, keyed by the name each backend
 * reports. Register adds a backend, Get looks one up by name, and List returns the registered
 * names. registerBuiltinBackends adds the built-in backend.
 */
#include "language_model/backend.h"

#include <cstdlib>
#include <map>

#include "language_model/llamacpp.h"
#include "util/log.h"
#include "util/text.h"

namespace language_model {

namespace {

std::map<std::string, std::shared_ptr<Backend>>& backendRegistry() {
  // A std::map keeps the names sorted, so List returns them in name order.
  static std::map<std::string, std::shared_ptr<Backend>> registry;
  return registry;
}

}  // namespace

void Register(std::shared_ptr<Backend> backend) {
  // The name is read before the backend pointer is moved into the map.
  std::string name = backend->Name();
  auto& registry = backendRegistry();
  if (registry.contains(name)) {
    // Only a programming error gets here, before any thread or client exists.
    util::log::fatal("plugin " + util::text::goQuote(name) + " already registered\n");
  }
  registry.emplace(std::move(name), std::move(backend));
}

util::Result<std::shared_ptr<Backend>> Get(const std::string& name) {
  const auto& registry = backendRegistry();
  auto it = registry.find(name);
  if (it == registry.end()) {
    return util::fail("plugin " + util::text::goQuote(name) +
                      " not found. Registered: " + util::text::listText(List()));
  }
  return it->second;
}

std::vector<std::string> List() {
  std::vector<std::string> names;
  for (const auto& entry : backendRegistry())
    names.push_back(entry.first);
  return names;
}

void registerBuiltinBackends() {
  // A second call would hit the duplicate-name check in Register and end the process.
  Register(std::make_shared<llamaCppBackend>());
}

}  // namespace language_model

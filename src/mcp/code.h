// The code plugin: a structural check, a simple reformatting, a short explanation and template generation
// for source code. Every check is a text test over the code (nothing is parsed, run or written), linear in
// its size. Thread-safe: stateless, pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/plugin.h"

namespace mcp {

class codePlugin : public Plugin {
 public:
  std::string Description() const override;
  util::Result<std::string> Execute(const std::string& name, const Params& params) const override;
  std::string Name() const override;
  std::vector<Tool> Tools() const override;
};

// The language is matched by its lower-cased key; an unknown language gets the general treatment, never an
// error. Each report names the language as it was given.
std::string validateCode(std::string_view language, std::string_view code);
std::string formatCode(std::string_view language, std::string_view code);
std::string explainCode(std::string_view language, std::string_view code);
std::string generateCode(std::string_view language, std::string_view description);

// The generators that read the (already lower-cased) description.
std::string generateGo(std::string_view description);
std::string generatePython(std::string_view description);
std::string generateJavaScript(std::string_view description);
std::string generateQuarn(std::string_view description);

}  // namespace mcp

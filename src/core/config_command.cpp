#include "core/config_command.h"

namespace core {

std::string configCommand(const std::string&) {
  return "[ERROR] not built yet\n";
}

}  // namespace core

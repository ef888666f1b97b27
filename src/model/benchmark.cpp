#include "model/benchmark.h"

namespace model {

std::string modelBenchmarkCommand(const std::string&) {
  return "[ERROR] not built yet\n";
}
std::string modelValidateCommand(const std::string&) {
  return "[ERROR] not built yet\n";
}

}  // namespace model

// Prints how long the hardware probe takes on this machine, in-process and as part of the daemon's start-up
// (from exec to "IPC Server ready"). Usage: bench_probe [runs]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hw/channel.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts its own copy of the samples, divides by scale (1000 turns microseconds into ms) and takes
// the upper middle as median: with 4 samples, index 2. The samples must not be empty.
std::string stats(std::vector<double> samples, const std::string& unit, double scale) {
  std::sort(samples.begin(), samples.end());
  const auto show = [&](double v) { return util::text::fixed(v / scale, 2) + " " + unit; };
  return "min " + show(samples.front()) + ", median " + show(samples[samples.size() / 2]) + ", max " +
         show(samples.back()) + " over " + std::to_string(samples.size()) + " runs";
}

// One daemon start in a fresh home: microseconds from spawning to the ready line, or a negative figure.
double daemonStartup(const std::string& dir) {
  const std::string socket = dir + "/kelv.sock";
  const std::string config = dir + "/config.json";
  std::ofstream(config) << "{\"socket_path\": \"" << socket << "\", \"models_dir\": \"" << dir
                        << "/models\", \"download_url\": \"http://127.0.0.1:9\"}";
  // The clock starts before the spawn, so the figure includes exec and the daemon's whole
  // start-up.
  const auto start = Clock::now();
  util::process::SpawnOptions options;
  options.argv = {KELV_SERVER_BIN, "-config", config};
  options.captureStdout = true;
  auto child = util::process::Child::spawn(options);
  if (!child) return -1;
  std::string out;
  char buf[4096];
  // The search runs over everything read so far, because the ready text may arrive split across
  // two reads; end of output or a read error first yields -1.
  while (out.find("IPC Server ready") == std::string::npos) {
    const ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
    if (n <= 0) return -1;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Taken before the SIGTERM, so the daemon's shutdown is not counted.
  const double elapsed = micros(Clock::now() - start);
  ::kill(child->pid(), SIGTERM);
  child->wait();
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives atoi's 0, which max raises to 1, so at least one run is made.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

  std::vector<double> probe;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    hw::InitChannels();
    probe.push_back(micros(Clock::now() - start));
  }
  util::log::out("InitChannels: " + stats(probe, "ms", 1000) + "\n");

  std::string pattern = (std::filesystem::temp_directory_path() / "kelv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  ::setenv("HOME", pattern.c_str(), 1);
  std::vector<double> startup;
  for (int i = 0; i < runs; ++i) {
    const double us = daemonStartup(pattern);
    // The first failed start ends the loop; the figures then cover only the starts before it, and
    // none are printed if there were none.
    if (us < 0) {
      util::log::err("daemon did not start\n");
      break;
    }
    startup.push_back(us);
  }
  std::filesystem::remove_all(pattern);
  if (!startup.empty())
    util::log::out("daemon start-up (exec to ready): " + stats(startup, "ms", 1000) + "\n");
  return 0;
}

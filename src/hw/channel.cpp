/*
 * Builds the machine's resource channels from a hardware probe and publishes one channel manager
 * for the whole process. DetectChannels creates a manager and stores CPU, GPU, MEM and DISK
 * records through Set. The DISK record comes from matching the home directory against the mount
 * table and then asking that file system for its size. Readers then call Get, Summary,
 * ValidateModel and GetCompatibleModels under the manager's shared lock, while InitChannels swaps
 * the published pointer under a separate process-wide mutex. Channel records are shared pointers
 * to const, so a replaced record or manager stays valid for whoever still holds it.
 */
#include "hw/channel.h"

#include <sys/statfs.h>
#include <algorithm>
#include <mutex>

#include "util/text.h"

namespace hw {
namespace {

// Two to the power -30, so multiplying a byte count gives GiB: 1073741824 bytes becomes 1.0.
constexpr double kBytesToGiB = 0x1p-30;

// /proc/mounts writes blanks, tabs, newlines and backslashes in mount points as \ooo octal escapes.
std::string unescapeMountPoint(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs a backslash and exactly three octal digits after it; a shorter or non-octal
    // tail is copied as it stands. Example: "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      // Together with the loop's own increment, this moves past the backslash and all three
      // digits.
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whether the mount point holds `path`: it must match whole path components, so "/home" holds
// "/home/user" but not "/homes/user".
bool holdsPath(std::string_view mountPoint, std::string_view path) {
  if (mountPoint.empty() || !path.starts_with(mountPoint)) return false;
  // A mount point ending in '/', such as the root "/", already ends on a component boundary, and
  // an equal path is the mount point itself.
  if (path.size() == mountPoint.size() || mountPoint.back() == '/') return true;
  // Otherwise the next character of the path must start a new component: "/home" against
  // "/home/user" sees '/', but against "/homes/user" it sees 's'.
  return path[mountPoint.size()] == '/';
}

util::Result<DiskUsage> statFsPath(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return util::sysFail("statfs", path, errno);
  const auto blockSize = static_cast<std::uint64_t>(st.f_bsize);
  // Total counts all blocks and free counts f_bavail; both are scaled by the block size in 64-bit
  // arithmetic.
  return DiskUsage{static_cast<std::uint64_t>(st.f_blocks) * blockSize,
                   static_cast<std::uint64_t>(st.f_bavail) * blockSize};
}

// Guards only the published pointer below; each manager has its own lock for its channels.
std::mutex managerMu;
// Null until the first InitChannels, and replaced as a whole on each later call.
std::shared_ptr<const ChannelManager> currentManager;

}  // namespace

ChannelManager::ChannelManager(HardwareInfo hw) : hardware_(std::move(hw)) {}

// Linear scan in creation order; the caller must already hold mu_ in either mode. Set keeps types
// unique, so the first match is the only one.
std::shared_ptr<const Channel> ChannelManager::find(std::string_view type) const {
  for (const auto& channel : channels_) {
    if (channel->Type == type) return channel;
  }
  return nullptr;
}

std::shared_ptr<const Channel> ChannelManager::Get(std::string_view type) const {
  std::shared_lock lock(mu_);
  return find(type);
}

void ChannelManager::Set(Channel channel) {
  std::unique_lock lock(mu_);
  // The record is built before the search so it can be moved straight into an existing slot.
  auto record = std::make_shared<const Channel>(std::move(channel));
  for (auto& existing : channels_) {
    if (existing->Type == record->Type) {
      // Replacing in place keeps the type's first position, so Summary order stays the order of
      // first creation; holders of the old record keep it alive.
      existing = std::move(record);
      return;
    }
  }
  channels_.push_back(std::move(record));
}

std::string ChannelManager::Summary() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& channel : channels_) {
    out += "  [";
    out += channel->Available ? "ACTIVE" : "INACTIVE";
    // Remaining is Capacity minus Used, so a DISK line shows its free space here.
    out += "] " + util::text::padRight(channel->Type, 4) + "  " + util::text::padRight(channel->Name, 8) +
           "  Capacity: " + util::text::fixed(channel->Capacity, 1, 6) +
           "  Used: " + util::text::fixed(channel->Used, 1, 6) +
           "  Remaining: " + util::text::fixed(channel->Remaining(), 1, 6) + "\n";
  }
  return out;
}

HardwareInfo ChannelManager::GetHardwareInfo() const {
  std::shared_lock lock(mu_);
  // Returns a copy, which the caller keeps after the lock is released.
  return hardware_;
}

ModelFit ChannelManager::ValidateModel(const ModelEntry& entry) const {
  std::shared_lock lock(mu_);
  const double need = entry.MinVRAMGB;
  const auto gpu = find("GPU");
  const auto mem = find("MEM");
  // The GPU is tried first and wins whenever it is usable and large enough; memory is only a
  // fallback. Example: need 17.3 GB, GPU has 8.0 and RAM has 31.2, so the answer is a fit on
  // CPU/RAM.
  if (gpu && gpu->Available && gpu->Remaining() >= need) {
    return {true, "GPU (" + util::text::fixed(gpu->Remaining(), 1) + " GB VRAM available)"};
  }
  if (mem && mem->Available && mem->Remaining() >= need) {
    return {true, "CPU/RAM (" + util::text::fixed(mem->Remaining(), 1) + " GB RAM available)"};
  }
  // Reaching here means neither channel fits. One reason is listed for each channel that exists,
  // GPU before RAM, joined by "; ".
  std::vector<std::string> reasons;
  if (gpu) {
    reasons.push_back(gpu->Available ? "GPU VRAM: need " + util::text::fixed(need, 1) + " GB, have " +
                                           util::text::fixed(gpu->Remaining(), 1) + " GB"
                                     : "GPU not available");
  }
  if (mem) {
    reasons.push_back(mem->Available ? "RAM: need " + util::text::fixed(need, 1) + " GB, have " +
                                           util::text::fixed(mem->Remaining(), 1) + " GB"
                                     : "RAM info not available");
  }
  // Reached only when neither a GPU nor a MEM channel exists at all.
  if (reasons.empty()) return {false, "no GPU or insufficient RAM detected"};
  std::string message;
  for (const std::string& reason : reasons) {
    if (!message.empty()) message += "; ";
    message += reason;
  }
  return {false, message};
}

std::vector<ModelEntry> ChannelManager::GetCompatibleModels(std::string_view precision) const {
  std::shared_lock lock(mu_);
  // Only one budget counts: the GPU's when there is a usable one, even when the memory is larger.
  double budget = 0;
  const auto gpu = find("GPU");
  const auto mem = find("MEM");
  if (gpu && gpu->Available && gpu->Remaining() > 0) {
    budget = gpu->Remaining();
  } else if (mem && mem->Available && mem->Remaining() > 0) {
    budget = mem->Remaining();
  }
  std::vector<ModelEntry> models;
  for (const ModelEntry& row : modelDatabase()) {
    if (!precision.empty() && !util::text::equalFold(row.Precision, precision)) continue;
    // With no usable channel the budget stays 0, and every table entry needs more than 0.5 GB, so
    // the list is empty. Example: 8 GB of VRAM keeps a 3B fp16 model (7.7 GB) and drops a 3.8B one
    // (9.62 GB).
    if (row.MinVRAMGB <= budget) models.push_back(row);
  }
  // stable_sort keeps table order among models of equal size, such as the several 7B rows.
  std::stable_sort(models.begin(), models.end(),
                   [](const ModelEntry& a, const ModelEntry& b) { return a.ParamsB < b.ParamsB; });
  return models;
}

std::shared_ptr<ChannelManager> NewChannelManager(const HardwareInfo& hw) {
  return std::make_shared<ChannelManager>(hw);
}

DiskSpace detectDiskSpace(const ProbeEnv& env) {
  DiskSpace disk;
  // Stays the home directory itself when the mount table cannot be read or no entry holds the home
  // directory.
  disk.path = env.home;
  if (const auto mounts = readWholeFile(env.procRoot + "/mounts")) {
    bool found = false;
    std::string best;
    for (std::string_view line : util::text::lines(*mounts)) {
      const auto words = util::text::fields(line);
      // The second field of each mount-table line is the mount point; shorter lines are skipped.
      if (words.size() < 2) continue;
      std::string mountPoint = unescapeMountPoint(words[1]);
      // The longest mount point wins; of equal ones the first in the file.
      if (holdsPath(mountPoint, env.home) && (!found || mountPoint.size() > best.size())) {
        best = std::move(mountPoint);
        found = true;
      }
    }
    if (found) disk.path = best;
  }
  // When set, the injected statFs replaces the real system call, so tests can fake any file
  // system.
  const auto usage = env.statFs ? env.statFs(disk.path) : statFsPath(disk.path);
  // A file system that cannot be asked, or that reports no size at all, leaves the free space unknown
  // rather than zero: zero would refuse every download and load.
  if (!usage || usage->totalBytes == 0) return disk;
  disk.totalGB = static_cast<double>(usage->totalBytes) * kBytesToGiB;
  disk.freeGB = static_cast<double>(usage->freeBytes) * kBytesToGiB;
  disk.known = true;
  return disk;
}

std::shared_ptr<ChannelManager> DetectChannels(const HardwareInfo& hw, const ProbeEnv& env) {
  auto manager = NewChannelManager(hw);
  manager->Set(
      {"CPU", true, static_cast<double>(hw.CPUCores), 0, hw.CPUName, std::to_string(hw.CPUCores) + " cores"});
  // The GPU counts as available only with a memory figure, and only the GPU query command supplies
  // one.
  manager->Set({"GPU", hw.GPU.VRAMGB > 0, hw.GPU.VRAMGB, 0, hw.GPU.Name,
                hw.GPU.VRAMGB > 0 ? util::text::fixed(hw.GPU.VRAMGB, 1) + " GB VRAM" : ""});
  manager->Set({"MEM", hw.TotalRAMGB > 0, hw.TotalRAMGB, 0, "System RAM",
                util::text::fixed(hw.TotalRAMGB, 1) + " GB RAM"});
  const DiskSpace disk = detectDiskSpace(env);
  // An unknown free space marks the channel unavailable, so the disk checks of downloads and loads are
  // skipped instead of refusing everything.
  manager->Set(
      {"DISK", disk.known, disk.totalGB, disk.totalGB - disk.freeGB, disk.path,
       util::text::fixed(disk.totalGB, 1) + " GB total, " + util::text::fixed(disk.freeGB, 1) + " GB free"});
  return manager;
}

void InitChannels() {
  InitChannels(ProbeEnv::system());
}

void InitChannels(const ProbeEnv& env) {
  // Probing can run slow commands, so it happens before taking the lock and readers of the current
  // manager are not held up.
  std::shared_ptr<const ChannelManager> manager = DetectChannels(detectHardware(env), env);
  std::lock_guard lock(managerMu);
  // Earlier holders keep their old manager; only later calls see the new one.
  currentManager = std::move(manager);
}

std::shared_ptr<const ChannelManager> channelManager() {
  std::lock_guard lock(managerMu);
  return currentManager;
}

std::shared_ptr<const ChannelManager> ensureChannelManager() {
  // Two first callers may both probe; each then returns whatever manager is published when it
  // reads again.
  if (auto manager = channelManager()) return manager;
  InitChannels();
  return channelManager();
}

}  // namespace hw

// The tool-bridge text commands: "channels", "mcp plugins", "mcp tools", "mcp call" and "mcp prompt".
// Thread-safe: keeps no state; reads the registries and the channel manager, which are fixed after start-up.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Tested in this order, as substrings of the lower-cased text, by "mcp prompt" and the JSON "chat".
inline constexpr std::array<std::string_view, 5> kHardwareWords = {"channel", "hardware", "system",
                                                                   "resource", "capabilities"};

// The hardware report (untagged) when `text` names hardware and the machine has been probed; nothing
// otherwise. The one test behind "mcp prompt" and the JSON "chat"; it never probes the machine itself.
std::optional<std::string> hardwareReportFor(std::string_view text);

std::string channelsCommand();
std::string mcpPluginsCommand();
std::string mcpToolsCommand();
std::string mcpCallCommand(const std::string& text);
std::string mcpPromptCommand(const std::string& text);

}  // namespace bridge

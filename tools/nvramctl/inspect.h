// Reading variables through the firmware's own services, for the commands
// that inspect an image offline.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/nvramctl/offline_store.h"

namespace CLI {
class App;
}

namespace nvramctl {

// Options every inspecting command shares.
struct ImageOptions {
  std::string image;            // empty: the embedded default image; "-": stdin
  std::string flags = "0";      // StoreTableFlags
  std::string defaults;         // --defaults: named StoreTableFlags bits
  std::string area_size = "0";  // 0: from the first valid area header
};
void AddImageOptions(CLI::App* command, ImageOptions* options);
// --flags and --defaults together (throws ToolError).
uint32_t StoreFlags(const ImageOptions& options);
// --area-size, for the commands that read flash images of two areas.
void AddAreaSizeOption(CLI::App* command, ImageOptions* options);
// The image the options name, loaded (throws ToolError).
std::unique_ptr<OfflineStore> OpenImage(const ImageOptions& options);

struct VariableRecord {
  std::u16string name;
  uefi::Guid guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  uefi::Status status = uefi::EFI_SUCCESS;  // of GetVariable
  std::string store;                        // label of the store that supplies the value
};

// Every variable in enumeration order, through GetNextVariableName, each
// with the value GetVariable answers. Throws ToolError when the enumeration
// fails.
std::vector<VariableRecord> EnumerateVariables(const OfflineStore& store);

// A variable as list and get print it in JSON.
nlohmann::ordered_json VariableJson(const VariableRecord& v);

// GetVariable of one variable; the status says whether it was found.
VariableRecord ReadVariable(const OfflineStore& store, const std::u16string& name,
                            const uefi::Guid& guid);

// "NV|BS|RT|..." for an attribute mask.
std::string AttributeNames(uint32_t attributes);

// Lower-case hex without separators, and a classic offset/hex/ASCII dump.
std::string HexString(const std::vector<uint8_t>& data);
std::string HexDump(const uint8_t* data, size_t size);

// The firmware's parsers draw from the driver's block pool; outside a booted
// machine the tool gives the frame one of its own. Callers check
// nvram::frame::gFrame.Pool afterwards.
void EnsureBlockPool();

}  // namespace nvramctl

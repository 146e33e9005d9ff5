// Reading variables through the firmware's own services, for the commands
// that inspect an image offline.
#pragma once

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
  std::string image;            // empty: the embedded default image
  std::string flags = "0";      // StoreTableFlags
  std::string area_size = "0";  // 0: from the first valid area header
};
void AddImageOptions(CLI::App* command, ImageOptions* options);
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

// Every variable in enumeration order, through GetNextVariableName and
// GetVariable. Throws ToolError when the enumeration fails.
std::vector<VariableRecord> EnumerateVariables(const OfflineStore& store);

// GetVariable of one variable; the status says whether it was found.
VariableRecord ReadVariable(const OfflineStore& store, const std::u16string& name,
                            const uefi::Guid& guid);

// "NV|BS|RT|..." for an attribute mask.
std::string AttributeNames(uint32_t attributes);

// Lower-case hex without separators, and a classic offset/hex/ASCII dump.
std::string HexString(const std::vector<uint8_t>& data);
std::string HexDump(const uint8_t* data, size_t size);

// The whole of an input file. Empty with *error set ("cannot read F",
// "F is empty") when it cannot be read or holds nothing.
std::vector<uint8_t> ReadInputFile(const std::string& path, std::string* error);

// The firmware's parsers draw from the driver's block pool; outside a booted
// machine the tool gives the frame one of its own. Callers check
// nvram::frame::gFrame.block_pool afterwards.
void EnsureBlockPool();

}  // namespace nvramctl

// Variables as the booted nvram_smm serves them: GetNextVariableName and
// GetVariable through the communication buffer or the SMM runtime-services
// table, so the answers are the driver's (its HwErrRecSupport, its view
// after the start's own writes), whether it is linked in or loaded.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/nvramctl/firmware_session.h"
#include "tools/nvramctl/inspect.h"

namespace nvramctl {

// The driver's non-volatile store as the boot-time half's mirror of it
// holds it now, copied into *bytes and loaded into *store (read only): the
// flash may lag behind it (a driver that keeps its store in memory), and
// the driver's own state is out of reach for a loaded image. False when
// the mirror has no store header.
bool MirroredNvStore(FirmwareSession& session, std::vector<uint8_t>* bytes, nvram::VarStore* store);

// Which store of the chain holds a variable: the services do not say, so
// the store code walks the driver's non-volatile store as the boot-time
// half's mirror of it has it now (the flash may lag: the driver can keep
// the store in memory) and its defaults containers, in chain order; the
// first store that holds the name is the one GetVariable answers from. A
// name in none of them is in the volatile store.
class StoreLabels {
 public:
  explicit StoreLabels(FirmwareSession& session);
  std::string Label(const std::u16string& name, const uefi::Guid& guid) const;

 private:
  using Key = std::pair<std::u16string, std::array<uint8_t, 16>>;
  std::map<Key, std::string> labels_;
};

// Every variable in the order GetNextVariableName gives, each with
// GetVariable's answer (its status when that fails) and its store label.
// Throws ToolError when the enumeration fails or does not end.
std::vector<VariableRecord> ServedVariables(FirmwareSession& session, Via via);

// GetVariable of one variable, without its store label; the status says
// whether it was found.
VariableRecord ServedValue(FirmwareSession& session, Via via, const std::u16string& name, const uefi::Guid& guid);
// ServedValue with the store label.
VariableRecord ServedVariable(FirmwareSession& session, Via via, const std::u16string& name,
                              const uefi::Guid& guid);

// What list and get read: the image is first checked as dump checks it (so
// a corrupt image gets the same verdict), then nvram_smm boots on a copy of
// its flash in memory, so that a read never writes the image though the
// start does; a header-less store image has no flash for the driver and is
// read through the store code alone (refused with --driver). Throw
// ToolError.
std::vector<VariableRecord> ImageVariables(const ImageOptions& image, Via via);
VariableRecord ImageVariable(const ImageOptions& image, Via via, const std::u16string& name, const uefi::Guid& guid);

}  // namespace nvramctl

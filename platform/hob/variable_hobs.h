// Builds the HOBs the variable service reads at start from a description:
// the hand-over HOB, the early-variable HOBs and a pre-memory variable store
// in either layout (uefi/variable_hobs.h has the layouts).
//
//   platform::PreMemoryHobs hobs;
//   hobs.hand_over = platform::HandOverHob{active, spare, 0x10000, 0};
//   hobs.early_variables.push_back({vendor, u"Name", {1, 2, 3}});
//   hobs.plain_store = {{vendor, u"Boot", 0x07, {0x01}}};
//   platform::AddHobs(machine.hobs(), hobs);
//   machine.PublishHobList();
//
// The optional overrides write hostile headers; a HOB the description
// cannot express is added with HobListBuilder::AddGuidHob as raw bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hob/hob_list.h"
#include "uefi/variable_hobs.h"

namespace platform {

struct HandOverHob {
  uint64_t active_area = 0;
  uint64_t spare_area = 0;  // 0 = none
  uint32_t area_size = 0;
  uint32_t flags = 0;       // the initial store-table flags
};
void AddHandOverHob(HobListBuilder& hobs, const HandOverHob& hand_over);

// One 9F7D5E81 HOB: the name is written with its terminator.
struct EarlyVariable {
  Guid vendor{};
  std::u16string name;
  std::vector<uint8_t> value;
  std::optional<uint16_t> length = std::nullopt;  // written instead of the true L
};
void AddEarlyVariableHob(HobListBuilder& hobs, const EarlyVariable& variable);

enum class VariableStoreLayout : uint8_t { kPlain, kAuthenticated };

struct PreMemoryVariable {
  Guid vendor{};
  std::u16string name;  // written with its terminator
  uint32_t attributes = 0x07;
  std::vector<uint8_t> data;
  uint8_t state = uefi::kVariableStateAdded;
  uint16_t start_marker = uefi::kVariableStartMarker;
  // Written instead of the true sizes; the name and data bytes stay as given.
  std::optional<uint32_t> name_size = std::nullopt;
  std::optional<uint32_t> data_size = std::nullopt;
};

// The store bytes: the 28-byte header, then each variable at the next
// 4-byte boundary. store_size replaces the true size in the header.
std::vector<uint8_t> BuildVariableStore(VariableStoreLayout layout, const std::vector<PreMemoryVariable>& variables,
                                        std::optional<uint32_t> store_size = std::nullopt);
void AddVariableStoreHob(HobListBuilder& hobs, VariableStoreLayout layout,
                         const std::vector<PreMemoryVariable>& variables,
                         std::optional<uint32_t> store_size = std::nullopt);

// Everything a boot leaves, added in this order: hand-over, early
// variables, authenticated store, plain store.
struct PreMemoryHobs {
  std::optional<HandOverHob> hand_over;
  std::vector<EarlyVariable> early_variables;
  std::optional<std::vector<PreMemoryVariable>> authenticated_store;
  std::optional<std::vector<PreMemoryVariable>> plain_store;
};
void AddHobs(HobListBuilder& hobs, const PreMemoryHobs& description);

}  // namespace platform

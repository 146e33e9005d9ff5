/*
 * Turns descriptions of variables into the byte layouts of the variable HOBs and adds them to a
 * HobListBuilder. Each Add function assembles its payload in full and passes it to AddGuidHob,
 * which copies it, so the local buffers can go afterwards. AddHobs runs the others over a whole
 * description. A length error thrown midway leaves the HOBs already added in the builder.
 */
#include "platform/hob/variable_hobs.h"

#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

// Copies the object's memory as it stands, so T must be a plain type whose layout and byte order
// are those of the HOB.
template <class T>
void Append(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// Writes UTF-16 with the low byte first and a two-byte terminator: u"Ab" becomes 41 00 62 00 00
// 00.
void AppendName(std::vector<uint8_t>& out, const std::u16string& name) {
  for (char16_t c : name) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

uint32_t NameBytes(const std::u16string& name) { return static_cast<uint32_t>((name.size() + 1) * 2); }

template <class Header>
Header VariableHeader(const PreMemoryVariable& v) {
  Header h{};
  h.StartMarker = v.start_marker;
  h.State = v.state;
  h.Attributes = v.attributes;
  // An override changes just the number in the header; the name and data bytes written after it
  // keep their true length.
  h.NameSize = v.name_size.value_or(NameBytes(v.name));
  h.DataSize = v.data_size.value_or(static_cast<uint32_t>(v.data.size()));
  h.VendorGuid = v.vendor;
  return h;
}

}  // namespace

void AddHandOverHob(HobListBuilder& hobs, const HandOverHob& hand_over) {
  uefi::NvramHandOverHobData data{};
  data.ActiveArea = hand_over.active_area;
  data.SpareArea = hand_over.spare_area;
  data.AreaSize = hand_over.area_size;
  data.Flags = hand_over.flags;
  hobs.AddGuidHob(uefi::kNvramHandOverHobGuid, &data, sizeof(data));
}

void AddEarlyVariableHob(HobListBuilder& hobs, const EarlyVariable& variable) {
  std::vector<uint8_t> tail;
  AppendName(tail, variable.name);
  tail.insert(tail.end(), variable.value.begin(), variable.value.end());
  // Checked against the true size even when a length override is given. The length covers name,
  // terminator and value, but not itself or the GUID: u"A" with 3 value bytes gives 4 + 3 = 7.
  if (tail.size() > 0xFFFF) throw std::length_error("early variable longer than its 16-bit length");
  uint16_t length = variable.length.value_or(static_cast<uint16_t>(tail.size()));
  std::vector<uint8_t> data;
  Append(data, length);
  Append(data, variable.vendor);
  data.insert(data.end(), tail.begin(), tail.end());
  hobs.AddGuidHob(uefi::kEarlyVariableHobGuid, data.data(), data.size());
}

std::vector<uint8_t> BuildVariableStore(VariableStoreLayout layout, const std::vector<PreMemoryVariable>& variables,
                                        std::optional<uint32_t> store_size) {
  std::vector<uint8_t> out(sizeof(uefi::VariableStoreHobHeader), 0);
  // Padding goes before a variable and not after the last one, so the true store size ends with
  // the last data byte. The name and the data follow the header with no gap between them.
  for (const PreMemoryVariable& v : variables) {
    while (out.size() % 4 != 0) out.push_back(0xFF);
    if (layout == VariableStoreLayout::kPlain) {
      Append(out, VariableHeader<uefi::PlainVariableHeader>(v));
    } else {
      Append(out, VariableHeader<uefi::AuthVariableHeader>(v));
    }
    AppendName(out, v.name);
    out.insert(out.end(), v.data.begin(), v.data.end());
  }
  uint32_t size = store_size.value_or(static_cast<uint32_t>(out.size()));
  // Size can be filled in only now that the variables are in place; the other header fields stay
  // zero.
  std::memcpy(out.data() + offsetof(uefi::VariableStoreHobHeader, Size), &size, sizeof(size));
  return out;
}

void AddVariableStoreHob(HobListBuilder& hobs, VariableStoreLayout layout,
                         const std::vector<PreMemoryVariable>& variables, std::optional<uint32_t> store_size) {
  std::vector<uint8_t> store = BuildVariableStore(layout, variables, store_size);
  const Guid& name =
      layout == VariableStoreLayout::kPlain ? uefi::kVariableStoreHobGuid : uefi::kAuthVariableStoreHobGuid;
  hobs.AddGuidHob(name, store.data(), store.size());
}

void AddHobs(HobListBuilder& hobs, const PreMemoryHobs& description) {
  if (description.hand_over) AddHandOverHob(hobs, *description.hand_over);
  for (const EarlyVariable& v : description.early_variables) AddEarlyVariableHob(hobs, v);
  // A store that is present but holds no variables still produces a HOB, with just the store
  // header in it.
  if (description.authenticated_store) {
    AddVariableStoreHob(hobs, VariableStoreLayout::kAuthenticated, *description.authenticated_store);
  }
  if (description.plain_store) AddVariableStoreHob(hobs, VariableStoreLayout::kPlain, *description.plain_store);
}

}  // namespace platform

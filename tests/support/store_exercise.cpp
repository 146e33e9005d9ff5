/*
 * Runs two passes over one loaded store. The first follows the valid records in physical order and
 * stops at the first fault. The second follows the live heads and, for each, reads the attributes,
 * name and GUID, looks the variable up again by that name, and fetches its value twice, once for
 * the size and once for the bytes. In the second pass most faults are noted and the walk goes on
 * to the next head, so the counts in the result still cover the rest of the store.
 */
#include "tests/support/store_exercise.h"

#include <cstdint>
#include <memory>

namespace store_builder {

namespace {

using nvram::VarStore;

uintptr_t A(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Compares addresses as integers, and tests the room left instead of p + n, which could wrap for a
// huge n. With Base at 0x1000 and Size 0x100, p = 0x10F0 passes for n up to 0x10; p at the very
// end passes only for n = 0.
bool InsideImage(const VarStore& s, const uint8_t* p, uint64_t n) {
  uintptr_t lo = A(s.Base), hi = A(s.Base) + s.Size;
  return A(p) >= lo && A(p) <= hi && hi - A(p) >= n;
}

}  // namespace

ExerciseResult ExerciseStore(const VarStore& s) {
  ExerciseResult out;
  // Every step moves by at least the smallest record, so no walk can take
  // more steps than this.
  const size_t bound = s.Size / nvram::kMinRecordSize + 2;
  // Keeps only the first message, so a later fault that follows from an earlier one does not hide
  // it.
  auto fail = [&](const char* what) {
    if (out.problem.empty()) out.problem = what;
  };

  // Physical order.
  uint8_t* start = s.Base + (s.HeaderLength <= s.Size ? s.HeaderLength : s.Size);
  // The start needs its own test, because NextValidRecord looks for a record after the one it is
  // given.
  uint8_t* r = nvram::IsValidRecord(start, &s) ? start : nvram::NextValidRecord(start, &s);
  const uint8_t* prev = nullptr;
  for (; r != nullptr; r = nvram::NextValidRecord(r, &s)) {
    // The comma expression notes the problem and then returns out with the counts so far,
    // including the record that broke the limit.
    if (++out.records > bound) return fail("record walk does not end"), out;
    if (prev != nullptr && A(r) <= A(prev)) return fail("record walk moved backward"), out;
    if (!InsideImage(s, r, nvram::RecordSize(r))) return fail("record outside the image"), out;
    prev = r;
  }

  // Variables.
  prev = nullptr;
  for (uint8_t* h = nvram::FirstVariable(&s); h != nullptr; h = nvram::NextVariable(h, &s)) {
    if (++out.heads > bound) return fail("variable walk does not end"), out;
    if (prev != nullptr && A(h) <= A(prev)) return fail("variable walk moved backward"), out;
    prev = h;
    if (!nvram::IsValidRecord(h, &s)) fail("walk returned an invalid record");
    uint8_t flags = nvram::RecordFlags(h);
    if (!(flags & nvram::RECORD_VALID) || (flags & nvram::RECORD_DATA_ONLY)) fail("walk returned a non-head");

    uint8_t* latest = nvram::LatestInstance(h, &s);
    if (latest == nullptr || A(latest) < A(h)) fail("newest instance lies before its head");

    uint32_t attributes = 0;
    if (nvram::RecordAttributes(h, &s, &attributes) != uefi::EFI_SUCCESS) {
      // Only a head whose framing is broken may refuse; it still walks.
    }
    nvram::AuthInfo auth;
    nvram::ReadAuthInfo(h, &s, &auth);

    uint64_t nameBytes = 0;
    // The call without a buffer only asks for the size. A head that gives any other answer has no
    // name to read: it stays in the head count but is missing from names.
    if (nvram::RecordNameCopy(h, &s, nullptr, &nameBytes) != uefi::EFI_BUFFER_TOO_SMALL) continue;
    std::u16string name(nameBytes / 2, u'\0');
    if (nvram::RecordNameCopy(h, &s, name.data(), &nameBytes) != uefi::EFI_SUCCESS) {
      fail("name copy disagrees with its size");
      continue;
    }
    // The byte count includes the terminator: 8 bytes for "abc" make 4 characters, cut here to 3.
    name.resize(nameBytes / 2 - 1);
    const uefi::Guid* guid = nvram::RecordGuid(h, &s);
    if (guid == nullptr) continue;
    if (!InsideImage(s, reinterpret_cast<const uint8_t*>(guid), sizeof(uefi::Guid))) fail("GUID outside the image");
    out.names.push_back(name);

    // Names with an embedded 0 (UCS-2 "A\0B" style damage) cannot be asked for.
    if (name.find(u'\0') != std::u16string::npos) continue;
    uint64_t nameSize = 0;
    uint8_t* found = nvram::FindVariableInStore(name.c_str(), guid, &nameSize, &s);
    // An earlier head with the same name and GUID may win the lookup, but a later one may not,
    // since this head should have matched first.
    if (found == nullptr || A(found) > A(h)) {
      fail("a walked variable is not found by its name");
      continue;
    }
    // A mismatch counts only when both heads store their names in the same encoding; an ASCII name
    // and a wide one may differ here.
    if (!nvram::SameVariable(found, &s, h, &s) && (nvram::RecordFlags(found) & nvram::RECORD_ASCII_NAME) ==
                                                      (nvram::RecordFlags(h) & nvram::RECORD_ASCII_NAME)) {
      fail("lookup found another variable");
    }
    uint64_t size = 0;
    uefi::Status st = nvram::GetVariableInStore(name.c_str(), guid, &attributes, &size, nullptr, &s, nullptr);
    if (st == uefi::EFI_ABORTED) continue;  // its data cannot be located
    if (st != uefi::EFI_SUCCESS && st != uefi::EFI_BUFFER_TOO_SMALL) {
      fail("a found variable cannot be read");
      continue;
    }
    // An exact allocation, so a sanitizer sees any copy past the data.
    std::unique_ptr<uint8_t[]> data(new uint8_t[size == 0 ? 1 : size]);
    // A separate variable keeps the first reported size for the comparison after the second read.
    uint64_t have = size;
    st = nvram::GetVariableInStore(name.c_str(), guid, &attributes, &have, data.get(), &s, nullptr);
    if (st != uefi::EFI_SUCCESS || have != size) {
      fail("read with the reported size failed");
      continue;
    }
    ++out.readable;
  }
  return out;
}

}  // namespace store_builder

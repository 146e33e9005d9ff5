// Signature lists: payload validation for key-database writes, the bounded
// walk over stored lists, duplicate removal for appends, and timestamps.
#include "nvram/cert/x509.h"
#include "nvram/security/auth.h"
#include "smm_frame/frame.h"

namespace nvram {

namespace {

bool IsAcceptedSignatureType(const uint8_t* type) {
  for (const Guid* accepted : kAcceptedSignatureTypes) {
    if (GuidBytesEqual(type, accepted)) return true;
  }
  return false;
}

}  // namespace

bool ReadSignatureList(const uint8_t* p, uint64_t remaining, SignatureListView* view) {
  if (p == nullptr || remaining < kSigListHeaderBytes) return false;
  const uint32_t listSize = ReadLe32(p + kSigListSizeOffset);
  const uint32_t headerSize = ReadLe32(p + kSigListHeaderSizeOffset);
  const uint32_t signatureSize = ReadLe32(p + kSigListSignatureSizeOffset);
  // A list shorter than its own header (size 0 among them) would never
  // advance the walk; one longer than the bytes left is a short tail.
  if (listSize < kSigListHeaderBytes || listSize > remaining ||
      headerSize > listSize - kSigListHeaderBytes) {
    return false;
  }
  view->List = p;
  view->Type = p + kSigListTypeOffset;
  view->ListSize = listSize;
  view->HeaderSize = headerSize;
  view->SignatureSize = signatureSize;
  view->FirstSignature = p + kSigListHeaderBytes + headerSize;
  // Entries too small for their owner GUID hold no signature data at all.
  view->SignatureCount =
      signatureSize < kSignatureOwnerBytes
          ? 0
          : (listSize - kSigListHeaderBytes - headerSize) / signatureSize;
  return true;
}

Status ValidateSignatureLists(const uint8_t* payload, uint64_t length, uint64_t* listCount) {
  if (listCount != nullptr) *listCount = 0;
  if (payload == nullptr || length > kMaxSignaturePayload) return uefi::EFI_SECURITY_VIOLATION;
  uint64_t count = 0;
  uint64_t offset = 0;
  while (offset < length) {
    const uint8_t* list = payload + offset;
    const uint64_t remaining = length - offset;
    // A tail too short for a header cannot state its size: it is a short
    // tail like one whose size exceeds what is left.
    const uint32_t listSize =
        remaining >= kSigListHeaderBytes ? ReadLe32(list + kSigListSizeOffset) : 0;
    if (remaining < kSigListHeaderBytes || remaining < listSize) {
      if (count == 0) return uefi::EFI_SECURITY_VIOLATION;
      break;
    }
    const uint8_t* type = list + kSigListTypeOffset;
    const uint32_t headerSize = ReadLe32(list + kSigListHeaderSizeOffset);
    const uint32_t signatureSize = ReadLe32(list + kSigListSignatureSizeOffset);
    if (!IsAcceptedSignatureType(type) || listSize < kMinPayloadListSize ||
        listSize > kMaxSignaturePayload || headerSize != 0) {
      return uefi::EFI_INVALID_PARAMETER;
    }
    // Every entry carries a 16-byte owner: a smaller size would make the
    // data length (size - 16) wrap.
    if (signatureSize < kSignatureOwnerBytes ||
        (listSize - kSigListHeaderBytes) % signatureSize != 0) {
      return uefi::EFI_INVALID_PARAMETER;
    }
    if (GuidBytesEqual(type, &kCertX509Guid)) {
      const uint8_t* certificate = list + kSigListHeaderBytes + kSignatureOwnerBytes;
      frame::BlockPoolReset();
      const bool parsed =
          ParseX509Certificate(certificate, signatureSize - kSignatureOwnerBytes) != nullptr;
      frame::BlockPoolReset();
      if (!parsed) return uefi::EFI_INVALID_PARAMETER;
    }
    ++count;
    offset += listSize;
  }
  if (listCount != nullptr) *listCount = count;
  return uefi::EFI_SUCCESS;
}

Status RemoveDuplicateSignatures(uint8_t* payload, uint64_t* payloadSize,
                                 const uint8_t* storedData, uint64_t storedSize) {
  if (payload == nullptr || payloadSize == nullptr) return uefi::EFI_INVALID_PARAMETER;
  if (storedData == nullptr || storedSize == 0 || storedData == payload) {
    return *payloadSize == 0 ? uefi::EFI_ALREADY_STARTED : uefi::EFI_SUCCESS;
  }
  uint64_t size = *payloadSize;
  SignatureListView stored;
  for (uint64_t s = 0; size != 0 && ReadSignatureList(storedData + s, storedSize - s, &stored);
       s += stored.ListSize) {
    for (uint64_t k = 0; k < stored.SignatureCount && size != 0; ++k) {
      const uint8_t* known =
          stored.FirstSignature + k * stored.SignatureSize + kSignatureOwnerBytes;
      const uint64_t dataSize = stored.SignatureSize - kSignatureOwnerBytes;
      // Walk the payload; removals move the rest of it down in place.
      uint64_t offset = 0;
      SignatureListView list;
      while (ReadSignatureList(payload + offset, size - offset, &list)) {
        if (list.SignatureSize != stored.SignatureSize || list.SignatureCount == 0 ||
            uefi::CompareMem(list.Type, stored.Type, sizeof(Guid)) != 0) {
          offset += list.ListSize;
          continue;
        }
        const uint64_t heldWhenReached = list.SignatureCount;
        uint8_t* listStart = payload + offset;
        uint64_t listSize = list.ListSize;
        uint64_t signatures = list.SignatureCount;
        bool listRemoved = false;
        uint64_t i = 0;
        while (i < signatures) {
          uint8_t* entry = listStart + kSigListHeaderBytes + list.HeaderSize +
                           i * list.SignatureSize;
          if (uefi::CompareMem(entry + kSignatureOwnerBytes, known, dataSize) != 0) {
            ++i;
            continue;
          }
          if (heldWhenReached == 1) {
            // The list's only signature: the whole list goes.
            uefi::CopyMem(listStart, listStart + listSize, size - offset - listSize);
            size -= listSize;
            listRemoved = true;
            break;
          }
          uint8_t* after = entry + list.SignatureSize;
          uefi::CopyMem(entry, after, static_cast<uint64_t>(payload + size - after));
          size -= list.SignatureSize;
          listSize -= list.SignatureSize;
          --signatures;
          WriteLe32(listStart + kSigListSizeOffset, static_cast<uint32_t>(listSize));
          // A list that lost its last signature keeps its bare header.
        }
        if (!listRemoved) offset += listSize;
      }
    }
  }
  *payloadSize = size;
  return size == 0 ? uefi::EFI_ALREADY_STARTED : uefi::EFI_SUCCESS;
}

Status EfiTimeToSeconds(const uint8_t* timeStamp, uint64_t* seconds) {
  if (timeStamp == nullptr || seconds == nullptr) return uefi::EFI_INVALID_PARAMETER;
  const uint32_t year = ReadLe16(timeStamp + offsetof(EfiTime, Year));
  const uint32_t month = timeStamp[offsetof(EfiTime, Month)];
  const uint32_t day = timeStamp[offsetof(EfiTime, Day)];
  const uint32_t hour = timeStamp[offsetof(EfiTime, Hour)];
  const uint32_t minute = timeStamp[offsetof(EfiTime, Minute)];
  const uint32_t second = timeStamp[offsetof(EfiTime, Second)];
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t total = 0;
  for (uint32_t y = 1970; y < year; ++y) total += 86400ull * (IsLeapYear(y) ? 366u : 365u);
  total += 86400ull * DaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month];
  total += 86400ull * (day - 1) + 3600ull * hour + 60ull * minute + second;
  *seconds = total;
  return uefi::EFI_SUCCESS;
}

}  // namespace nvram

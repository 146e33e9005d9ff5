// libFuzzer target: the DER / X.509 walker on arbitrary bytes. The input is
// copied into a buffer of its exact size so any read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nvram/cert/x509.h"
#include "smm_frame/frame.h"
#include "tests/cert/block_pool_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cert_test::EnsureBlockPool();
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(exact.get(), data, size);
  nvram::frame::BlockPoolReset();
  const nvram::CertInfo* info = nvram::ParseX509Certificate(exact.get(), size);
  if (info != nullptr) {
    // Whatever was accepted points inside the input.
    const uint8_t* end = exact.get() + size;
    if (info->EncodingLength > size || info->Signature + info->SignatureLength > end ||
        info->PublicKey + info->PublicKeyLength > end ||
        info->TbsCertificate + info->TbsCertificateLength > end) {
      std::abort();
    }
    for (uint64_t i = 0; i < info->Subject.Count; ++i) {
      if (std::strlen(info->Subject.Entries[i].Text) > size) std::abort();
    }
  }
  nvram::frame::BlockPoolReset();
  return 0;
}

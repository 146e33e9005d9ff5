// nvramctl fits: would this write go in, and how: the firmware's
// SetVariable run on a throw-away copy of the image, and the copy's flash
// asked what it took.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvram/flash/flash_ops.h"
#include "nvram/services/set_variable.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/default_image.h"
#include "tools/nvramctl/firmware_session.h"
#include "tools/nvramctl/served.h"
#include "tools/nvramctl/interchange.h"

namespace nvramctl {
namespace {

struct FitsOptions {
  ImageOptions image;
  std::string name, guid;
  std::optional<uint64_t> size;
  std::string file, auth;
  std::optional<std::string> attrs;
  bool json = false;
};

// A temporary file holding the image, removed again with the object.
class ScratchCopy {
 public:
  explicit ScratchCopy(const std::vector<uint8_t>& bytes) {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nvramctl-fits.XXXXXX";
    int fd = ::mkstemp(path_.data());
    if (fd < 0) throw ToolError("cannot make a scratch copy of the image in " + path_, kExitUnusable);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ::close(fd);
        ::unlink(path_.c_str());
        throw ToolError("cannot write the scratch copy " + path_, kExitUnusable);
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ~ScratchCopy() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Bytes the store can still take without a reclaim.
uint64_t RecordRoom(const nvram::VarStore* store) {
  uint64_t end = 0;
  if (store == nullptr || !nvram::RecordSpaceEnd(store, &end)) return 0;
  uint64_t used = static_cast<uint64_t>(store->Free - store->Base);
  return end > used ? end - used : 0;
}

// The same for the driver's store as its mirror holds it now.
uint64_t MirroredRecordRoom(FirmwareSession& session) {
  std::vector<uint8_t> bytes;
  nvram::VarStore store{};
  return MirroredNvStore(session, &bytes, &store) ? RecordRoom(&store) : 0;
}

int RunFits(const FitsOptions& options) {
  int sources = options.size.has_value() + !options.file.empty() + !options.auth.empty();
  if (sources != 1) throw ToolError("give one of --size N, --file PATH and --auth PATH", kExitUnusable);
  std::u16string name = Ucs2FromUtf8(options.name);
  uefi::Guid guid = ParseGuidText(options.guid);
  uint32_t attributes = ParseAttributeList(options.attrs.value_or(options.auth.empty() ? "NV,BS,RT" : "NV,BS,RT,AT"));
  std::vector<uint8_t> data;
  if (options.size) {
    if (*options.size > kMaxInputBytes) throw ToolError("--size is larger than any store", kExitUnusable);
    data.assign(static_cast<size_t>(*options.size), 0xA5);
  } else {
    data = ReadInput(options.file.empty() ? options.auth : options.file, options.file.empty() ? "auth file" : "value file");
  }

  std::vector<uint8_t> image = options.image.image.empty() ? BuildDefaultImage() : ReadInput(options.image.image, "image");
  ScratchCopy copy(image);
  ImageOptions on_copy = options.image;
  on_copy.image = copy.path();
  FirmwareSession session(on_copy);
  // Read from the flash and the boot-time half's mirror, not from the
  // driver's state, so that a loaded image (--driver) answers the same.
  const platform::NorFlash& device = session.flash();
  const uint64_t erases = device.counters().erases;
  // A rewrite of two areas switches them; a write in place may still erase
  // one block of the area the last rewrite gave up, so erases alone do not
  // tell. A single area has nothing to sweep: there any erase is a rewrite.
  const size_t active = session.ActiveArea();
  const bool two_areas = session.store().areas().size() == 2;
  const uint64_t before = MirroredRecordRoom(session);
  static const uint8_t kNoBytes[1] = {0};
  uefi::Status status =
      session.rt()->SetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? kNoBytes : data.data());
  const bool erased = device.counters().erases != erases;
  const bool rewritten = two_areas ? session.ActiveArea() != active : erased;
  const uint64_t remaining = status == uefi::EFI_SUCCESS ? MirroredRecordRoom(session) : before;

  std::string outcome = status == uefi::EFI_SUCCESS            ? (rewritten ? "reclaim" : "in-place")
                        : status == uefi::EFI_OUT_OF_RESOURCES ? "out-of-resources"
                                                               : "refused";
  if (options.json) {
    nlohmann::ordered_json doc = {{"outcome", outcome}, {"remaining", remaining}, {"status", StatusText(status)}};
    std::printf("%s\n", doc.dump().c_str());
  } else {
    std::printf("%s (%s): %llu bytes left for records after it\n", outcome.c_str(), StatusText(status).c_str(),
                static_cast<unsigned long long>(remaining));
  }
  return status == uefi::EFI_SUCCESS ? kExitOk : kExitRefused;
}

Registrar reg("36-fits", [](CLI::App& app) {
  auto options = std::make_shared<FitsOptions>();
  CLI::App* cmd = app.add_subcommand("fits", "say whether a write would go in, without writing the image");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_option("NAME", options->name, "variable name")->required();
  cmd->add_option("GUID", options->guid, "vendor GUID")->required();
  cmd->add_option("--size", options->size, "a value of N bytes");
  cmd->add_option("--file", options->file, "the value: the bytes of a file");
  cmd->add_option("--auth", options->auth, "an efitools .auth file, passed whole (default attributes NV,BS,RT,AT)");
  cmd->add_option("--attrs", options->attrs, "attributes as for set (default NV,BS,RT)");
  cmd->add_flag("--json", options->json, "print {\"outcome\": ..., \"remaining\": N, \"status\": \"EFI_...\"}");
  cmd->footer("The firmware's SetVariable runs on a scratch copy of the image; the image itself is never "
              "written. Outcome: in-place (appended), reclaim (the store was compacted first), "
              "out-of-resources, or refused (another status). remaining: bytes records can still take "
              "without a reclaim, after the write (or as before it, when it fails). Exit status: 0 the "
              "write would succeed, 1 it would fail, 2 unusable input.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunFits(*options); })); });
});

}  // namespace
}  // namespace nvramctl

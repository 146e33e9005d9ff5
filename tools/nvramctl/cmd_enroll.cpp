// nvramctl enroll: the platform owner's key enrollment. nvram_smm booted on
// the image, and the signed key databases written through its SetVariable in
// the order the mode rules need: db and dbx, then KEK, then PK, whose
// enrollment leaves setup mode and from then on has every key write checked.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nvram/secure_boot/secure_boot.h"
#include "nvram/security/auth_format.h"
#include "platform/client/comm_client.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/firmware_session.h"
#include "tools/nvramctl/secure_boot_modes.h"

namespace nvramctl {
namespace {

struct EnrollOptions {
  ImageOptions image;
  std::string pk, kek, db, dbx;
  bool json = false;
  std::string via = "comm";
};

struct EnrollStep {
  const char* label;  // the variable's name, as the step is called
  const char16_t* name;
  const uefi::Guid* guid;
  std::string file;
  std::vector<uint8_t> bytes;
};

// What sign-efi-sig-list signs without -a: NV|BS|RT|time-based.
constexpr uint32_t kKeyAttributes = 0x27;

int RunEnroll(const EnrollOptions& options) {
  // The order is fixed: a PK first would leave setup mode, and every later
  // step would need signatures the owner may not have made.
  std::vector<EnrollStep> steps;
  auto add = [&](const char* label, const char16_t* name, const uefi::Guid* guid, const std::string& file) {
    if (!file.empty()) steps.push_back({label, name, guid, file, {}});
  };
  add("db", u"db", &nvram::kImageSecurityDatabaseGuid, options.db);
  add("dbx", u"dbx", &nvram::kImageSecurityDatabaseGuid, options.dbx);
  add("KEK", u"KEK", &uefi::kGlobalVariableGuid, options.kek);
  add("PK", u"PK", &uefi::kGlobalVariableGuid, options.pk);
  if (steps.empty()) throw ToolError("give at least one of --pk, --kek, --db and --dbx", kExitUnusable);
  const Via via = ParseVia(options.via);
  // Every file before the boot: a typo should not leave half an enrollment.
  for (EnrollStep& s : steps) s.bytes = ReadInput(s.file, std::string(s.label) + " auth file");

  FirmwareSession session(options.image);
  nlohmann::ordered_json doc;
  const nvram::SecureBootModes start = ReadServedModes(session, via);
  doc["start"] = ModesJson(start);
  if (!options.json) std::printf("start: %s\n", ModesText(start).c_str());
  nlohmann::ordered_json done = nlohmann::ordered_json::array();
  const EnrollStep* refused = nullptr;
  uefi::Status refusal = uefi::EFI_SUCCESS;
  for (const EnrollStep& s : steps) {
    const uint64_t before = session.flash_ops();
    uefi::Status status;
    if (via == Via::kSmm) {
      // An empty file is still a buffer of no bytes, as set passes it.
      static const uint8_t kNoBytes[1] = {0};
      status = session.rt()->SetVariable(s.name, s.guid, kKeyAttributes, s.bytes.size(),
                                         s.bytes.empty() ? kNoBytes : s.bytes.data());
    } else {
      platform::CommClient client(session.machine());
      status = client.SetVariable(s.name, *s.guid, kKeyAttributes, s.bytes);
    }
    const nvram::SecureBootModes modes = ReadServedModes(session, via);
    done.push_back({{"variable", s.label},
                    {"file", s.file},
                    {"status", StatusText(status)},
                    {"flash_ops", session.flash_ops() - before},
                    {"modes", ModesJson(modes)}});
    if (!options.json) {
      std::printf("%s: %s; %s\n", s.label, StatusText(status).c_str(), ModesText(modes).c_str());
    }
    if (status != uefi::EFI_SUCCESS) {
      refused = &s;
      refusal = status;
      break;
    }
  }
  if (options.json) {
    doc["steps"] = done;
    doc["status"] = StatusText(refusal);
    doc["refused"] = refused != nullptr ? nlohmann::ordered_json(refused->label) : nlohmann::ordered_json(nullptr);
    std::printf("%s\n", doc.dump().c_str());
  }
  if (refused != nullptr) {
    std::fprintf(stderr,
                 "nvramctl: error: enroll step %s (%s) refused (%s); the steps before it are written, the ones "
                 "after it were not tried\n",
                 refused->label, refused->file.c_str(), StatusText(refusal).c_str());
    return kExitRefused;
  }
  return kExitOk;
}

Registrar reg("33-enroll", [](CLI::App& app) {
  auto options = std::make_shared<EnrollOptions>();
  CLI::App* cmd = app.add_subcommand("enroll", "enroll signed Secure Boot keys: db, dbx, KEK, then PK");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_option("--pk", options->pk, "PK.auth, as sign-efi-sig-list writes it (written last)");
  cmd->add_option("--kek", options->kek, "KEK.auth (written before PK)");
  cmd->add_option("--db", options->db, "db.auth (written first)");
  cmd->add_option("--dbx", options->dbx, "dbx.auth (written after db)");
  cmd->add_flag("--json", options->json,
                "print {\"start\": MODES, \"steps\": [{\"variable\", \"file\", \"status\", \"flash_ops\", "
                "\"modes\"}...], \"status\": \"EFI_...\", \"refused\": null or the step}");
  cmd->add_option("--via", options->via,
                  "comm (the default): through the communication buffer, as the operating system calls; smm: "
                  "through the SMM runtime-services table, as another SMM driver calls");
  cmd->footer(
      "nvram_smm boots on the image as for set, and each given file is written whole (descriptor and "
      "signature lists) with the attributes NV,BS,RT,AT: db and dbx under the image security database GUID, "
      "KEK and PK under the EFI global variable GUID, in the order db, dbx, KEK, PK, since enrolling PK ends "
      "setup mode. After each step the mode variables are shown as the driver holds them (SetupMode, "
      "SecureBoot, AuditMode, DeployedMode, VendorKeys; - when absent) with the deployment mode and whether "
      "a PK is enrolled. The first refused step ends the run: the steps before it stay written. Exit status: "
      "0 every step succeeded, 1 a step was refused (named on standard error with its status), 2 bad "
      "arguments, files or image.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunEnroll(*options); })); });
});

}  // namespace
}  // namespace nvramctl

// nvramctl shell: one booted variable service over an image, driven by
// commands on standard input, one line each, so that a sequence of calls
// (boot, write, lock, runtime, reboot, a power cut) can be tried on it with
// the exact pointer and size combinations the UEFI rules talk about.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvram/flash/flash_ops.h"
#include "nvram/services/query_variable_info.h"
#include "nvram/store/area.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "platform/client/comm_client.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/firmware_session.h"
#include "tools/nvramctl/served.h"

namespace nvramctl {
namespace {

using Json = nlohmann::ordered_json;

// Runs a line-by-line dialogue with one booted variable service. RunShell boots the session and
// feeds each line to Shell::Line, which splits it with Words, lets Run dispatch it and prints one
// result object as JSON or as text. Handlers parse their own words through Args and fill that
// object; an error in a line becomes an "error" entry and the dialogue goes on. The session
// persists between lines, as does the position of next, and a reboot clears that position. The
// route chosen at the start decides whether calls use the communication buffer or the SMM table.
constexpr size_t kGetBufferBytes = 0x10000;  // the data buffer of get
constexpr size_t kNameBufferBytes = 512;     // the name buffer of next
// A set --size larger than its value is passed with a zero-padded buffer of
// that size, so the service never reads past what the shell owns; this much
// is the most it pads.
constexpr uint64_t kMaxPaddedSize = 64ull << 20;

struct ShellOptions {
  ImageOptions image;
  bool json = false;
  // Negative means no cut. A count given here starts at power-on, unlike that of the cut-after
  // command, which starts where the command is given.
  int64_t cut_after = -1;
  std::string tear;
  std::string via = "comm";
};

// The service may write as many bytes as the size it is told (up to what
// the store holds, at most an image's 64 MiB): a larger --size gets a
// buffer that large, so a test of the size rules never writes past memory
// the shell owns.
size_t BufferFor(uint64_t size, size_t standard) {
  // The standard size is the lower bound and kMaxInputBytes caps the request. For get, a --size of
  // 10 still yields 65,536 bytes and 0x20000 yields 131,072, so a small size passed to the service
  // never means a small buffer.
  return static_cast<size_t>(std::max<uint64_t>(standard, std::min<uint64_t>(size, kMaxInputBytes)));
}

// A line that cannot be run as written.
struct ParseError {
  std::string message;
};

// Words of a line: blanks separate, '…' and "…" quote (an empty name is
// ''), # outside quotes ends the line.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty(), because '' must count as a word although it adds no characters.
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == '#') break;
    if (c == '\'' || c == '"') {
      quote = c;
      // Opening a quote already starts a word, which is what makes '' come out as an empty one.
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  // Reached with a quote still open only when the line ran out, since both the # test and the
  // blanks are skipped inside quotes.
  if (quote != 0) throw ParseError{"unterminated quote"};
  if (in_word) words.push_back(word);
  return words;
}

// The flags and positionals of one command.
class Args {
 public:
  Args(std::vector<std::string> words, std::vector<std::string> flags, std::vector<std::string> valued)
      : flags_(std::move(flags)), valued_(std::move(valued)) {
    // Starts at 1 because word 0 is the command itself.
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      // The length test leaves a bare -- as a positional, and a single dash never makes an option,
      // so - can be used as a value.
      if (w.size() > 2 && w.rfind("--", 0) == 0) {
        if (Contains(flags_, w)) {
          set_.push_back(w);
        } else if (Contains(valued_, w)) {
          if (i + 1 >= words.size()) throw ParseError{w + " needs a value"};
          // The next word is taken as the value whatever it looks like, even if it begins with --.
          // The increment makes the loop skip it.
          values_.emplace_back(w, words[++i]);
        } else {
          throw ParseError{"unknown option " + w};
        }
      } else {
        positional_.push_back(w);
      }
    }
  }
  bool Has(const std::string& flag) const { return Contains(set_, flag); }
  std::optional<std::string> Value(const std::string& option) const {
    // If an option was given twice, the first value is returned.
    for (const auto& [k, v] : values_) {
      if (k == option) return v;
    }
    return std::nullopt;
  }
  const std::vector<std::string>& positional() const { return positional_; }
  // Handlers call this before they index positional(), so the fixed indexes they use are within
  // bounds.
  void Expect(size_t least, size_t most, const std::string& usage) const {
    if (positional_.size() < least || positional_.size() > most) throw ParseError{"usage: " + usage};
  }

 private:
  static bool Contains(const std::vector<std::string>& list, const std::string& w) {
    for (const auto& x : list) {
      if (x == w) return true;
    }
    return false;
  }
  std::vector<std::string> flags_, valued_, set_, positional_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// Reads a whole unsigned number, decimal or with a 0x prefix. Trailing text and a leading minus,
// both of which stoull would accept, are thrown into the local catch, so they give the same
// message as an overflow or an empty word.
uint64_t ParseCount(const std::string& text, const std::string& what) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size() || text[0] == '-') throw std::out_of_range(what);
    return v;
  } catch (const std::exception&) {
    throw ParseError{"bad " + what + " '" + text + "' (want a number)"};
  }
}

// ToolErrors of the shared parsers are parse errors here.
template <typename F>
auto Parsed(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ToolError& e) {
    throw ParseError{e.what()};
  }
}

// Keys appear in the order the handler added them, as the JSON type keeps insertion order. A
// result with status EFI_SUCCESS, attributes 7 and size 2 from get reads "get: EFI_SUCCESS
// attributes=0x7 size=2".
std::string LineText(const Json& j) {
  // Text form: "cmd: STATUS key=value ...".
  std::string out = j.value("cmd", "?") + ":";
  // An error replaces the rest of the line, so no other key is shown beside it.
  if (j.contains("error")) return out + " error: " + j["error"].get<std::string>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "cmd") continue;
    out += " ";
    if (it.key() != "status") out += it.key() + "=";
    if (it->is_string()) {
      // The name goes back to UTF-16 and through DisplayName, so it is shown here as in the other
      // commands' text. Other strings are written without quotes.
      out += it.key() == "name" ? DisplayName(Ucs2FromUtf8(it->get<std::string>())) : it->get<std::string>();
    } else if (it.key() == "attributes") {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "0x%x", it->get<uint32_t>());
      out += buf;
    } else {
      out += it->dump();
    }
  }
  return out;
}

// Holds the state that outlives a line: the last name and GUID that next found. The session is
// held by reference and must outlive the shell.
class Shell {
 public:
  Shell(FirmwareSession& session, bool json, Via via) : session_(session), json_(json), via_(via) {}

  // Runs one line; false after quit.
  bool Line(const std::string& line) {
    // Declared outside the try so that the handlers below can still name the command after a
    // failure.
    std::vector<std::string> words;
    Json out;
    try {
      words = Words(line);
      // A blank line or a lone comment prints nothing at all, so the number of answers can be
      // smaller than the number of lines.
      if (words.empty()) return true;
      out["cmd"] = words[0];
      // Leaves before Print, so quit has no answer line either.
      if (words[0] == "quit") return false;
      Run(words, &out);
    } catch (const ToolError& e) {
      // A command that could not finish (dump of a store the service cannot
      // enumerate): the shell goes on.
      out = Json{{"cmd", words[0]}, {"error", e.what()}};
    } catch (const ParseError& e) {
      // The command word as typed, even when the line did not split.
      std::string first = line.substr(0, line.find_first_of(" \t\r"));
      out = Json{{"cmd", words.empty() ? first : words[0]}, {"error", e.message}};
    }
    Print(out);
    return true;
  }

 private:
  void Print(const Json& j) {
    if (json_) {
      std::printf("%s\n", j.dump().c_str());
    } else {
      std::printf("%s\n", LineText(j).c_str());
    }
    // Flushed after each answer, since a program that drives the shell through a pipe waits for
    // the answer before it sends the next line.
    std::fflush(stdout);
  }

  void Run(const std::vector<std::string>& words, Json* out) {
    const std::string& cmd = words[0];
    // Taken before the dispatch so that the difference afterwards covers this command alone.
    const uint64_t ops_before = session_.flash_ops();
    // A reboot brings the power back: a cut after it is a new one.
    const bool was_cut = cmd != "reboot" && session_.power_cut();
    if (cmd == "get") {
      // Each branch builds its Args with the options it allows, so a misspelt or misplaced option
      // throws before the service is called.
      Get(Args(words, {"--null-data", "--null-size", "--null-name", "--null-guid", "--no-attrs"}, {"--size"}), out);
    } else if (cmd == "next") {
      // --from is a plain flag here: the name and GUID that belong to it arrive as positionals,
      // and Next checks that they come together.
      Next(Args(words, {"--first", "--from", "--null-size", "--null-name", "--null-guid"}, {"--size"}), out);
    } else if (cmd == "set") {
      Set(Args(words, {"--empty", "--null-data"}, {"--data", "--file", "--auth", "--size"}), out);
    } else if (cmd == "delete") {
      Delete(Args(words, {}, {}), out);
    } else if (cmd == "query") {
      Query(Args(words, {}, {}), out);
    } else if (cmd == "lock") {
      Lock(Args(words, {}, {}), out);
    } else if (cmd == "property") {
      Property(Args(words, {}, {"--revision", "--property", "--attrs", "--min", "--max"}), out);
    } else if (cmd == "write-filter") {
      Args a(words, {}, {});
      a.Expect(1, 1, "write-filter on");
      if (a.positional()[0] != "on") throw ParseError{"usage: write-filter on"};
      (*out)["status"] = StatusText(Client().EnableWriteFilter());
    } else if (cmd == "raw") {
      Raw(Args(words, {}, {}), out);
    } else if (cmd == "phase") {
      Phase(Args(words, {}, {}), out);
    } else if (cmd == "reboot") {
      // The arguments are checked first, so a malformed line does not restart the machine.
      Args(words, {}, {}).Expect(0, 0, "reboot");
      session_.Reboot();
      // The position of next belongs to the previous boot; cleared, the next call begins again
      // with the empty name.
      last_name_.reset();
      // A start can succeed with a warning. status is therefore EFI_SUCCESS whenever the driver
      // runs, and start names what the boot reported.
      uefi::Status start = session_.start_status();
      (*out)["status"] = StatusText(session_.started() ? uefi::EFI_SUCCESS : start);
      // Load's two warnings have the store layer's names.
      (*out)["start"] = start == nvram::STORE_FORMATTED ? "STORE_FORMATTED"
                        : start == nvram::STORE_ADOPTED ? "STORE_ADOPTED"
                                                        : StatusText(start);
    } else if (cmd == "cut-after") {
      Args a(words, {}, {"--tear"});
      a.Expect(1, 1, "cut-after N [--tear MODE]");
      // 0 is allowed and cuts the very next flash operation.
      uint64_t n = ParseCount(a.positional()[0], "count");
      TearMode mode = a.Value("--tear") ? Parsed([&] { return ParseTearMode(*a.Value("--tear")); }) : TearMode{};
      session_.ArmCut(n, mode);
      (*out)["status"] = StatusText(uefi::EFI_SUCCESS);
    } else if (cmd == "dump") {
      Args(words, {}, {}).Expect(0, 0, "dump");
      Dump(out);
    } else {
      throw ParseError{
          "unknown command (get, next, set, delete, query, lock, property, write-filter, raw, phase, reboot, "
          "cut-after, dump, quit)"};
    }
    // Added only if the handler returned normally; a line that fails to parse has no count.
    if (cmd == "set" || cmd == "delete") (*out)["flash_ops"] = session_.flash_ops() - ops_before;
    // Reported by the one command during which the power went. Later commands find was_cut already
    // true and stay silent until a reboot.
    if (!was_cut && session_.power_cut()) (*out)["power_cut"] = true;
  }

  static uefi::Guid GuidArg(const std::string& text) {
    return Parsed([&] { return ParseGuidText(text); });
  }
  static std::u16string NameArg(const std::string& text) {
    return Parsed([&] { return Ucs2FromUtf8(text); });
  }

  void Get(const Args& a, Json* out) {
    a.Expect(2, 2, "get NAME GUID [--size N] [--null-data] [--null-size] [--null-name] [--null-guid] [--no-attrs]");
    std::u16string name = NameArg(a.positional()[0]);
    uefi::Guid guid = GuidArg(a.positional()[1]);
    // The size told to the service and the size of the buffer are separate: a small --size tests
    // the too-small answer while the real buffer keeps its standard size.
    uint64_t size = a.Value("--size") ? ParseCount(*a.Value("--size"), "--size") : kGetBufferBytes;
    std::vector<uint8_t> buffer(BufferFor(size, kGetBufferBytes));
    // A marker put in before the call. If it is still there afterwards, the service wrote no
    // attributes and the key is left out.
    constexpr uint32_t kUnwritten = 0xA5A5A5A5;
    uint32_t attributes = kUnwritten;
    if (via_ == Via::kComm) {
      // The client takes values and not pointers, so these flags could have no effect here; they
      // are refused so that a test is not misread.
      NoNullPointers(a, {"--null-data", "--null-size", "--null-name", "--null-guid"});
      std::vector<uint8_t> data;
      uefi::Status s = Client().GetVariable(name, guid, a.Has("--no-attrs") ? nullptr : &attributes, &size, &data);
      (*out)["status"] = StatusText(s);
      // The command carries Attributes 0 and the handler writes the field
      // only with what the service answered, so 0 afterwards is unwritten.
      if (!a.Has("--no-attrs") && attributes != kUnwritten && attributes != 0) (*out)["attributes"] = attributes;
      // Size is shown for both statuses because a too-small answer returns the length that is
      // needed, which is what a caller wants from it.
      if (s == uefi::EFI_SUCCESS || s == uefi::EFI_BUFFER_TOO_SMALL) (*out)["size"] = size;
      if (s == uefi::EFI_SUCCESS) (*out)["data"] = HexString(data);
      return;
    }
    uefi::Status s = session_.rt()->GetVariable(a.Has("--null-name") ? nullptr : name.c_str(),
                                               a.Has("--null-guid") ? nullptr : &guid,
                                               a.Has("--no-attrs") ? nullptr : &attributes,
                                               a.Has("--null-size") ? nullptr : &size,
                                               a.Has("--null-data") ? nullptr : buffer.data());
    (*out)["status"] = StatusText(s);
    // Tested apart from the status, so attributes also appear when a failing call filled them in,
    // as UEFI permits with EFI_BUFFER_TOO_SMALL.
    if (!a.Has("--no-attrs") && attributes != kUnwritten) (*out)["attributes"] = attributes;
    if (!a.Has("--null-size") && (s == uefi::EFI_SUCCESS || s == uefi::EFI_BUFFER_TOO_SMALL)) (*out)["size"] = size;
    if (s == uefi::EFI_SUCCESS && !a.Has("--null-data")) {
      // Trims the buffer to the length that the service returned. The minimum keeps resize from
      // growing it and showing bytes that were never received.
      buffer.resize(std::min<uint64_t>(size, buffer.size()));
      (*out)["data"] = HexString(buffer);
    }
  }

  void Next(const Args& a, Json* out) {
    a.Expect(0, 2, "next [--first | --from NAME GUID] [--size N] [--null-size] [--null-name] [--null-guid]");
    uint64_t size = a.Value("--size") ? ParseCount(*a.Value("--size"), "--size") : kNameBufferBytes;
    // Size is in bytes, the buffer in 16-bit units: 512 bytes give 256 units plus one. The extra
    // unit covers an odd size, as 513 bytes need 257 units, and leaves room for a terminator.
    std::vector<char16_t> buffer(BufferFor(size, kNameBufferBytes) / 2 + 1, 0);
    uefi::Guid guid{};
    const bool from = a.Has("--from");
    // Accepts --from with exactly two words or no --from with no words. The first comparison
    // catches two words without the flag and the flag with fewer; the second part catches one word
    // without it.
    if (from != (a.positional().size() == 2) || (!from && !a.positional().empty())) {
      throw ParseError{"usage: next --from NAME GUID"};
    }
    if (a.Has("--first") && from) throw ParseError{"--first and --from do not go together"};
    if (from) {
      std::u16string name = NameArg(a.positional()[0]);
      // The added 1 is the terminating zero, which the service needs to find the end of the name.
      if (name.size() + 1 > buffer.size()) throw ParseError{"name does not fit the name buffer"};
      std::copy(name.begin(), name.end(), buffer.begin());
      // UEFI continues from a name and GUID together, so both must come from the same variable.
      guid = GuidArg(a.positional()[1]);
    } else if (!a.Has("--first") && last_name_) {
      // The last name came back through a buffer the size of that call's
      // --size: this buffer holds it whole, whatever size is passed now.
      if (last_name_->size() + 1 > buffer.size()) buffer.resize(last_name_->size() + 1, 0);
      std::copy(last_name_->begin(), last_name_->end(), buffer.begin());
      guid = last_guid_;
    }
    if (via_ == Via::kComm) {
      NoNullPointers(a, {"--null-size", "--null-name", "--null-guid"});
      // The Name area offered is the size passed in; the client has no
      // form for an area of none.
      if (size == 0) throw ParseError{"--size 0 goes with --via smm (the client offers a Name area of 1 byte or more)"};
      // Built from the zero-terminated text, so the unused rest of the buffer does not become part
      // of the name.
      std::u16string name(buffer.data());
      uint64_t needed = 0;
      uefi::Status s = Client().GetNextVariableName(&name, &guid, size, &needed);
      (*out)["status"] = StatusText(s);
      if (s == uefi::EFI_SUCCESS || s == uefi::EFI_BUFFER_TOO_SMALL) (*out)["size"] = needed;
      // The position moves only on success. After the end of the list or a too-small buffer, a
      // plain next repeats the call from the same name.
      if (s == uefi::EFI_SUCCESS) NextFound(name, guid, out);
      return;
    }
    uefi::Status s = session_.rt()->GetNextVariableName(a.Has("--null-size") ? nullptr : &size,
                                                       a.Has("--null-name") ? nullptr : buffer.data(),
                                                       a.Has("--null-guid") ? nullptr : &guid);
    (*out)["status"] = StatusText(s);
    if (!a.Has("--null-size") && (s == uefi::EFI_SUCCESS || s == uefi::EFI_BUFFER_TOO_SMALL)) (*out)["size"] = size;
    if (s == uefi::EFI_SUCCESS) {
      // Counts up to the terminator but never past the buffer, so the result does not depend on
      // the service having written one.
      size_t n = 0;
      while (n < buffer.size() && buffer[n] != 0) ++n;
      NextFound(std::u16string(buffer.data(), n), guid, out);
    }
  }

  void NextFound(const std::u16string& name, const uefi::Guid& guid, Json* out) {
    (*out)["name"] = ValidUtf8(Utf8FromUcs2(name));
    (*out)["name_hex"] = NameHex(name);
    (*out)["guid"] = GuidText(guid);
    // Remembered as UTF-16 units and not as the printed text, so the next call passes back exactly
    // the name that the service gave.
    last_name_ = name;
    last_guid_ = guid;
  }

  // A null pointer does not cross the communication buffer.
  void NoNullPointers(const Args& a, std::initializer_list<const char*> flags) const {
    // Throws at the first flag found; callers run it before they use the client, so nothing has
    // been sent.
    for (const char* f : flags) {
      if (a.Has(f)) throw ParseError{std::string(f) + " goes with --via smm (no pointer crosses the communication buffer)"};
    }
  }

  // Made anew for each call from the session's machine, so no client object is carried over a
  // reboot.
  platform::CommClient Client() { return platform::CommClient(session_.machine()); }

  void Set(const Args& a, Json* out) {
    a.Expect(3, 3, "set NAME GUID ATTRS (--data HEX | --file PATH | --auth PATH | --empty) [--size N] [--null-data]");
    std::u16string name = NameArg(a.positional()[0]);
    uefi::Guid guid = GuidArg(a.positional()[1]);
    uint32_t attributes = Parsed([&] { return ParseAttributeList(a.positional()[2]); });
    // The double negation turns each optional into 0 or 1, so the sum counts the sources. --empty
    // counts as one, which makes a value of no bytes an explicit choice.
    int sources = !!a.Value("--data") + !!a.Value("--file") + !!a.Value("--auth") + a.Has("--empty");
    if (sources != 1) throw ParseError{"give one of --data, --file, --auth and --empty"};
    std::vector<uint8_t> data;
    if (a.Value("--data")) data = Parsed([&] { return ParseHexData(*a.Value("--data")); });
    if (a.Value("--file")) data = Parsed([&] { return ReadInput(*a.Value("--file"), "value file"); });
    if (a.Value("--auth")) data = Parsed([&] { return ReadInput(*a.Value("--auth"), "auth file"); });
    uint64_t size = data.size();
    // --data 0102 with --size 4 passes 01 02 00 00. A size below the data's length leaves the
    // buffer whole and only lowers the number that is passed.
    if (a.Value("--size")) {
      size = ParseCount(*a.Value("--size"), "--size");
      if (size > data.size()) {
        if (size > kMaxPaddedSize) throw ParseError{"--size above 64 MiB, more than the shell gives a buffer"};
        data.resize(size, 0);
      }
    }
    if (via_ == Via::kComm) {
      NoNullPointers(a, {"--null-data"});
      // The client derives the size from the vector, so a smaller --size has to cut the data here:
      // 010203 with --size 2 sends 01 02.
      data.resize(size);
      (*out)["status"] = StatusText(Client().SetVariable(name, guid, attributes, data));
      return;
    }
    data.push_back(0);  // never an empty buffer: --empty is a pointer with size 0
    // size was fixed before the extra byte was added, so the service is not told of it. With
    // --null-data the size stays as it is, which gives the pair of a null pointer and a nonzero
    // size.
    Call(name, guid, attributes, size, a.Has("--null-data") ? nullptr : data.data(), out);
  }

  void Delete(const Args& a, Json* out) {
    a.Expect(2, 3, "delete NAME GUID [ATTRS]");
    std::u16string name = NameArg(a.positional()[0]);
    uefi::Guid guid = GuidArg(a.positional()[1]);
    // Without ATTRS the call passes 0. A size of 0 is what makes it a delete in UEFI, and the
    // firmware decides whether the attributes are acceptable.
    uint32_t attributes =
        a.positional().size() == 3 ? Parsed([&] { return ParseAttributeList(a.positional()[2]); }) : 0;
    if (via_ == Via::kComm) {
      (*out)["status"] = StatusText(Client().SetVariable(name, guid, attributes, {}));
      return;
    }
    Call(name, guid, attributes, 0, nullptr, out);
  }

  // Shared by set and delete on the SMM route. It passes size and data on without comparing them,
  // as the odd combinations are what the shell is for.
  void Call(const std::u16string& name, const uefi::Guid& guid, uint32_t attributes, uint64_t size, const void* data,
            Json* out) {
    uefi::Status s = session_.rt()->SetVariable(name.c_str(), &guid, attributes, size, data);
    (*out)["status"] = StatusText(s);
  }

  void Query(const Args& a, Json* out) {
    a.Expect(1, 1, "query ATTRS");
    uint32_t attributes = Parsed([&] { return ParseAttributeList(a.positional()[0]); });
    uint64_t maximum = 0, remaining = 0, largest = 0;
    uefi::Status s = via_ == Via::kComm ? Client().QueryVariableInfo(attributes, &maximum, &remaining, &largest)
                                        : session_.rt()->QueryVariableInfo(attributes, &maximum, &remaining, &largest);
    (*out)["status"] = StatusText(s);
    // On a refusal the sizes are still the zeros set above, so they are left out and not shown as
    // answers.
    if (s == uefi::EFI_SUCCESS) {
      (*out)["maximum_storage"] = maximum;
      (*out)["remaining_storage"] = remaining;
      (*out)["maximum_variable_size"] = largest;
    }
  }

  void Lock(const Args& a, Json* out) {
    // The name and GUID are parsed while the call's arguments are built, so a bad one throws
    // before any lock request goes out.
    a.Expect(2, 2, "lock NAME GUID");
    (*out)["status"] = StatusText(Client().LockVariable(NameArg(a.positional()[0]), GuidArg(a.positional()[1])));
  }

  void Property(const Args& a, Json* out) {
    const char* usage =
        "property get NAME GUID | property set NAME GUID [--revision N] [--property N] [--attrs ATTRS] [--min N] "
        "[--max N]";
    a.Expect(3, 3, usage);
    const std::string& op = a.positional()[0];
    std::u16string name = NameArg(a.positional()[1]);
    uefi::Guid guid = GuidArg(a.positional()[2]);
    // Value-initialised, so a set does not send stray stack contents in fields that are not
    // assigned.
    uefi::CommPropertyRecord record{};
    if (op == "get") {
      // These options describe a record to write. With get they would be ignored, so they are
      // refused.
      if (a.Value("--revision") || a.Value("--property") || a.Value("--attrs") || a.Value("--min") || a.Value("--max")) {
        throw ParseError{"usage: " + std::string(usage)};
      }
      uefi::Status s = Client().GetVariableProperty(name, guid, &record);
      (*out)["status"] = StatusText(s);
      if (s == uefi::EFI_SUCCESS) PropertyFields(record, out);
    } else if (op == "set") {
      // Returns the option's number or the standard given. With no options the record has revision
      // 1, property 0 and a size range from 0 to UINT64_MAX, so the range excludes no size.
      auto number = [&](const char* option, uint64_t standard) {
        return a.Value(option) ? ParseCount(*a.Value(option), option) : standard;
      };
      record.Revision = static_cast<uint16_t>(number("--revision", 1));
      record.Property = static_cast<uint16_t>(number("--property", 0));
      record.Attributes = a.Value("--attrs") ? Parsed([&] { return ParseAttributeList(*a.Value("--attrs")); }) : 0;
      record.MinSize = number("--min", 0);
      record.MaxSize = number("--max", UINT64_MAX);
      (*out)["status"] = StatusText(Client().SetVariableProperty(name, guid, record));
    } else {
      throw ParseError{"usage: " + std::string(usage)};
    }
  }

  static void PropertyFields(const uefi::CommPropertyRecord& r, Json* out) {
    (*out)["revision"] = r.Revision;
    (*out)["property"] = r.Property;
    (*out)["attributes"] = r.Attributes;
    (*out)["min_size"] = r.MinSize;
    (*out)["max_size"] = r.MaxSize;
  }

  // The exact bytes as the communication buffer: for those who debug the
  // protocol itself.
  void Raw(const Args& a, Json* out) {
    a.Expect(1, 1, "raw HEX");
    std::vector<uint8_t> bytes = Parsed([&] { return ParseHexData(a.positional()[0]); });
    platform::CommClient client = Client();
    // Checked before sending, because the bytes are placed in a buffer of fixed capacity and the
    // copy below reads the same length back.
    if (bytes.size() > client.capacity()) throw ParseError{"more bytes than the communication buffer holds"};
    (void)client.SendRaw(bytes, bytes.size());
    // Taken from the buffer itself after the call: what the handler left there is the answer, and
    // the client's own return value is dropped.
    std::vector<uint8_t> after(client.buffer(), client.buffer() + bytes.size());
    uint64_t first = 0;
    // Joins the first eight bytes, lowest first, into a status. 05 00 00 00 00 00 00 80 gives
    // 0x8000000000000005, which UEFI names EFI_BUFFER_TOO_SMALL. With fewer bytes the loop stops
    // early and no name is looked up.
    for (size_t i = 0; i < 8 && i < after.size(); ++i) first |= uint64_t{after[i]} << (8 * i);
    const char* named = after.size() >= 8 ? uefi::StatusName(first) : nullptr;
    if (named != nullptr) {
      (*out)["status"] = named;
    } else {
      // A value without a known name is shown as raw hex, so a header that is no status can still
      // be read.
      std::vector<uint8_t> head(after.begin(), after.begin() + std::min<size_t>(8, after.size()));
      (*out)["status"] = HexString(head);
    }
    (*out)["buffer"] = HexString(after);
  }

  void Phase(const Args& a, Json* out) {
    a.Expect(1, 1, "phase ready-to-lock | exit-boot-services | runtime");
    const std::string& p = a.positional()[0];
    // The words map straight to session calls. The order of phases is not checked here, and
    // EFI_SUCCESS below means only that the word was known.
    if (p == "ready-to-lock") {
      session_.ReadyToLock();
    } else if (p == "exit-boot-services") {
      session_.ExitBootServices();
    } else if (p == "runtime") {
      session_.EnterRuntime();
    } else {
      throw ParseError{"unknown phase '" + p + "' (ready-to-lock, exit-boot-services, runtime)"};
    }
    (*out)["status"] = StatusText(uefi::EFI_SUCCESS);
  }

  // From the flash, the boot-time half's mirror and the services, not the
  // driver's state, so that a loaded image (--driver) answers the same.
  void Dump(Json* out) {
    OfflineStore& store = session_.store();
    (*out)["status"] = StatusText(uefi::EFI_SUCCESS);
    // Line turns this exception into an error entry and drops the status set just above, so a
    // driver that did not start gives no half-filled dump.
    if (!session_.started()) throw ToolError("the driver has not started: no stores to show", kExitUnusable);
    // A store without a flash area has no area to choose, so both area keys are absent from its
    // dump.
    if (store.flash_area()) {
      (*out)["chosen"] = session_.ActiveArea();
      Json areas = Json::array();
      // The states as the flash holds them now.
      const platform::NorFlash& device = session_.flash();
      for (size_t i = 0; i < store.areas().size(); ++i) {
        // file_offset is applied to the device's cells as they are now, so a state changed by an
        // earlier command shows up without reopening the image.
        areas.push_back(nvram::ImageAreaState(device.cells().data() + store.areas()[i].file_offset,
                                              store.area_size()));
      }
      (*out)["area_states"] = std::move(areas);
    }
    std::vector<uint8_t> bytes;
    nvram::VarStore nv{};
    // An offset from the start of the store and not an address: Base at 0x1000 and Free at 0x1240
    // give 576. The key is missing if there is no mirror to read.
    if (MirroredNvStore(session_, &bytes, &nv)) (*out)["free_from"] = static_cast<uint64_t>(nv.Free - nv.Base);
    Json vars = Json::array();
    // Through the SMM table: every variable the driver holds, whatever the
    // communication buffer's phase rules would let through.
    for (const VariableRecord& v : ServedVariables(session_, Via::kSmm)) {
      Json j = {{"name", ValidUtf8(Utf8FromUcs2(v.name))}, {"guid", GuidText(v.guid)}};
      // A variable that could not be read stays in the list with its name, GUID and status, so one
      // failure does not hide the others.
      if (v.status == uefi::EFI_SUCCESS) {
        j["attributes"] = v.attributes;
        j["size"] = v.data.size();
        j["store"] = v.store;
      } else {
        j["status"] = StatusText(v.status);
      }
      vars.push_back(std::move(j));
    }
    (*out)["variables"] = std::move(vars);
  }

  FirmwareSession& session_;
  bool json_;
  Via via_;
  // Empty until next first succeeds and again after a reboot, which means starting from the
  // beginning.
  std::optional<std::u16string> last_name_;
  uefi::Guid last_guid_{};
};

int RunShell(const ShellOptions& options) {
  // The tear mode and the route are parsed before the session exists, so a bad option fails
  // without booting or touching the image.
  TearMode tear = options.tear.empty() ? TearMode{} : ParseTearMode(options.tear);
  if (!options.tear.empty() && options.cut_after < 0) {
    throw ToolError("--tear goes with --power-cut-after", kExitUnusable);
  }
  const Via via = ParseVia(options.via);
  // The cut goes into the constructor because it must be armed before the driver starts; arming it
  // afterwards would miss the writes of the boot itself.
  FirmwareSession session(options.image, options.cut_after, tear);
  Shell shell(session, options.json, via);
  const bool terminal = ::isatty(0) != 0;
  std::string line;
  for (;;) {
    // Prompts are left out when input is piped, so that standard output then holds answer lines
    // alone.
    if (terminal) {
      std::printf("nvramctl> ");
      std::fflush(stdout);
    }
    // End of input finishes the shell just as quit does. The exit code is the same whatever the
    // commands answered, so a script has to read the answers.
    if (!std::getline(std::cin, line)) break;
    if (!shell.Line(line)) break;
  }
  return kExitOk;
}

Registrar reg("40-shell", [](CLI::App& app) {
  // Shared with the callback, which runs after this lambda has returned and reads the values CLI11
  // stored here.
  auto options = std::make_shared<ShellOptions>();
  CLI::App* cmd = app.add_subcommand("shell", "run commands against one booted variable service");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_flag("--json", options->json, "one JSON object per command, always with \"status\" (or \"error\")");
  cmd->add_option("--power-cut-after", options->cut_after,
                  "cut the power after N flash programs and erases, counted from the power-on: the start's "
                  "own writes (a format, a recovery) count (as cut-after)");
  cmd->add_option("--tear", options->tear, "how the cut operation is left (as in set)");
  cmd->add_option("--via", options->via,
                  "comm (the default): get, next, set, delete and query through the communication buffer, as "
                  "the operating system calls; smm: through the SMM runtime-services table (the --null-* "
                  "flags need it)");
  cmd->footer(
      "Commands, one per line (# starts a comment, '' is an empty word):\n"
      "  get NAME GUID [--size N] [--null-data] [--null-size] [--null-name] [--null-guid] [--no-attrs]\n"
      "      (a 64 KiB data buffer; --size sets the size passed in)\n"
      "  next [--first | --from NAME GUID] [--size N] [--null-size] [--null-name] [--null-guid]\n"
      "      (a 512-byte name buffer; from the last name next returned, the empty name with --first, or\n"
      "      the NAME GUID given)\n"
      "  set NAME GUID ATTRS (--data HEX | --file PATH | --auth PATH | --empty) [--size N] [--null-data]\n"
      "  delete NAME GUID [ATTRS]\n"
      "  query ATTRS\n"
      "  lock NAME GUID\n"
      "  property get NAME GUID | property set NAME GUID [--revision N] [--property N] [--attrs ATTRS]\n"
      "      [--min N] [--max N]\n"
      "  write-filter on\n"
      "  raw HEX   (these bytes as the communication buffer; status and the whole buffer afterwards)\n"
      "  phase ready-to-lock | exit-boot-services | runtime\n"
      "  reboot | cut-after N [--tear MODE] | dump | quit\n"
      "ATTRS is the comma list of set. A --size above get's or next's buffer gets a buffer that large (up "
      "to 64 MiB; through the communication buffer, as much as it holds). The --null-* flags and next "
      "--size 0 need --via smm; lock, property, write-filter, raw and phase runtime always use the "
      "communication buffer. A prompt is shown when standard input is a terminal. Without --image the cached copy of "
      "the default image is used. The image holds the flash as the commands leave it (--flags 0x8 keeps "
      "the store in memory: nothing reaches it); volatile variables vanish with a reboot and with the "
      "process.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunShell(*options); })); });
});

}  // namespace
}  // namespace nvramctl

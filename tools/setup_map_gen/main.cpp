// setup_map_gen: turns the definition of one setup structure into the
// constant field table that setup_map_smm hands out.
//
//   setup_map_gen --type N --output FILE.cpp DEFINITION.def
//   setup_map_gen --check DEFINITION.def
//
// The definition format is described in docs/setup-map.md. Every rule the
// table must keep is checked before a byte is written: a definition with any
// fault produces no output (an older output is removed), one message per
// fault in the form "file:line: error: reason", and exit status 1, so the
// build stops at the definition instead of shipping a wrong table.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Must match setup_map::SetupFieldEntry: a 48-byte NUL-terminated name.
constexpr size_t kMaxNameLength = 47;
// The protocol reports the row count in a UINT16.
constexpr uint64_t kMaxRows = 0xFFFF;
// Far above any setup structure; keeps all arithmetic below well inside 64 bits.
constexpr uint64_t kMaxOffset = 0xFFFFFFFF;
constexpr uint64_t kMaxArrayCount = 0xFFFF;
constexpr size_t kMaxReportedErrors = 50;

struct Row {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

class Diagnostics {
 public:
  explicit Diagnostics(std::string file) : file_(std::move(file)) {}
  void Error(int line, const std::string& reason) {
    ++count_;
    if (count_ > kMaxReportedErrors) return;
    std::cerr << file_ << ':' << line << ": error: " << reason << '\n';
  }
  size_t count() const { return count_; }
  void Summarise() const {
    if (count_ > kMaxReportedErrors)
      std::cerr << file_ << ": " << (count_ - kMaxReportedErrors) << " more errors not shown\n";
  }

 private:
  std::string file_;
  size_t count_ = 0;
};

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Decimal or 0x-prefixed hexadecimal, no sign, at most kMaxOffset.
std::optional<uint64_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  size_t start = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * base + digit;
    if (value > kMaxOffset) return std::nullopt;
  }
  return value;
}

std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

// Splits "Name" or "Name[count]". Returns false (with the reason) for
// anything else.
bool ParseFieldName(const std::string& text, std::string* base, uint64_t* count,
                    std::string* reason) {
  size_t open = text.find('[');
  *base = text.substr(0, open);
  *count = 0;  // 0: not an array
  if (base->empty()) {
    *reason = "field name missing before '[' in '" + text + "'";
    return false;
  }
  for (char c : *base) {
    if (c == ']') {
      *reason = "malformed array '" + text + "': ']' without '['";
      return false;
    }
    if (!IsNameChar(c)) {
      *reason = "name '" + text + "' has the character '" + std::string(1, c) +
                "'; names use letters, digits and '_' only";
      return false;
    }
  }
  if (open == std::string::npos) return true;
  size_t close = text.find(']', open);
  if (close == std::string::npos) {
    *reason = "malformed array '" + text + "': missing ']'";
    return false;
  }
  if (close + 1 != text.size()) {
    if (text[close + 1] == '[')
      *reason = "malformed array '" + text + "': arrays have one dimension";
    else
      *reason = "malformed array '" + text + "': text after ']'";
    return false;
  }
  std::string digits = text.substr(open + 1, close - open - 1);
  if (digits.empty()) {
    *reason = "malformed array '" + text + "': element count missing";
    return false;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      *reason = "malformed array '" + text + "': element count must be a decimal number";
      return false;
    }
  }
  if (digits.size() > 5 || std::strtoull(digits.c_str(), nullptr, 10) > kMaxArrayCount) {
    *reason = "malformed array '" + text + "': more than " + std::to_string(kMaxArrayCount) +
              " elements";
    return false;
  }
  *count = std::strtoull(digits.c_str(), nullptr, 10);
  if (*count == 0) {
    *reason = "malformed array '" + text + "': an array needs at least one element";
    return false;
  }
  return true;
}

struct Definition {
  std::string structure;
  std::optional<uint64_t> size;
  std::vector<Row> rows;
};

// Reads and checks the whole file. Returns false when any rule is broken;
// every broken rule has been reported.
bool Load(const std::string& path, Definition* def) {
  std::string display = path;
  Diagnostics diag(display);
  std::ifstream in(path);
  if (!in) {
    std::cerr << display << ": error: cannot open: " << std::strerror(errno) << '\n';
    return false;
  }

  std::map<std::string, int> first_line_of;  // expanded name -> line
  uint64_t next_offset = 0;                   // where the next field must start
  std::string previous;                       // name of the field before, for messages
  int structure_line = 0, size_line = 0;
  int line_no = 0;
  std::string line;
  bool too_many_rows = false;
  // After a field line that could not be read, the next field's offset is
  // taken as it stands, so one fault gives one message and not a cascade.
  bool resync = false;
  int field_lines = 0;

  while (std::getline(in, line)) {
    ++line_no;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto tok = Tokens(line);
    if (tok.empty()) continue;

    if (tok[0] == "structure") {
      if (tok.size() != 2) {
        diag.Error(line_no, "expected 'structure <name>'");
      } else if (structure_line) {
        diag.Error(line_no, "second 'structure' line (first at line " +
                                std::to_string(structure_line) + ")");
      } else {
        structure_line = line_no;
        def->structure = tok[1];
        for (char c : tok[1])
          if (!IsNameChar(c)) {
            diag.Error(line_no, "structure name '" + tok[1] +
                                    "' must use letters, digits and '_' only");
            break;
          }
      }
      continue;
    }
    if (tok[0] == "size") {
      if (tok.size() != 2) {
        diag.Error(line_no, "expected 'size <bytes>'");
      } else if (size_line) {
        diag.Error(line_no, "second 'size' line (first at line " + std::to_string(size_line) + ")");
      } else if (auto v = ParseNumber(tok[1]); !v || *v == 0) {
        diag.Error(line_no, "structure size '" + tok[1] + "' is not a positive number");
      } else {
        size_line = line_no;
        def->size = *v;
      }
      continue;
    }

    // A field: <offset> <size> <name>[<count>]
    ++field_lines;
    if (tok.size() != 3) {
      diag.Error(line_no, "expected '<offset> <size> <name>' or '<offset> <size> <name>[<count>]'");
      resync = true;
      continue;
    }
    auto offset = ParseNumber(tok[0]);
    if (!offset) {
      diag.Error(line_no, "offset '" + tok[0] + "' is not a number (or is out of range)");
      resync = true;
      continue;
    }
    auto size = ParseNumber(tok[1]);
    if (!size || (*size != 1 && *size != 2 && *size != 4 && *size != 8)) {
      diag.Error(line_no, "unsupported size '" + tok[1] + "' for '" + tok[2] +
                              "'; a field or array element is 1, 2, 4 or 8 bytes");
      resync = true;
      continue;
    }
    std::string base, reason;
    uint64_t count;
    if (!ParseFieldName(tok[2], &base, &count, &reason)) {
      diag.Error(line_no, reason);
      resync = true;
      continue;
    }

    if (resync) {
      resync = false;
    } else if (*offset > next_offset) {
      if (previous.empty())
        diag.Error(line_no, "gap: the first field '" + tok[2] + "' is at offset " +
                                std::to_string(*offset) + ", the structure starts at 0");
      else
        diag.Error(line_no, "gap: '" + tok[2] + "' is at offset " + std::to_string(*offset) +
                                ", '" + previous + "' ends at " + std::to_string(next_offset) +
                                " (" + std::to_string(*offset - next_offset) +
                                (*offset - next_offset == 1 ? " byte" : " bytes") +
                                " not described)");
    } else if (*offset < next_offset) {
      diag.Error(line_no, "overlap: '" + tok[2] + "' is at offset " + std::to_string(*offset) +
                              ", inside '" + previous + "' which ends at " +
                              std::to_string(next_offset));
    }

    uint64_t elements = count == 0 ? 1 : count;
    // Longest expanded name is the last element's.
    std::string longest = count == 0 ? base : base + "[" + std::to_string(count - 1) + "]";
    if (longest.size() > kMaxNameLength) {
      diag.Error(line_no, "name '" + longest + "' has " + std::to_string(longest.size()) +
                              " characters; at most " + std::to_string(kMaxNameLength) + " fit");
    }
    for (uint64_t i = 0; i < elements; ++i) {
      std::string name = count == 0 ? base : base + "[" + std::to_string(i) + "]";
      auto [it, inserted] = first_line_of.emplace(name, line_no);
      if (!inserted) {
        diag.Error(line_no, "duplicate name '" + name + "' (first at line " +
                                std::to_string(it->second) + ")");
        break;  // one message per field is enough
      }
      if (!too_many_rows)
        def->rows.push_back({name, *offset + i * *size, *size});
      if (def->rows.size() > kMaxRows && !too_many_rows) {
        too_many_rows = true;
        diag.Error(line_no, "more than " + std::to_string(kMaxRows) +
                                " rows; the row count must fit 16 bits");
      }
    }
    // Carry on from where this field says it ends, so one fault gives one message.
    next_offset = *offset + elements * *size;
    previous = tok[2];
  }

  int end_line = line_no;
  if (!size_line) {
    diag.Error(end_line, "no 'size <bytes>' line: the structure size must be stated");
  }
  if (field_lines == 0) {
    diag.Error(end_line, "no fields");
  } else if (def->size && !resync && next_offset != *def->size) {
    if (next_offset < *def->size)
      diag.Error(end_line, "gap: the fields end at " + std::to_string(next_offset) +
                               ", the structure is " + std::to_string(*def->size) + " bytes");
    else
      diag.Error(end_line, "overlap: the fields end at " + std::to_string(next_offset) +
                               ", past the structure size " + std::to_string(*def->size));
  }
  diag.Summarise();
  return diag.count() == 0;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Emit(const Definition& def, const std::string& input, unsigned type,
          const std::string& output) {
  std::string tmp = output + ".tmp";
  std::ofstream out(tmp, std::ios::trunc);
  if (!out) {
    std::cerr << output << ": error: cannot write: " << std::strerror(errno) << '\n';
    return false;
  }
  const std::string rows = "kRows";
  out << "// Generated by setup_map_gen from " << BaseName(input);
  if (!def.structure.empty()) out << " (" << def.structure << ")";
  out << "; do not edit.\n"
      << "// " << def.rows.size() << " rows, structure size " << *def.size << " bytes.\n"
      << "#include \"setup_map/setup_field_map.h\"\n\n"
      << "namespace setup_map {\nnamespace {\n\n"
      << "constinit const SetupFieldEntry " << rows << "[" << def.rows.size() << "] = {\n";
  for (const Row& r : def.rows)
    out << "    {\"" << r.name << "\", " << r.offset << ", " << r.size << "},\n";
  out << "};\n\n}  // namespace\n\n"
      << "constinit const SetupFieldTable kSetupFieldTable" << type << " = {" << rows << ", "
      << def.rows.size() << "};\n\n"
      << "}  // namespace setup_map\n";
  out.close();
  if (!out) {
    std::cerr << output << ": error: write failed\n";
    std::remove(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) {
    std::cerr << output << ": error: cannot rename: " << std::strerror(errno) << '\n';
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

int Usage() {
  std::cerr << "usage: setup_map_gen --type N --output FILE.cpp DEFINITION.def\n"
               "       setup_map_gen --check DEFINITION.def\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  std::optional<unsigned> type;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check") {
      check_only = true;
    } else if (a == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--type" && i + 1 < argc) {
      auto v = ParseNumber(argv[++i]);
      if (!v || *v > 255) return Usage();
      type = static_cast<unsigned>(*v);
    } else if (!a.empty() && a[0] != '-' && input.empty()) {
      input = a;
    } else {
      return Usage();
    }
  }
  if (input.empty() || (check_only ? (!output.empty() || type) : (output.empty() || !type)))
    return Usage();

  Definition def;
  if (!Load(input, &def)) {
    // A stale table from an earlier run must not survive a refused definition.
    if (!output.empty()) std::remove(output.c_str());
    return 1;
  }
  if (check_only) {
    std::cout << input << ": " << def.rows.size() << " rows, " << *def.size << " bytes\n";
    return 0;
  }
  return Emit(def, input, *type, output) ? 0 : 1;
}

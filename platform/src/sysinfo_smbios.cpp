// SMBIOS: the raw table from the firmware, else one built from the kernel's
// DMI attributes or from machine settings, and a bounds-checked walker.
#include <cstring>

#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "process_common.h"

namespace plat {

namespace {

// Where the firmware facts are read from: "/sys" unless setting
// "smbios.sysfs_root" names a stand-in tree (tests).
std::string SysRoot() { return MachineSetting("smbios.sysfs_root", "/sys"); }

// Builds one structure: the formatted part, then its strings (empty texts
// get string number 0 and are not stored).
class TableBuilder {
 public:
  // formatted is taken by value because the header and the string numbers are written into it. It
  // must have 4 to 255 bytes, as its size goes into one byte. Each entry of strs pairs the offset
  // of a string number with its text.
  void Add(uint8_t type, std::vector<uint8_t> formatted, const std::vector<std::pair<size_t, std::string>>& strs) {
    formatted[0] = type;
    formatted[1] = static_cast<uint8_t>(formatted.size());
    formatted[2] = static_cast<uint8_t>(handle_);
    formatted[3] = static_cast<uint8_t>(handle_ >> 8);
    // Handles count up from 0, so each structure of a table gets its own.
    ++handle_;
    std::vector<std::string> set;
    for (const auto& [offset, text] : strs) {
      if (offset >= formatted.size()) continue;
      if (text.empty()) {
        formatted[offset] = 0;
        continue;
      }
      set.push_back(text);
      // A string number is the one-based place in the set, and empty texts use none up: "A", ""
      // and "B" are numbered 1, 0 and 2.
      formatted[offset] = static_cast<uint8_t>(set.size());
    }
    table_.insert(table_.end(), formatted.begin(), formatted.end());
    // A structure without strings still ends in two NULs. With strings, the last text's own NUL
    // and the one added after the loop form the same ending, which WalkSmbiosTable looks for.
    if (set.empty()) {
      table_.push_back(0);
      table_.push_back(0);
    } else {
      for (const auto& s : set) {
        table_.insert(table_.end(), s.begin(), s.end());
        table_.push_back(0);
      }
      table_.push_back(0);
    }
  }
  // Call this once, after the last structure, because it adds the end-of-table structure, type
  // 127. The result starts with an 8-byte header that holds the version and, little-endian in
  // bytes 4 to 7, the length of the table alone.
  std::vector<uint8_t> Finish(uint8_t major, uint8_t minor) {
    Add(127, std::vector<uint8_t>(4), {});
    std::vector<uint8_t> raw = {0, major, minor, 0};
    uint32_t len = static_cast<uint32_t>(table_.size());
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(len >> (8 * i)));
    raw.insert(raw.end(), table_.begin(), table_.end());
    return raw;
  }

 private:
  std::vector<uint8_t> table_;
  uint16_t handle_ = 0;
};

std::vector<uint8_t> BuildFromFacts(const SmbiosFacts& f) {
  TableBuilder b;
  // The sizes and string offsets follow the SMBIOS layout of each structure type. Bytes not set
  // here stay 0, which for a string field means no text.
  std::vector<uint8_t> t0(0x12, 0);  // BIOS
  b.Add(0, t0, {{4, f.bios_vendor}, {5, f.bios_version}, {8, f.bios_date}});
  std::vector<uint8_t> t1(0x1B, 0);  // system
  b.Add(1, t1, {{4, f.system_manufacturer}, {5, f.system_product}, {6, f.system_version}, {7, f.system_serial}});
  std::vector<uint8_t> t2(0x0F, 0);  // baseboard
  t2[13] = 0x0A;                     // motherboard
  b.Add(2, t2, {{4, f.board_manufacturer}, {5, f.board_product}, {6, f.board_version}, {7, f.board_serial}});
  std::vector<uint8_t> t3(0x09, 0);  // enclosure
  t3[5] = f.chassis_type;
  b.Add(3, t3, {});
  return b.Finish(2, 8);
}

std::string DmiAttribute(const std::string& root, const char* name) {
  std::string v;
  // An attribute that cannot be read counts as empty. That is common for serial numbers, which
  // Linux lets only root read.
  if (!internal::ReadSmallFile(root + "/class/dmi/id/" + name, &v, 4096)) return {};
  return internal::Trim(v);
}

bool FactsFromDmiAttributes(SmbiosFacts* f) {
  std::string root = SysRoot();
  f->system_manufacturer = DmiAttribute(root, "sys_vendor");
  f->system_product = DmiAttribute(root, "product_name");
  f->system_version = DmiAttribute(root, "product_version");
  f->system_serial = DmiAttribute(root, "product_serial");
  f->board_manufacturer = DmiAttribute(root, "board_vendor");
  f->board_product = DmiAttribute(root, "board_name");
  f->board_version = DmiAttribute(root, "board_version");
  f->board_serial = DmiAttribute(root, "board_serial");
  f->bios_vendor = DmiAttribute(root, "bios_vendor");
  f->bios_version = DmiAttribute(root, "bios_version");
  f->bios_date = DmiAttribute(root, "bios_date");
  std::string chassis = DmiAttribute(root, "chassis_type");
  // The attribute is a decimal number, and an empty text converts to 0.
  f->chassis_type = static_cast<uint8_t>(std::strtoul(chassis.c_str(), nullptr, 10));
  // BIOS texts, versions and serials alone do not count as success; without a vendor, product or
  // chassis type the caller turns to the settings.
  return !f->system_manufacturer.empty() || !f->system_product.empty() || !f->board_manufacturer.empty() ||
         !chassis.empty();
}

SmbiosFacts FactsFromSettings() {
  SmbiosFacts f;
  // Manufacturer, product, version and chassis type have defaults, so even a machine with no
  // settings gets a usable system structure. The other texts stay empty.
  f.system_manufacturer = MachineSetting("smbios.system_manufacturer", "Quenbox");
  f.system_product = MachineSetting("smbios.system_product", "Virtual Machine");
  f.system_version = MachineSetting("smbios.system_version", "1.0");
  f.system_serial = MachineSetting("smbios.system_serial");
  f.board_manufacturer = MachineSetting("smbios.board_manufacturer");
  f.board_product = MachineSetting("smbios.board_product");
  f.board_version = MachineSetting("smbios.board_version");
  f.board_serial = MachineSetting("smbios.board_serial");
  f.bios_vendor = MachineSetting("smbios.bios_vendor");
  f.bios_version = MachineSetting("smbios.bios_version");
  f.bios_date = MachineSetting("smbios.bios_date");
  f.chassis_type = static_cast<uint8_t>(MachineSettingInt("smbios.chassis_type", 3));
  return f;
}

// The firmware's table with the version of its entry point.
bool RawFromFirmware(std::vector<uint8_t>* raw) {
  std::string root = SysRoot();
  std::string table, entry;
  // An empty table counts as a failure too, so the caller moves on to the DMI attributes.
  if (!internal::ReadSmallFile(root + "/firmware/dmi/tables/DMI", &table, 1 << 22) || table.empty()) return false;
  // Version 2.0 is reported when the entry point cannot be read or its anchor is unknown; the
  // table is still used.
  uint8_t major = 2, minor = 0, rev = 0;
  if (internal::ReadSmallFile(root + "/firmware/dmi/tables/smbios_entry_point", &entry, 4096)) {
    // The two entry point formats keep the version at different offsets: bytes 7 to 9 for the
    // 64-bit one, with a revision, and bytes 6 and 7 for the older one. The size tests cover the
    // bytes read.
    if (entry.size() >= 10 && entry.compare(0, 5, "_SM3_") == 0) {
      major = static_cast<uint8_t>(entry[7]);
      minor = static_cast<uint8_t>(entry[8]);
      rev = static_cast<uint8_t>(entry[9]);
    } else if (entry.size() >= 8 && entry.compare(0, 4, "_SM_") == 0) {
      major = static_cast<uint8_t>(entry[6]);
      minor = static_cast<uint8_t>(entry[7]);
    }
  }
  // The header has the same 8-byte shape as the one from TableBuilder::Finish, so readers need not
  // know where the table came from.
  raw->assign({0, major, minor, rev});
  uint32_t len = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) raw->push_back(static_cast<uint8_t>(len >> (8 * i)));
  raw->insert(raw->end(), table.begin(), table.end());
  return true;
}

}  // namespace

std::string_view SmbiosStructure::String(uint8_t n) const {
  // Number 0 means that the field has no text. A number beyond the set, as in a damaged table,
  // gives an empty text too.
  if (n == 0 || n > strings.size()) return {};
  return strings[n - 1];
}

// Visits complete structures in table order until visit returns false, type 127 is reached or the
// data is damaged. The count includes the structure at which it stopped.
size_t WalkSmbiosTable(std::span<const uint8_t> t, const std::function<bool(const SmbiosStructure&)>& visit) {
  size_t at = 0, count = 0;
  while (at + 4 <= t.size()) {
    uint8_t type = t[at], len = t[at + 1];
    // The length covers the 4-byte header, so anything less is damaged, and the step to the next
    // structure could not be relied on.
    if (len < 4 || at + len > t.size()) break;  // a formatted part past the end
    SmbiosStructure s;
    s.type = type;
    s.handle = static_cast<uint16_t>(t[at + 2] | (t[at + 3] << 8));
    s.formatted = t.subspan(at, len);
    // The string set: NUL-ended texts, ended by an extra NUL.
    size_t p = at + len;
    bool complete = false;
    // Two NULs straight after the formatted part mean an empty set. They need their own case, as
    // the loop below would take the first NUL for an empty string.
    if (p + 1 < t.size() && t[p] == 0 && t[p + 1] == 0) {
      p += 2;
      complete = true;
    } else {
      while (p < t.size()) {
        size_t e = p;
        while (e < t.size() && t[e] != 0) ++e;
        // complete stays false here, so the structure is neither counted nor passed to visit.
        if (e >= t.size()) break;  // unterminated text
        s.strings.emplace_back(reinterpret_cast<const char*>(t.data() + p), e - p);
        p = e + 1;
        // A NUL right after a text's own NUL closes the set. For "A", NUL, "B", NUL, NUL two
        // strings are stored and p ends on the next structure.
        if (p < t.size() && t[p] == 0) {
          ++p;
          complete = true;
          break;
        }
      }
    }
    if (!complete) break;
    ++count;
    // The end marker is still visited and counted, but bytes after it are not looked at.
    if (!visit(s) || type == 127) break;
    at = p;
  }
  return count;
}

std::vector<uint8_t> RawSmbiosData() {
  std::string source = MachineSetting("smbios.source");
  std::vector<uint8_t> raw;
  // The sources go from the real firmware table to one built from DMI attributes to one built from
  // settings. The value "settings" skips the first two, so the machine's own data is not
  // consulted.
  if (source != "settings") {
    if (RawFromFirmware(&raw)) return raw;
    SmbiosFacts f;
    if (FactsFromDmiAttributes(&f)) return BuildFromFacts(f);
  }
  return BuildFromFacts(FactsFromSettings());
}

SmbiosFacts GetSmbiosFacts() {
  SmbiosFacts f;
  std::vector<uint8_t> raw = RawSmbiosData();
  if (raw.size() < 8) return f;
  uint32_t len = raw[4] | (raw[5] << 8) | (raw[6] << 16) | (static_cast<uint32_t>(raw[7]) << 24);
  // The stated length is capped at the bytes present, so a header that claims too much cannot lead
  // the walk past the buffer.
  std::span<const uint8_t> table(raw.data() + 8, std::min<size_t>(len, raw.size() - 8));
  WalkSmbiosTable(table, [&](const SmbiosStructure& s) {
    auto str = [&](size_t off) -> std::string {
      // Older SMBIOS versions have shorter structures, so a field past the formatted part reads as
      // empty.
      return off < s.formatted.size() ? std::string(s.String(s.formatted[off])) : std::string();
    };
    switch (s.type) {
      case 0:
        // The first structure with a vendor wins and later ones are ignored, which keeps the three
        // texts from one structure together.
        if (f.bios_vendor.empty()) {
          f.bios_vendor = str(4);
          f.bios_version = str(5);
          f.bios_date = str(8);
        }
        break;
      case 1:
        if (f.system_manufacturer.empty() && f.system_product.empty()) {
          f.system_manufacturer = str(4);
          f.system_product = str(5);
          f.system_version = str(6);
          f.system_serial = str(7);
        }
        break;
      case 2:
        // Machines can list several boards. The first with a manufacturer or product is kept, and
        // one with neither is replaced by the next.
        if (f.board_manufacturer.empty() && f.board_product.empty()) {
          f.board_manufacturer = str(4);
          f.board_product = str(5);
          f.board_version = str(6);
          f.board_serial = str(7);
        }
        break;
      case 3:
        // Zero means no chassis type so far, so an enclosure that reports 0 does not block a later
        // one.
        if (!f.chassis_type && s.formatted.size() > 5) f.chassis_type = s.formatted[5];
        break;
    }
    return true;
  });
  return f;
}

}  // namespace plat

// Second process for the placeholder tests: makes placeholders in a folder
// of a registered root (machine root from QUENBOX_MACHINE) and is killed
// while it does, by itself or by the test.
//   placeholder_maker step <folder> <count> <k>   one batch of <count>; SIGKILL
//                                                  itself at the layer's k-th
//                                                  create step (none: exit 0)
//   placeholder_maker loop <folder> <seed>        batches of seeded sizes until
//                                                  killed
//   placeholder_maker land <folder> <name> <ms>   one placeholder, its root
//                                                  connected, hydrated whole by
//                                                  the provider's transfers; each
//                                                  transfer stalls <ms> between
//                                                  its data and the time put back
//                                                  (for the test's kill)
//   placeholder_maker update <folder> <name> <road> <k>
//                                                 one placeholder hydrated whole
//                                                 by the provider, then given
//                                                 another version (larger, later,
//                                                 another identity: NewVersionOf)
//                                                 with its dehydration, by the
//                                                 road "update" (an update that
//                                                 dehydrates) or "restart" (a
//                                                 restart of its hydration);
//                                                 SIGKILL itself at the update's
//                                                 k-th step (none: prints the
//                                                 steps it took and exits 0)
//   placeholder_maker version <path>              prints the identity (hex), in-
//                                                 sync state, modified size,
//                                                 bytes on disk, size, last-write
//                                                 time, attributes and whether
//                                                 the owner may read it, as a new
//                                                 process finds the file
//   placeholder_maker look <path>                 prints what the layer holds
//                                                  of the file in a new process:
//                                                  in-sync state, modified size,
//                                                  bytes on disk, last-write time
//                                                  and whether it reads the bytes
//                                                  the provider gave
// What each name holds is a function of the name (PlaceholderShape), so the
// test knows what a whole one looks like.
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "placeholder_shape.h"
#include "plat/cf_testing.h"
#include "plat/cloudfiles.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/utf.h"

namespace {

using plat::cf::PlaceholderCreateInfo;

// One batch of the named entries.
int MakeBatch(const std::u16string& folder, const std::vector<std::string>& names) {
  std::vector<std::u16string> wide;
  std::vector<plat::testing::PlaceholderShape> shapes;
  for (const auto& n : names) {
    wide.push_back(plat::Utf8To16(n));
    shapes.push_back(plat::testing::ShapeOf(n));
  }
  std::vector<PlaceholderCreateInfo> entries(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    PlaceholderCreateInfo& e = entries[i];
    const plat::testing::PlaceholderShape& s = shapes[i];
    e.relative_file_name = wide[i].c_str();
    e.fs_metadata.basic_info.file_attributes = s.attributes;
    e.fs_metadata.basic_info.creation_time = s.creation;
    e.fs_metadata.basic_info.last_access_time = s.last_write;
    e.fs_metadata.basic_info.last_write_time = s.last_write;
    e.fs_metadata.file_size = s.size;
    e.file_identity = s.identity.data();
    e.file_identity_length = static_cast<uint32_t>(s.identity.size());
    e.flags = plat::cf::kCreateFlagMarkInSync;
  }
  uint32_t done = 0;
  plat::cf::HResult hr =
      plat::cf::CreatePlaceholders(folder, entries.data(), static_cast<uint32_t>(entries.size()), 0, &done);
  if (plat::cf::Failed(hr)) std::fprintf(stderr, "placeholder_maker: create failed %08x\n", static_cast<unsigned>(hr));
  return plat::cf::Failed(hr) ? 1 : 0;
}

// What the provider gives at each offset (the placeholder test reads it back).
char ProviderByte(int64_t offset) { return static_cast<char>('a' + offset % 23); }

void OnFetch(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* p) {
  const plat::cf::ConnectionKey ck = info->connection_key;
  const plat::cf::TransferKey tk = info->transfer_key;
  const int64_t offset = p->fetch_data.required_file_offset, length = p->fetch_data.required_length;
  // Answered from a thread of its own, as a provider does.
  std::thread([ck, tk, offset, length] {
    std::string data(static_cast<size_t>(length), 0);
    for (int64_t k = 0; k < length; ++k) data[static_cast<size_t>(k)] = ProviderByte(offset + k);
    plat::cf::OperationInfo oi;
    oi.type = plat::cf::operation_type::kTransferData;
    oi.connection_key = ck;
    oi.transfer_key = tk;
    plat::cf::OperationParameters op;
    op.param_size = 40;
    op.transfer_data.completion_status = 0;
    op.transfer_data.buffer = data.data();
    op.transfer_data.offset = offset;
    op.transfer_data.length = length;
    plat::cf::Execute(oi, op);
  }).detach();
}

std::u16string RootOfFolder(const std::u16string& folder) {
  // The test's root is the folder's parent.
  return folder.substr(0, folder.rfind(u'\\'));
}

int Land(const std::u16string& folder, const std::string& name, long stallMs) {
  if (MakeBatch(folder, {name}) != 0) return 1;
  static const plat::cf::CallbackRegistration table[] = {{plat::cf::callback_type::kFetchData, &OnFetch},
                                                         {plat::cf::callback_type::kNone, nullptr}};
  plat::cf::ConnectionKey key = 0;
  if (plat::cf::Failed(plat::cf::ConnectSyncRoot(RootOfFolder(folder), table, nullptr, 0, &key))) return 1;
  if (stallMs > 0) {
    plat::FileFault stall;
    stall.path_contains = plat::Utf8To16(name);
    stall.operations = plat::fop::kLayerWrite;
    stall.error = 0;
    stall.delay_ms = static_cast<uint32_t>(stallMs);
    plat::AddFileFault(stall);
  }
  std::printf("made\n");
  std::fflush(stdout);
  const std::u16string path = folder + u"\\" + plat::Utf8To16(name);
  plat::File f = plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  const plat::cf::HResult hr = f ? plat::cf::HydratePlaceholder(f, 0, -1, 0) : plat::cf::kHrNotACloudFile;
  std::printf("%s\n", plat::cf::Failed(hr) ? "failed" : "hydrated");
  return plat::cf::Failed(hr) ? 1 : 0;
}

// The update road: the file made and hydrated, then given its new version.
int Update(const std::u16string& folder, const std::string& name, const std::string& road, long kill_at) {
  if (MakeBatch(folder, {name}) != 0) return 1;
  static const plat::cf::CallbackRegistration table[] = {{plat::cf::callback_type::kFetchData, &OnFetch},
                                                         {plat::cf::callback_type::kNone, nullptr}};
  plat::cf::ConnectionKey key = 0;
  if (plat::cf::Failed(plat::cf::ConnectSyncRoot(RootOfFolder(folder), table, nullptr, 0, &key))) return 1;
  const std::u16string path = folder + u"\\" + plat::Utf8To16(name);
  plat::File f = plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  if (!f || plat::cf::Failed(plat::cf::HydratePlaceholder(f, 0, -1, 0))) return 1;
  const plat::testing::PlaceholderShape next = plat::testing::NewVersionOf(name);
  plat::cf::FsMetadata md;
  md.basic_info.creation_time = next.creation;
  md.basic_info.last_access_time = next.last_write;
  md.basic_info.last_write_time = next.last_write;
  md.basic_info.change_time = next.last_write;
  md.basic_info.file_attributes = next.attributes;
  md.file_size = next.size;
  long steps = 0;
  plat::cf::SetCreateStepHookForTesting([&](const char*) {
    if (steps++ == kill_at) ::raise(SIGKILL);
  });
  plat::cf::HResult hr;
  if (road == "restart") {
    plat::cf::TransferKey transfer = 0;
    hr = plat::cf::GetTransferKey(f, &transfer);
    if (!plat::cf::Failed(hr)) {
      plat::cf::OperationInfo op;
      op.type = plat::cf::operation_type::kRestartHydration;
      op.connection_key = key;
      op.transfer_key = transfer;
      plat::cf::OperationParameters params;
      params.param_size = 3776;
      params.restart_hydration.flags = plat::cf::kRestartHydrationFlagMarkInSync;
      params.restart_hydration.fs_metadata = &md;
      params.restart_hydration.file_identity = next.identity.data();
      params.restart_hydration.file_identity_length = static_cast<uint32_t>(next.identity.size());
      hr = plat::cf::Execute(op, params);
      plat::cf::ReleaseTransferKey(f, &transfer);
    }
  } else {
    hr = plat::cf::UpdatePlaceholder(f, &md, next.identity.data(), static_cast<uint32_t>(next.identity.size()),
                                     nullptr, 0,
                                     plat::cf::update_flag::kPassthroughFsMetadata |
                                         plat::cf::update_flag::kDehydrate | plat::cf::update_flag::kMarkInSync,
                                     nullptr);
  }
  plat::cf::SetCreateStepHookForTesting({});
  if (plat::cf::Failed(hr)) {
    std::fprintf(stderr, "placeholder_maker: %s failed %08x\n", road.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("%ld\n", steps);
  return 0;
}

// The placeholder's standard info (with its identity after it in `buf`) and
// the file's attributes, read without opening the file's data.
bool ReadStandard(const std::u16string& path, std::vector<uint8_t>& buf, plat::cf::PlaceholderStandardInfo& info,
                  plat::FileAttributeData& d) {
  plat::File f = plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  uint32_t got = 0;
  if (!f || plat::cf::Failed(plat::cf::GetPlaceholderInfo(f, plat::cf::kPlaceholderInfoStandard, buf.data(),
                                                         static_cast<uint32_t>(buf.size()), &got)))
    return false;
  std::memcpy(&info, buf.data(), sizeof info);
  f.Close();
  return plat::GetFileAttributesEx(path, &d);
}

int Version(const std::u16string& path) {
  std::vector<uint8_t> buf(64 + 8192);
  plat::cf::PlaceholderStandardInfo info;
  plat::FileAttributeData d;
  if (!ReadStandard(path, buf, info, d)) return 1;
  std::string hex;
  const uint8_t* id = buf.data() + offsetof(plat::cf::PlaceholderStandardInfo, file_identity);
  for (uint32_t k = 0; k < info.file_identity_length; ++k) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", id[k]);
    hex += two;
  }
  std::printf("%s %u %lld %lld %lld %llu %u\n", hex.c_str(), static_cast<unsigned>(info.in_sync_state),
              static_cast<long long>(info.modified_data_size), static_cast<long long>(info.on_disk_data_size),
              static_cast<long long>(d.size()), static_cast<unsigned long long>(d.last_write_time.value()),
              static_cast<unsigned>(d.attributes));
  return 0;
}

int Look(const std::u16string& path) {
  std::vector<uint8_t> buf(64 + 4096);
  plat::cf::PlaceholderStandardInfo info;
  plat::FileAttributeData d;
  if (!ReadStandard(path, buf, info, d)) return 1;
  // Read as a program reads it: through the layer, which brings what is missing.
  plat::File r = plat::File::Open(path, plat::faccess::kGenericRead, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  std::string bytes(static_cast<size_t>(d.size()), 0);
  uint32_t n = 0;
  const bool read = r && r.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), &n) && n == bytes.size();
  bool provider = read;
  for (size_t k = 0; provider && k < bytes.size(); ++k) provider = bytes[k] == ProviderByte(static_cast<int64_t>(k));
  std::printf("%u %lld %lld %llu %d\n", static_cast<unsigned>(info.in_sync_state),
              static_cast<long long>(info.modified_data_size), static_cast<long long>(info.on_disk_data_size),
              static_cast<unsigned long long>(d.last_write_time.value()), provider ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "land") == 0)
    return Land(plat::Utf8To16(argv[2]), argv[3], std::atol(argv[4]));
  if (argc == 3 && std::strcmp(argv[1], "look") == 0) return Look(plat::Utf8To16(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "version") == 0) return Version(plat::Utf8To16(argv[2]));
  if (argc == 6 && std::strcmp(argv[1], "update") == 0)
    return Update(plat::Utf8To16(argv[2]), argv[3], argv[4], std::atol(argv[5]));
  if (argc == 5 && std::strcmp(argv[1], "step") == 0) {
    const std::u16string folder = plat::Utf8To16(argv[2]);
    const int count = std::atoi(argv[3]);
    const long kill_at = std::atol(argv[4]);
    long steps = 0;
    plat::cf::SetCreateStepHookForTesting([&](const char*) {
      if (steps++ == kill_at) ::raise(SIGKILL);
    });
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(plat::testing::ShapeName(0, i));
    const int rc = MakeBatch(folder, names);
    std::printf("%ld\n", steps);  // the steps a whole batch takes
    return rc;
  }
  if (argc == 4 && std::strcmp(argv[1], "loop") == 0) {
    const std::u16string folder = plat::Utf8To16(argv[2]);
    std::mt19937 rng(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    for (int batch = 0;; ++batch) {
      const int n = std::uniform_int_distribution<int>(1, 80)(rng);
      std::vector<std::string> names;
      for (int i = 0; i < n; ++i) names.push_back(plat::testing::ShapeName(batch, i));
      if (MakeBatch(folder, names) != 0) return 1;
      // The test's kill may come before the first batch is made: it knows
      // from this line that one has been.
      if (batch == 0) {
        std::printf("made\n");
        std::fflush(stdout);
      }
    }
  }
  std::fprintf(stderr, "usage: placeholder_maker step <folder> <count> <k> | loop <folder> <seed>\n");
  return 2;
}

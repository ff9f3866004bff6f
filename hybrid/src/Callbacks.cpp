/*
 * Passes the placeholder layer's notices on to the sync engine and sends the answers back. The
 * engine installs its callables as one unchanging set behind a shared pointer. The layer finds the
 * handlers through the table; a handler checks its notice, takes the set in force and calls the
 * matching slot if it is filled. A rename is answered right here through Execute, while fetched
 * data returns later through TransDataToPlaceholder, with the keys of its request.
 */
#include "Callbacks.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "LogManager.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace cf = plat::cf;

namespace hybrid {

namespace {

struct Slots {
  FetchDataCallback fetch;
  RestrictedAttributeCallback restricted;
  RenameCheckCallback rename;
  DeleteReportCallback deleted;
  CancelFetchCallback cancel;
  RootConnectCallback connected;
  DehydratedCallback dehydrated;
  FileOpenCallback opened;
};

// The slots are replaced whole; a handler takes the set in force when it
// starts, so a replacement never frees a callable that is running.
std::mutex g_replace;
// Never null: it starts as an empty set and Replace stores only newly made ones, so readers need
// no check.
std::shared_ptr<const Slots> g_slots = std::make_shared<const Slots>();

std::shared_ptr<const Slots> Current() { return std::atomic_load(&g_slots); }

// Copies the set in force, changes the copy and publishes it. The lock spans copy and exchange;
// without it, two replacements at once could start from the same set and one change would be lost.
template <class Change>
void Replace(Change change) {
  // Declared outside the locked block so that it outlives the lock: a callable's destructor may
  // run engine code, which could call Replace again and deadlock.
  std::shared_ptr<const Slots> old;
  {
    std::lock_guard<std::mutex> lock(g_replace);
    auto next = std::make_shared<Slots>(*Current());
    change(*next);
    old = std::atomic_exchange(&g_slots, std::shared_ptr<const Slots>(std::move(next)));
  }
  // The old callables go here, outside the lock.
}

// The item path as the engine names items: the volume, then the rest.
bool ItemPath(const cf::CallbackInfo* info, std::u16string* out) {
  // The layer gives the two parts separately: "C:" and "\Sync\a.txt" make "C:\Sync\a.txt". If
  // either is missing, out stays unchanged.
  if (!info || !info->volume_dos_name || !info->normalized_path) return false;
  *out = std::u16string(info->volume_dos_name) + info->normalized_path;
  return true;
}

std::u16string ImageOf(const cf::CallbackInfo* info) {
  return info && info->process_info ? ImageNameOf(info->process_info->image_path) : std::u16string();
}

const cf::CallbackRegistration kTable[] = {
    {cf::callback_type::kFetchData, &OnFetchData},
    {cf::callback_type::kCancelFetchData, &OnCancelFetchData},
    {cf::callback_type::kNotifyDehydrateCompletion, &OnDehydrateCompletion},
    {cf::callback_type::kNotifyFileOpenCompletion, &OnFileOpenCompletion},
    {cf::callback_type::kNotifyDeleteCompletion, &OnDeleteCompletion},
    {cf::callback_type::kNotifyRename, &OnRename},
    {cf::callback_type::kNone, nullptr},
};

}  // namespace

void SetCtrlCallback(FetchDataCallback fetch, RestrictedAttributeCallback restricted, RenameCheckCallback rename,
                     DeleteReportCallback deleted, CancelFetchCallback cancel, RootConnectCallback connected,
                     DehydratedCallback dehydrated) {
  // All seven enter in one exchange, so no handler sees a half-installed set. An empty callable
  // switches its notice off; the file-open slot keeps its value.
  Replace([&](Slots& s) {
    s.fetch = std::move(fetch);
    s.restricted = std::move(restricted);
    s.rename = std::move(rename);
    s.deleted = std::move(deleted);
    s.cancel = std::move(cancel);
    s.connected = std::move(connected);
    s.dehydrated = std::move(dehydrated);
  });
}

void SetFileOpenCallback(FileOpenCallback opened) {
  Replace([&](Slots& s) { s.opened = std::move(opened); });
}

void ClearEngineCallbacks() {
  // Empties the file-open slot too. A handler that took its set earlier may still be inside an old
  // callable when this returns.
  Replace([](Slots& s) { s = Slots(); });
}

void NotifyRootConnected(const std::u16string& rootPath) {
  auto s = Current();
  if (s->connected) s->connected(rootPath);
}

const cf::CallbackRegistration* CallbackTable() { return kTable; }

// Sends one piece of a fetched file, or the failure of the fetch. With kStatusUnsuccessful the
// transfer is still executed, so the layer learns of it, but the result is false even if the layer
// accepts.
bool TransDataToPlaceholder(cf::ConnectionKey connectionKey, cf::TransferKey transferKey, int32_t status,
                            const void* buffer, int64_t length, int64_t offset) {
  cf::OperationInfo info;
  info.struct_size = 48;
  info.type = cf::operation_type::kTransferData;
  info.connection_key = connectionKey;
  info.transfer_key = transferKey;
  cf::OperationParameters params;
  params.param_size = 40;
  params.transfer_data.flags = 0;
  params.transfer_data.completion_status = status;
  params.transfer_data.buffer = buffer;
  params.transfer_data.offset = offset;
  params.transfer_data.length = length;
  cf::HResult hr = cf::Execute(info, params);
  // Any refusal of the layer is a failure: the downloader then ends the
  // fetch at once instead of sending more for a request that is gone.
  return !cf::Failed(hr) && status != cf::kStatusUnsuccessful;
}

void OnFetchData(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  if (!info) return;
  auto s = Current();
  if (s->fetch) s->fetch(info, params);
}

void OnCancelFetchData(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  std::u16string path;
  if (!ItemPath(info, &path)) return;
  auto s = Current();
  if (s->cancel) s->cancel(path);
}

void OnDehydrateCompletion(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  std::u16string path;
  if (!ItemPath(info, &path)) return;
  auto s = Current();
  if (s->dehydrated) s->dehydrated(path);
}

void OnFileOpenCompletion(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  std::u16string path;
  if (!info || !info->process_info || !ItemPath(info, &path)) return;
  if (ImageOf(info) == u"explorer.exe") return;
  auto s = Current();
  if (s->opened) s->opened(path);
}

void OnDeleteCompletion(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  std::u16string path;
  if (!ItemPath(info, &path)) return;
  plat::SystemTime t{};
  plat::GetLocalTimeNow(&t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d]", t.hour, t.minute, t.second, t.milliseconds);
  std::u16string line(stamp, stamp + std::char_traits<char>::length(stamp));
  line += u"Client Delete: " + path + u" Process: " + ImageOf(info) + u"\r\n";
  WriteLog(1, 2, line);
  auto s = Current();
  // The engine gets the finished log line, not the bare path; the log is written even without a
  // callback.
  if (s->deleted) s->deleted(line);
}

void OnRename(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  if (!info) return;
  // Every rename notice is answered, else the user's rename hangs until the
  // layer gives up: without a verdict (no engine callback, no paths) it goes
  // on.
  bool allowed = true;
  std::u16string source;
  if (ItemPath(info, &source) && params && params->rename.target_path) {
    auto s = Current();
    if (s->rename) {
      std::u16string target = std::u16string(info->volume_dos_name) + params->rename.target_path;
      int unused = 0;
      // True means that the engine objects, which RenameAllowed may still overrule. The int only
      // fills the signature and is not read.
      bool refused = s->rename(source, target, &unused);
      allowed = RenameAllowed(refused, target, ImageOf(info));
    }
  }
  cf::OperationInfo op;
  op.struct_size = 48;
  op.type = cf::operation_type::kAckRename;
  op.connection_key = info->connection_key;
  op.transfer_key = info->transfer_key;
  cf::OperationParameters p;
  p.param_size = 16;
  p.ack_rename.flags = 0;
  p.ack_rename.completion_status = allowed ? 0 : cf::kStatusCloudFileRequestAborted;
  cf::Execute(op, p);
}

std::u16string ImageNameOf(const char16_t* imagePath) {
  if (!imagePath) return {};
  std::u16string_view p(imagePath);
  size_t cut = p.find_last_of(u"\\/");
  return plat::ToLower(cut == std::u16string_view::npos ? p : p.substr(cut + 1));
}

// Expects the volume in front and tests what follows it: "C:\$Recycle.Bin\S-1" loses "C:\", is cut
// to the 12 units "$Recycle.Bin" and matches in lower case.
bool IsRecycleBinTarget(std::u16string_view target) {
  std::u16string_view t = target;
  if (!t.empty() && t.front() == u'\\') t.remove_prefix(1);
  size_t slash = t.find(u'\\');
  std::u16string_view rest = slash == std::u16string_view::npos ? t : t.substr(slash + 1);
  if (rest.size() > 12) rest = rest.substr(0, 12);
  return plat::ToLower(rest) == u"$recycle.bin";
}

bool IsTemporaryFileName(std::u16string_view target) {
  size_t cut = target.find_last_of(u"\\/");
  std::u16string_view name = cut == std::u16string_view::npos ? target : target.substr(cut + 1);
  if (!name.empty() && (name.front() == u'~' || name.front() == u'$')) return true;
  size_t dot = name.rfind(u'.');
  // A name without a dot counts as its own extension, so a file called just "tmp" is temporary,
  // like "5F20.TMP".
  std::u16string_view ext = dot == std::u16string_view::npos ? name : name.substr(dot + 1);
  return plat::ToLower(ext) == u"tmp";
}

// Moving a file to the recycle bin is a rename too, and a refusal does not hold there. Excel saves
// through temporary files, so its renames to such names also pass; imageName must already be in
// lower case.
bool RenameAllowed(bool refused, std::u16string_view target, std::u16string_view imageName) {
  if (!refused) return true;
  if (IsRecycleBinTarget(target)) return true;
  return IsTemporaryFileName(target) && imageName == u"excel.exe";
}

}  // namespace hybrid

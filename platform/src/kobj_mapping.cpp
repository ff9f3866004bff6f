// File mappings: named shared memory, mappings of host files, and views.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "kobj_internal.h"
#include "plat/utf.h"

namespace plat {

using namespace kobj_detail;

namespace {

// Creates mapping objects, through CreateOrOpen or around a duplicate of a host file's descriptor,
// and maps ranges of them into the process as views. MapView checks the wanted access against both
// the handle and the mapping's protection, then records the view under its start address;
// UnmapView takes the length from that record. The view holds its own reference to the object, so
// it stays usable after the mapping's handle is closed.
bool ValidProtect(uint32_t protect) {
  return protect == kPageReadOnly || protect == kPageReadWrite;
}

struct View {
  std::shared_ptr<SharedObject> mapping;  // keeps the object alive while mapped
  size_t length = 0;
};

struct Views {
  std::mutex mu;
  std::map<uintptr_t, View> by_start;
};
Views& AllViews() {
  static Views* v = new Views;
  return *v;
}

}  // namespace

KHandle CreateSharedMemory(std::u16string_view name, uint64_t size, uint32_t protect) {
  if (!ValidProtect(protect)) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  CreateParams p{Kind::kMapping, true};
  // Size 0 is passed on: CreateOrOpen then only opens an existing named mapping, and fails for an
  // unnamed one.
  p.size = size;
  p.protect = protect;
  return CreateOrOpen(name, p, kMapAllAccess);
}
KHandle CreateSharedMemory(std::string_view utf8_name, uint64_t size, uint32_t protect) {
  return CreateSharedMemory(std::u16string_view(Utf8To16(utf8_name)), size, protect);
}

KHandle OpenSharedMemory(std::u16string_view name, uint32_t access) {
  if (name.empty()) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  return CreateOrOpen(name, CreateParams{Kind::kMapping, false}, access);
}
KHandle OpenSharedMemory(std::string_view utf8_name, uint32_t access) {
  return OpenSharedMemory(std::u16string_view(Utf8To16(utf8_name)), access);
}

KHandle CreateFileMappingOf(int host_fd, uint64_t size, uint32_t protect) {
  if (!ValidProtect(protect)) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  struct stat st {};
  if (host_fd < 0 || ::fstat(host_fd, &st) != 0) {
    SetLastError(err::kInvalidHandle);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  int flags = ::fcntl(host_fd, F_GETFL);
  bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  if (protect == kPageReadWrite && !writable) {
    SetLastError(err::kAccessDenied);
    return {};
  }
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // Size 0 takes the file's present length; an empty file has nothing to map and is refused.
  if (size == 0) {
    if (file_size == 0) {
      SetLastError(err::kFileInvalid);
      return {};
    }
    size = file_size;
  } else if (size > file_size) {
    // A mapping larger than its file grows the file; a read-only one cannot.
    if (protect != kPageReadWrite) {
      SetLastError(err::kAccessDenied);
      return {};
    }
    if (::ftruncate(host_fd, static_cast<off_t>(size)) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return {};
    }
  }
  auto o = std::make_shared<SharedObject>();
  o->kind = Kind::kMapping;
  // With a descriptor of its own the object does not depend on the caller keeping host_fd open;
  // ~SharedObject closes it. rec stays null and named false, so no record or lock bytes are used
  // in the host file.
  o->fd = ::fcntl(host_fd, F_DUPFD_CLOEXEC, 0);
  if (o->fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return {};
  }
  o->data_offset = 0;
  o->size = size;
  o->protect = protect;
  KHandle h = RegisterKObject(o, kMapAllAccess);
  if (h) SetLastError(err::kSuccess);
  return h;
}

uint64_t MappingSize(KHandle mapping) {
  HandleRef ref;
  if (!LookupHandle(mapping, &ref)) return 0;
  auto* o = AsShared(ref.obj.get());
  if (!o || o->kind != Kind::kMapping) {
    SetLastError(err::kInvalidHandle);
    return 0;
  }
  return o->size;
}

void* MapView(KHandle mapping, uint32_t access, uint64_t offset, size_t bytes) {
  HandleRef ref;
  if (!LookupHandle(mapping, &ref)) return nullptr;
  // An owning pointer is needed here, not the plain one from AsShared, because the view keeps it.
  auto o = std::dynamic_pointer_cast<SharedObject>(ref.obj);
  if (!o || o->kind != Kind::kMapping) {
    SetLastError(err::kInvalidHandle);
    return nullptr;
  }
  bool all = (access & kMapAllAccess) == kMapAllAccess;
  // Copy gives way to write: asking for both yields a shared, writable view, not a private one.
  bool copy = !all && (access & kMapCopy) && !(access & kMapWrite);
  bool write = all || (access & kMapWrite);
  bool read = all || write || copy || (access & kMapRead);
  if (!read) {
    SetLastError(err::kInvalidParameter);
    return nullptr;
  }
  bool handle_writes = (ref.access & kMapWrite) != 0;
  // Only write needs a writing handle and a read-write mapping. A copy view passes with any of the
  // three rights, since its changes stay in private pages.
  if ((write && (!handle_writes || o->protect != kPageReadWrite)) ||
      (!(ref.access & (kMapRead | kMapWrite | kMapCopy)))) {
    SetLastError(err::kAccessDenied);
    return nullptr;
  }
  if (offset % kAllocationGranularity != 0) {
    SetLastError(err::kMappedAlignment);
    return nullptr;
  }
  // The offset is tested first, so the subtraction cannot wrap. With size 100000 and offset 65536,
  // 34464 bytes are left: asking for 34465 fails, and 0 maps all 34464.
  if (offset >= o->size || (bytes != 0 && bytes > o->size - offset)) {
    SetLastError(err::kAccessDenied);
    return nullptr;
  }
  size_t length = bytes != 0 ? bytes : static_cast<size_t>(o->size - offset);
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
  // For a named mapping offset 0 is file position 4096, past the record's page; for the others
  // data_offset is 0.
  void* p = ::mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, o->fd,
                   static_cast<off_t>(o->data_offset + offset));
  if (p == MAP_FAILED) {
    SetLastError(errno == ENOMEM ? err::kNotEnoughMemory : ErrorFromErrno(errno));
    return nullptr;
  }
  Views& v = AllViews();
  std::lock_guard<std::mutex> lock(v.mu);
  v.by_start[reinterpret_cast<uintptr_t>(p)] = View{std::move(o), length};
  SetLastError(err::kSuccess);
  return p;
}

bool UnmapView(const void* view) {
  View gone;
  {
    Views& v = AllViews();
    std::lock_guard<std::mutex> lock(v.mu);
    // Only the exact start address matches; a pointer into the middle of a view is refused.
    auto it = v.by_start.find(reinterpret_cast<uintptr_t>(view));
    if (it == v.by_start.end()) {
      SetLastError(err::kInvalidParameter);
      return false;
    }
    gone = std::move(it->second);
    // The entry must go before munmap: after it, another thread's MapView may be given the same
    // address, and erasing then would remove the new view's entry.
    v.by_start.erase(it);
  }
  ::munmap(const_cast<void*>(view), gone.length);
  gone.mapping.reset();  // may close the object: outside the lock
  return true;
}

}  // namespace plat

// The life of a handle after its create: reads, writes, its item's
// information, and its end (Cleanup performs deletions, CloseFile lets go).
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "adapter/callback_support.h"
#include "adapter/callbacks.h"

namespace orbelune {

namespace {

uint32_t Low32(uint64_t v) {
  return static_cast<uint32_t>(v);
}
uint32_t High32(uint64_t v) {
  return static_cast<uint32_t>(v >> 32);
}

}  // namespace

void ORBELUNE_API Cleanup(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo) {
  adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr || DokanFileInfo == nullptr || !DokanFileInfo->DeleteOnClose) {
      return STATUS_SUCCESS;
    }
    // The root stays whole; an unlinked item is already out of the namespace.
    if (item == &tree.RootItem || item->Unlinked) return STATUS_SUCCESS;
    // Context keeps the record until CloseFile: paging I/O may still come for
    // this handle and must not reach another item that takes the name.
    tree.UnlinkItem(item);
    return STATUS_SUCCESS;
  });
}

void ORBELUNE_API CloseFile(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo) {
  adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* held = adapter::ContextItem(DokanFileInfo);
    tfileitem* item = held != nullptr ? held : adapter::LookupExisting(tree, FileName);
    if (item == nullptr) return STATUS_SUCCESS;
    if (!item->Unlinked) tree.MigrateOnClose(item);
    if (held != nullptr) {
      DokanFileInfo->Context = 0;
      tree.ReleaseHandle(held);
    }
    return STATUS_SUCCESS;
  });
}

namespace {

// ReadFile's checks and bookkeeping around move(tree, item, offset, n),
// which hands over the n bytes; `target` says the caller gave somewhere to
// put them.
template <typename Move>
NTSTATUS ReadRange(const WCHAR* FileName, bool target, uint32_t length, uint32_t* ReadLength,
                   int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo, Move&& move) {
  return adapter::ServeShared(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Offset < 0 || ReadLength == nullptr) return STATUS_INVALID_PARAMETER;
    uint64_t n = 0;
    if (Offset < item->Size) {
      n = std::min<uint64_t>(length, static_cast<uint64_t>(item->Size - Offset));
    }
    // Before the bytes go out: a reply sent from inside move() wakes the
    // reader before this returns, and its next request (a stat) may run at
    // once on another serving thread. A failed read counts as an access too,
    // as on other Linux file systems.
    tree.NoteRead(item);
    if (n > 0) {
      if (!target) return STATUS_INVALID_PARAMETER;
      // Until the bytes have gone out: a write inside the file waits, so
      // the read sees it whole or not at all.
      std::shared_lock<std::shared_mutex> content(tree.ContentLock(item));
      if (NTSTATUS s = move(tree, item, static_cast<uint64_t>(Offset), n); s != STATUS_SUCCESS) {
        *ReadLength = 0;
        return s;
      }
    }
    *ReadLength = static_cast<uint32_t>(n);
    return n == 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
  });
}

// WriteFile's checks, growth and bookkeeping around move(tree, item,
// offset, n), which stores the n bytes. Called first under the volume lock
// shared (`whole` false): a write that stays inside the file changes only
// its bytes and times, so it runs beside reads and beside writes to other
// files, holding the file's content lock. A write that grows the file
// places storage, a change of the tree: it sets *again and is served anew
// under the volume lock exclusive (`whole` true), every check made again.
template <typename Move>
NTSTATUS WriteHeld(FileTree& tree, bool whole, bool* again, const WCHAR* FileName, bool source,
                   uint32_t length, uint32_t* WrittenLength, int64_t Offset,
                   DOKAN_FILE_INFO* DokanFileInfo, Move&& move) {
  tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
  if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // A directory holds no bytes.
  if (item->Kind == fkDirectory) return STATUS_INVALID_DEVICE_REQUEST;
  if (WrittenLength == nullptr) return STATUS_INVALID_PARAMETER;
  if ((DokanFileInfo != nullptr && DokanFileInfo->WriteToEndOfFile) || Offset == -1) {
    Offset = item->Size;
  }
  if (Offset < 0) return STATUS_INVALID_PARAMETER;
  uint64_t n = length;
  uint64_t start = static_cast<uint64_t>(Offset);
  uint64_t end = start + n;  // no wrap: both terms are below 2^63
  if (end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return STATUS_INVALID_PARAMETER;
  }
  if (n > 0 && !source) return STATUS_INVALID_PARAMETER;
  const uint64_t oldSize = static_cast<uint64_t>(item->Size);
  bool paging = DokanFileInfo != nullptr && DokanFileInfo->PagingIo;
  if (paging) {
    // Paging I/O never extends a file.
    if (end > oldSize) n = start < oldSize ? oldSize - start : 0;
  } else if (end > oldSize) {
    if (!whole) {
      *again = true;
      return STATUS_SUCCESS;
    }
    NTSTATUS status = tree.ResizeContent(item, end, ChunkSize);
    if (status != STATUS_SUCCESS) return status;
    // Bytes between the old end and the write read as zeros.
    FileTree::SetSize(item, end);
  }
  std::unique_lock<std::shared_mutex> content(tree.ContentLock(item), std::defer_lock);
  if (!whole) content.lock();
  if (NTSTATUS s = move(tree, item, start, n); s != STATUS_SUCCESS) {
    // What the file now holds past the old end is not what was asked.
    if (static_cast<uint64_t>(item->Size) > oldSize) FileTree::SetSize(item, oldSize);
    return s == STATUS_INSUFFICIENT_RESOURCES ? s : STATUS_IO_DEVICE_ERROR;
  }
  *WrittenLength = static_cast<uint32_t>(n);
  tree.Touch(item, tree.WriteStamps());
  return STATUS_SUCCESS;
}

template <typename Move>
NTSTATUS WriteRange(const WCHAR* FileName, bool source, uint32_t length, uint32_t* WrittenLength,
                    int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo, Move&& move) {
  bool again = false;
  const NTSTATUS status = adapter::ServeShared(DokanFileInfo, [&](Volume&, FileTree& tree) {
    return WriteHeld(tree, false, &again, FileName, source, length, WrittenLength, Offset,
                     DokanFileInfo, move);
  });
  if (!again) return status;
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    return WriteHeld(tree, true, &again, FileName, source, length, WrittenLength, Offset,
                     DokanFileInfo, move);
  });
}

// The bridge's sink and source behind the tree's interfaces.
class SinkOf final : public ContentSink {
 public:
  explicit SinkOf(const ORBELUNE_BYTE_SINK& sink) : sink_(sink) {}
  bool Refer(const void* bytes, uint64_t n) override {
    return sink_.Refer(sink_.Context, bytes, n) == 0;
  }
  void* Room(uint64_t n) override { return sink_.Room(sink_.Context, n); }

 private:
  const ORBELUNE_BYTE_SINK& sink_;
};

class SourceOf final : public ContentSource {
 public:
  explicit SourceOf(const ORBELUNE_BYTE_SOURCE& source) : source_(source) {}
  bool Take(void* to, uint64_t n) override { return source_.Take(source_.Context, to, n) == 0; }

 private:
  const ORBELUNE_BYTE_SOURCE& source_;
};

}  // namespace

NTSTATUS ORBELUNE_API ReadFile(const WCHAR* FileName, void* Buffer, uint32_t BufferLength,
                               uint32_t* ReadLength, int64_t Offset,
                               DOKAN_FILE_INFO* DokanFileInfo) {
  return ReadRange(FileName, Buffer != nullptr, BufferLength, ReadLength, Offset, DokanFileInfo,
                   [&](FileTree& tree, tfileitem* item, uint64_t at, uint64_t n) {
                     return tree.ReadContent(item, at, Buffer, n) == STATUS_SUCCESS
                                ? STATUS_SUCCESS
                                : STATUS_IO_DEVICE_ERROR;
                   });
}

NTSTATUS ORBELUNE_API ReadFileTo(const WCHAR* FileName, const ORBELUNE_BYTE_SINK* Sink,
                                 uint32_t Length, uint32_t* ReadLength, int64_t Offset,
                                 DOKAN_FILE_INFO* DokanFileInfo) {
  return ReadRange(FileName, Sink != nullptr, Length, ReadLength, Offset, DokanFileInfo,
                   [&](FileTree& tree, tfileitem* item, uint64_t at, uint64_t n) {
                     SinkOf sink(*Sink);
                     NTSTATUS s = tree.ReadContentTo(item, at, n, sink);
                     if (s == STATUS_INVALID_PARAMETER) s = STATUS_IO_DEVICE_ERROR;
                     // The pieces hold only while the tree is ours: they go out now.
                     if (s == STATUS_SUCCESS && Sink->Send(Sink->Context) != 0) {
                       s = STATUS_INSUFFICIENT_RESOURCES;
                     }
                     return s;
                   });
}

NTSTATUS ORBELUNE_API WriteFile(const WCHAR* FileName, const void* Buffer,
                                uint32_t NumberOfBytesToWrite, uint32_t* NumberOfBytesWritten,
                                int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo) {
  return WriteRange(FileName, Buffer != nullptr, NumberOfBytesToWrite, NumberOfBytesWritten, Offset,
                    DokanFileInfo, [&](FileTree& tree, tfileitem* item, uint64_t at, uint64_t n) {
                      return tree.WriteContent(item, at, Buffer, n);
                    });
}

NTSTATUS ORBELUNE_API WriteFileFrom(const WCHAR* FileName, const ORBELUNE_BYTE_SOURCE* Source,
                                    uint32_t Length, uint32_t* WrittenLength, int64_t Offset,
                                    DOKAN_FILE_INFO* DokanFileInfo) {
  return WriteRange(FileName, Source != nullptr, Length, WrittenLength, Offset, DokanFileInfo,
                    [&](FileTree& tree, tfileitem* item, uint64_t at, uint64_t n) {
                      SourceOf source(*Source);
                      return tree.WriteContentFrom(item, at, source, n);
                    });
}

NTSTATUS ORBELUNE_API GetFileInformation(const WCHAR* FileName, BY_HANDLE_FILE_INFORMATION* Buffer,
                                         DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::ServeShared(DokanFileInfo, [&](Volume& volume, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    BY_HANDLE_FILE_INFORMATION info{};
    adapter::FillItemFields(info, *item);
    info.dwVolumeSerialNumber = Low32(volume.MountHandle.load());
    // An unlinked item is reachable only through handles that were open.
    info.nNumberOfLinks = item->Unlinked ? 0 : 1;
    // The record's address is its identity while it lives.
    uint64_t index = reinterpret_cast<uint64_t>(item);
    info.nFileIndexHigh = High32(index);
    info.nFileIndexLow = Low32(index);
    *Buffer = info;
    return STATUS_SUCCESS;
  });
}

}  // namespace orbelune

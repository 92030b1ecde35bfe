// What the callbacks share: finding the handle's item, guarding the library
// boundary against exceptions, and checks on new names.
//
// Context rule: a handle's Context is either 0 or an item on which the
// adapter holds one handle reference (taken by a successful create, given
// back by CloseFile). A lookup made because Context is empty is used for that
// one call and never stored, so Context never names an unowned record.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "adapter/callbacks.h"
#include "core/driver_abi.h"
#include "tree/file_tree.h"

namespace orbelune::adapter {

inline std::u16string_view NameView(const WCHAR* name) {
  return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

inline tfileitem* ContextItem(const DOKAN_FILE_INFO* info) {
  return info == nullptr ? nullptr : reinterpret_cast<tfileitem*>(info->Context);
}

// A fresh lookup of FileName; null unless it names an existing item.
tfileitem* LookupExisting(FileTree& tree, const WCHAR* FileName);

// STATUS_OBJECT_NAME_INVALID for an empty or over-long last component, or
// one that either system could not reach (ReachOfName).
NTSTATUS CheckNewName(std::u16string_view upperName);

// Whether a lookup that missed its last component (STATUS_OBJECT_NAME_NOT_FOUND)
// found a place for a new item: a directory, and a name it may hold.
NTSTATUS CheckNewPlace(const LookupResult& found);

// Makes an item of the kind at the place a lookup of the upper-cased
// fileName found (CheckNewPlace passed), stamped with one clock reading, and
// stamps its directory. The item's name keeps fileName's letter case.
NTSTATUS NewItem(FileTree& tree, const LookupResult& found, std::u16string_view fileName,
                 uint32_t kind, uint32_t attributes, tfileitem** created);

// True when some component of the path is longer than any name may be.
bool HasOverlongComponent(std::u16string_view path);

// True when item is ancestor itself or lies below it.
bool IsWithin(const tfileitem* item, const tfileitem* ancestor);

// The fields a listing entry and a handle's information share. The
// directory bit follows the Kind, whatever the stored attributes hold: a file
// given that bit by a create or an attribute change must not pass for a
// directory.
template <typename Record>
void FillItemFields(Record& record, const tfileitem& item) {
  record.dwFileAttributes = (item.Attributes & ~FILE_ATTRIBUTE_DIRECTORY) |
                            (item.Kind == fkDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  record.ftCreationTime = ToFileTime(item.CreationTime);
  record.ftLastAccessTime = ToFileTime(AccessTimeOf(item));
  record.ftLastWriteTime = ToFileTime(WriteTimeOf(item));
  const uint64_t size = static_cast<uint64_t>(item.Size);
  record.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  record.nFileSizeLow = static_cast<uint32_t>(size);
}

// What a POSIX system sees of an item beyond its Windows fields.
ORBELUNE_POSIX_ATTRIBUTES PosixAttributesOf(const tfileitem& item);

// Runs body for the volume the handle's mount serves, holding its lock as
// Hold says; nothing thrown leaves the callback.
template <typename Hold, typename Body>
NTSTATUS ServeHolding(const DOKAN_FILE_INFO* info, Body&& body) noexcept {
  Volume* volume = ServedVolume(info);
  if (volume == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  try {
    Hold hold(volume->Lock);
    return body(*volume, volume->Tree());
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  } catch (...) {
    return STATUS_INTERNAL_ERROR;  // something unexpected was thrown
  }
}

// A request that may change the tree, an item or the content: alone.
template <typename Body>
NTSTATUS Serve(const DOKAN_FILE_INFO* info, Body&& body) noexcept {
  return ServeHolding<std::unique_lock<std::shared_mutex>>(info, std::forward<Body>(body));
}

// A request that only reads: beside other readers. body may move access
// times (FileTree::NoteRead) and read through the store's cache, both safe
// among readers; it changes nothing else.
template <typename Body>
NTSTATUS ServeShared(const DOKAN_FILE_INFO* info, Body&& body) noexcept {
  return ServeHolding<std::shared_lock<std::shared_mutex>>(info, std::forward<Body>(body));
}

}  // namespace orbelune::adapter

// A tree on a simulated store with images kept in simulated files: helpers
// to fill files as the write path does, to describe a whole tree for
// comparison, and to save and load.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "../tree/tree_fixture.h"
#include "image/drive_image.h"
#include "platform/sim/sim_files.h"

namespace orbelune::test {

// Attribute bits the volume keeps but never sets itself.
inline constexpr uint32_t kHiddenAttribute = 0x2;
inline constexpr uint32_t kArchiveAttribute = 0x20;

// One item as a line: its path, kind, attributes, times, size, a digest of
// its bytes and what POSIX systems see of it. Two trees are alike when their
// lines are, in order.
inline std::vector<std::string> Describe(FileTree& tree) {
  std::vector<std::string> lines;
  struct Walker {
    FileTree& tree;
    std::vector<std::string>& lines;
    void Visit(const tfileitem& item, const std::string& path) {
      std::vector<uint8_t> bytes;
      if (item.Kind != fkDirectory) {
        bytes.resize(static_cast<size_t>(item.Size));
        EXPECT_EQ(tree.ReadContent(&item, 0, bytes.data(), bytes.size()), STATUS_SUCCESS);
      }
      uint64_t digest = 1469598103934665603ull;
      for (uint8_t b : bytes) digest = (digest ^ b) * 1099511628211ull;
      lines.push_back(path + " kind=" + (item.Kind == fkDirectory ? "dir" : "file") +
                      " attr=" + std::to_string(item.Attributes) +
                      " times=" + std::to_string(item.CreationTime) + "," +
                      std::to_string(item.LastAccessTime) + "," +
                      std::to_string(item.LastWriteTime) + " size=" + std::to_string(item.Size) +
                      " digest=" + std::to_string(digest) + " mode=" + std::to_string(item.Mode) +
                      " owner=" + std::to_string(item.Uid) + ":" + std::to_string(item.Gid) +
                      " device=" + std::to_string(item.Device) +
                      " changed=" + std::to_string(item.ChangeTime));
      for (const tfileitem* child : item.Children) {
        std::string name;
        for (char16_t unit : child->Name)
          name +=
              unit < 0x80 ? std::string(1, static_cast<char>(unit)) : "\\u" + std::to_string(unit);
        Visit(*child, path + "\\" + name);
      }
    }
  } walker{tree, lines};
  walker.Visit(tree.RootItem, "");
  return lines;
}

struct ImageRig : TreeRig {
  using TreeRig::TreeRig;

  // A file written and closed as through the drive: grown by writes, then
  // moved into the store at its close when it is over the small-file limit.
  tfileitem* AddFile(tfileitem* dir, const std::u16string& name, const std::vector<uint8_t>& bytes,
                     uint64_t time = 0) {
    tfileitem* item = Add(dir, name);
    EXPECT_EQ(SetLength(tree, item, bytes.size(), ChunkSize), STATUS_SUCCESS);
    EXPECT_EQ(tree.WriteContent(item, 0, bytes.data(), bytes.size()), STATUS_SUCCESS);
    tree.MigrateOnClose(item);
    Stamp(item, time);
    return item;
  }
  tfileitem* AddDir(tfileitem* dir, const std::u16string& name, uint64_t time = 0) {
    return Stamp(Add(dir, name, fkDirectory), time);
  }
  // Distinct times per item, so that a mix-up shows.
  static tfileitem* Stamp(tfileitem* item, uint64_t time) {
    item->CreationTime = time;
    item->LastAccessTime = time + 1;
    item->LastWriteTime = time + 2;
    return item;
  }

  bool Save(const std::string& path, std::string* error = nullptr) {
    std::string ignored;
    return SaveDriveImage(tree, lock, files, path, nullptr, error != nullptr ? error : &ignored);
  }
  bool Load(const std::string& path, std::string* error = nullptr) {
    std::string ignored;
    return LoadDriveImage(tree, files, path, nullptr, error != nullptr ? error : &ignored);
  }
  // Empties the tree as a fresh start would have it.
  void Clear() { tree.BuildRoot(); }

  std::shared_mutex lock;
  SimFiles files;
};

}  // namespace orbelune::test

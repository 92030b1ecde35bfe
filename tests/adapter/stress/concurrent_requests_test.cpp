// Several threads calling the callbacks at once, each through a client of its
// own, on a small simulated store whose files straddle cache slots and device
// chunks: writers rewriting their own files, a thread creating, renaming and
// deleting files, readers checking every read against the states a file may
// be in, listings, compaction passes, and saves of the drive to an image.
// Every file's bytes describe
// themselves (a tag naming the file and its version), so a read is checked
// without knowing when it ran; at the end every byte is checked against the
// model, and the tree and the store against their own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "../adapter_rig.h"
#include "defrag/defragmenter.h"
#include "image/image_saver.h"
#include "platform/sim/sim_files.h"

namespace orbelune::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWriters = 2;
constexpr int kFilesPerWriter = 3;
constexpr int kReaders = 3;
constexpr int kNames = 6;  // names the renaming thread moves files between
constexpr uint64_t kMaxFile = 768 << 10;
constexpr uint32_t kColdId = 999;
constexpr uint64_t kColdBytes = 2 << 20;
constexpr uint32_t kFirstMovedId = 1000;

// A version's content: the tag in the first 8 bytes, then bytes that
// depend on the tag and the offset.
uint64_t Mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x9E3779B97F4A7C15ull;
  return x ^ (x >> 29);
}
uint64_t TagOf(uint32_t id, uint32_t version) {
  return (static_cast<uint64_t>(id) << 32) | version;
}
uint8_t ByteAt(uint64_t tag, uint64_t at) {
  return static_cast<uint8_t>(Mix(tag ^ (at >> 3)) >> ((at & 7) * 8));
}
uint64_t SizeOf(uint64_t tag) {
  if ((tag >> 32) == kColdId) return kColdBytes;
  // Small ones stay in host memory; the others go to the store at close.
  return Mix(tag) % 3 == 0 ? 16 + Mix(tag + 1) % SmallFileLimit : 16 + Mix(tag + 1) % kMaxFile;
}
Bytes Content(uint64_t tag) {
  Bytes bytes(SizeOf(tag));
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(tag >> (8 * i));
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = ByteAt(tag, i);
  return bytes;
}

// Empty, or one version whole, perhaps followed by an older one's tail
// (a rewrite cuts the file to length in a request of its own); the tag is
// given back. An explanation when the bytes are none of these.
std::string CheckRead(const uint8_t* bytes, uint64_t n, uint64_t* tag) {
  *tag = 0;
  if (n == 0) return "";
  if (n < 16) return "a read of " + std::to_string(n) + " bytes";
  for (size_t i = 0; i < 8; ++i) *tag |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  const uint64_t size = SizeOf(*tag);
  if (size > n) return "shorter than its tag says";
  for (uint64_t i = 8; i < size; ++i)
    if (bytes[i] != ByteAt(*tag, i)) return "byte " + std::to_string(i) + " of another version";
  return "";
}

std::u16string OwnedName(int writer, int file) {
  return u"\\a\\w" + std::u16string(1, u'0' + writer) + u"_" + std::u16string(1, u'0' + file);
}
std::u16string MovedName(int k) {
  return u"\\b\\n" + std::u16string(1, u'0' + k);
}

struct Shared {
  // Versions a writer has begun, by owned file: a read may show any up to it.
  std::array<std::atomic<uint32_t>, kWriters * kFilesPerWriter> begun{};
  // Ids the renaming thread has handed out (kFirstMovedId and up).
  std::atomic<uint32_t> movedIds{kFirstMovedId};
  std::mutex failuresLock;
  std::vector<std::string> failures;  // under failuresLock
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> hold(failuresLock);
    if (failures.size() < 20) failures.push_back(what);
  }
};

uint32_t OwnedId(int writer, int file) {
  return static_cast<uint32_t>(1 + writer * kFilesPerWriter + file);
}

NTSTATUS WriteWhole(SimDriver& driver, SimDriver::Handle h, const Bytes& bytes) {
  uint32_t done = 0;
  const NTSTATUS s = driver.Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, &done);
  return s != STATUS_SUCCESS ? s : driver.SetEndOfFile(h, static_cast<int64_t>(bytes.size()));
}

// On a device of its own (reads through cache slots and device commands)
// and on one that shares host memory (reads from mapped buffers).
class ConcurrentRequests : public ::testing::TestWithParam<bool> {
 protected:
  // Three device buffers: chunks 0-3 start in the four cache slots, 4 and
  // 5 on the device. A file of zeros holds chunks 0-2 and most of 3, so the
  // files below straddle slot and device chunks, and the cold file sits
  // alone in chunk 5.
  VolumeRig rig{3, GetParam()};

  void SetUp() override {
    rig.MakeDirectory(u"\\a");
    rig.MakeDirectory(u"\\b");
    SimDriver& d = *rig.driver;
    SimDriver::Handle filler = d.CreateFile(u"\\filler");
    ASSERT_EQ(d.SetEndOfFile(filler, static_cast<int64_t>(4 * ChunkSize - (1 << 20))),
              STATUS_SUCCESS);
    d.Close(filler);
    SimDriver::Handle pad = d.CreateFile(u"\\pad");
    ASSERT_EQ(d.SetEndOfFile(pad, static_cast<int64_t>(ChunkSize + (1 << 20) + (8 << 20))),
              STATUS_SUCCESS);
    d.Close(pad);
    rig.MakeFile(u"\\cold", Content(TagOf(kColdId, 0)));
    ASSERT_EQ(rig.Item(u"\\cold")->Kind, fkVram);
    ASSERT_EQ(rig.Item(u"\\cold")->Data >> kChunkShift, 5u);
    ASSERT_EQ(d.DeleteByName(u"\\pad", false), STATUS_SUCCESS);
  }

  void Writer(int w, std::array<uint64_t, kFilesPerWriter>* last) {
    SimDriver driver(Operations(), GlobalContextFor(rig.volume));
    std::mt19937 rng(100 + w);
    for (int step = 0; step < 80; ++step) {
      const int f = static_cast<int>(rng() % kFilesPerWriter);
      const uint32_t id = OwnedId(w, f);
      const uint32_t version = ++shared_.begun[id - 1];
      const uint64_t tag = TagOf(id, version);
      SimDriver::Handle h = driver.CreateFile(OwnedName(w, f), FILE_OPEN_IF);
      if (h == 0) {
        shared_.Fail("a writer could not open its file");
        return;
      }
      if (WriteWhole(driver, h, Content(tag)) != STATUS_SUCCESS) {
        shared_.Fail("a write failed");
      }
      driver.Close(h);
      (*last)[static_cast<size_t>(f)] = tag;
    }
  }

  // The only thread that touches \b: its model of \b is exact.
  void Mover(std::map<std::u16string, uint64_t>* model) {
    SimDriver driver(Operations(), GlobalContextFor(rig.volume));
    std::mt19937 rng(7);
    for (int step = 0; step < 200; ++step) {
      const std::u16string name = MovedName(static_cast<int>(rng() % kNames));
      const std::u16string other = MovedName(static_cast<int>(rng() % kNames));
      const bool held = model->count(name) != 0;
      switch (rng() % 3) {
        case 0: {  // a new file
          if (held) break;
          const uint64_t tag = TagOf(shared_.movedIds.fetch_add(1), 0);
          SimDriver::Handle h = driver.CreateFile(name, FILE_CREATE);
          if (h == 0 || WriteWhole(driver, h, Content(tag)) != STATUS_SUCCESS) {
            shared_.Fail("a new file could not be made");
          }
          if (h != 0) driver.Close(h);
          (*model)[name] = tag;
          break;
        }
        case 1: {  // a rename, perhaps over another file
          if (!held || name == other) break;
          SimDriver::Handle h = driver.Open(name);
          if (h == 0) {
            shared_.Fail("a file to rename is missing");
            break;
          }
          const bool replace = rng() % 2 == 0;
          if (driver.Move(h, other, replace) == STATUS_SUCCESS) {
            (*model)[other] = (*model)[name];
            model->erase(name);
          } else if (replace || model->count(other) == 0) {
            shared_.Fail("a rename was refused");
          }
          driver.Close(h);
          break;
        }
        default:  // a deletion
          if (!held) break;
          if (driver.DeleteByName(name, false) == STATUS_SUCCESS) {
            model->erase(name);
          } else {
            shared_.Fail("a deletion was refused");
          }
          break;
      }
    }
  }

  void Reader(int r) {
    SimDriver driver(Operations(), GlobalContextFor(rig.volume));
    std::mt19937 rng(300 + r);
    Bytes buffer(kColdBytes + 4096);
    for (int step = 0; step < 160; ++step) {
      const uint32_t pick = rng() % 8;
      if (pick == 7) {  // a listing of either directory
        SimDriver::Handle h = driver.Open(rng() % 2 ? u"\\a" : u"\\b");
        std::vector<WIN32_FIND_DATAW> entries;
        if (h == 0 || driver.FindFiles(h, &entries) != STATUS_SUCCESS) {
          shared_.Fail("a listing failed");
        }
        if (h != 0) driver.Close(h);
        continue;
      }
      std::u16string name;
      uint32_t owner = 0;  // the id an owned file's bytes must carry
      if (pick < 3) {
        const int w = static_cast<int>(rng() % kWriters);
        const int f = static_cast<int>(rng() % kFilesPerWriter);
        name = OwnedName(w, f);
        owner = OwnedId(w, f);
      } else if (pick < 5) {
        name = u"\\cold";
        owner = kColdId;
      } else {
        name = MovedName(static_cast<int>(rng() % kNames));
      }
      SimDriver::Handle h = driver.Open(name);
      if (h == 0) {
        // Owned files exist once their writer first ran; moved ones come and go.
        continue;
      }
      BY_HANDLE_FILE_INFORMATION info{};
      if (driver.GetInfo(h, &info) != STATUS_SUCCESS) shared_.Fail("no information");
      uint32_t done = 0;
      const NTSTATUS s =
          driver.Read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, &done);
      driver.Close(h);
      if (s != STATUS_SUCCESS && s != STATUS_END_OF_FILE) {
        shared_.Fail("a read failed");
        continue;
      }
      uint64_t tag = 0;
      std::string why = CheckRead(buffer.data(), done, &tag);
      const uint32_t id = static_cast<uint32_t>(tag >> 32);
      const uint32_t version = static_cast<uint32_t>(tag);
      if (why.empty() && done > 0) {
        if (owner == kColdId) {
          if (tag != TagOf(kColdId, 0) || done != kColdBytes) why = "the cold file changed";
        } else if (owner != 0) {
          if (id != owner || version > shared_.begun[owner - 1].load()) why = "a foreign version";
        } else if (id < kFirstMovedId || id >= shared_.movedIds.load() || done != SizeOf(tag)) {
          why = "not a moved file";
        }
      }
      if (!why.empty()) {
        shared_.Fail(std::string(name.begin(), name.end()) + ": " + why);
      }
    }
  }

  void Compactor() {
    SimDriver driver(Operations(), GlobalContextFor(rig.volume));
    for (int pass = 0; pass < 20; ++pass) {
      uint64_t free = 0, total = 0, totalFree = 0;
      if (driver.GetDiskFreeSpace(&free, &total, &totalFree) != STATUS_SUCCESS) {
        shared_.Fail("no free space answer");
      }
      {
        // As the program does it: nothing else runs meanwhile, and no item
        // is held out of the namespace (it unmounts first).
        std::unique_lock<std::shared_mutex> hold(rig.volume.Lock);
        if (rig.tree.Detached().empty() && rig.store.FreeExtentCount() >= 2 &&
            CompactStore(rig.tree) != STATUS_SUCCESS) {
          shared_.Fail("a compaction failed");
        }
      }
      std::this_thread::yield();
    }
  }

  // Admissions while readers copy from slots: chunk after chunk brought in
  // at once, as a reader's admission does, evicting the least recently used.
  void Churner() {
    for (int round = 0; round < 24; ++round) {
      std::shared_lock<std::shared_mutex> hold(rig.volume.Lock);
      uint32_t slot = 0;
      uint64_t in = 0;
      const uint64_t chunk = static_cast<uint64_t>(round) % rig.store.ChunkCount;
      if (rig.store.LocateChunk(chunk * ChunkSize, &slot, &in) != STATUS_SUCCESS) {
        shared_.Fail("an admission failed");
      }
      hold.unlock();
      std::this_thread::yield();
    }
  }

  // Saves again and again until told to stop: the first writes the whole
  // image, the others segments, each copying its blocks out while requests
  // change them.
  void Saver(ImageSaver* saver, const std::atomic<bool>* stop) {
    ImageSummary summary;
    std::string error;
    for (int saves = 0; saves < 3 || !stop->load(); ++saves) {
      if (!saver->Save(rig.tree, rig.volume.Lock, &summary, &error)) {
        shared_.Fail("a save failed: " + error);
        return;
      }
      std::this_thread::yield();
    }
  }

  // The files the image holds, by name, as a drive loaded from it reads them.
  std::map<std::u16string, Bytes> Saved(SimFiles& files) {
    VolumeRig loaded{3, GetParam()};
    std::string error;
    EXPECT_TRUE(LoadDriveImage(loaded.tree, files, "img", nullptr, &error)) << error;
    std::map<std::u16string, Bytes> out;
    for (const std::u16string dir : {u"\\a", u"\\b"})
      for (const std::u16string& name : loaded.List(dir))
        out[dir + u"\\" + name] = loaded.ReadFileAt(dir + u"\\" + name);
    return out;
  }

  Shared shared_;
};

TEST_P(ConcurrentRequests, EveryReadSeesAWholeVersionAndEveryByteEndsAsModelled) {
  ASSERT_EQ(rig.store.BuffersMapped(), GetParam());
  std::array<std::array<uint64_t, kFilesPerWriter>, kWriters> last{};
  std::map<std::u16string, uint64_t> moved;
  const int32_t slotsBefore = rig.store.SlotChunk[0];
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] { Writer(w, &last[static_cast<size_t>(w)]); });
  threads.emplace_back([&] { Mover(&moved); });
  for (int r = 0; r < kReaders; ++r) threads.emplace_back([&, r] { Reader(r); });
  threads.emplace_back([&] { Compactor(); });
  // Mapped buffers admit nothing: their addresses stay put for readers.
  if (!GetParam()) threads.emplace_back([&] { Churner(); });
  SimFiles files;
  ImageSaver saver(files, "img");
  std::atomic<bool> stop{false};
  std::thread saving([&] { Saver(&saver, &stop); });
  for (std::thread& t : threads) t.join();
  stop = true;
  saving.join();

  // The last save made while requests ran holds every file as one whole
  // version; one made now holds every byte the drive does.
  for (const auto& [name, bytes] : Saved(files)) {
    uint64_t tag;
    const std::string why = CheckRead(bytes.data(), bytes.size(), &tag);
    EXPECT_EQ(why, "") << "saved " << std::string(name.begin(), name.end());
  }
  ImageSummary summary;
  std::string error;
  ASSERT_TRUE(saver.Save(rig.tree, rig.volume.Lock, &summary, &error)) << error;
  EXPECT_TRUE(summary.incremental);
  for (const auto& [name, bytes] : Saved(files))
    EXPECT_EQ(bytes, rig.ReadFileAt(name)) << std::string(name.begin(), name.end());

  for (const std::string& failure : shared_.failures) ADD_FAILURE() << failure;
  // The cold file's rereads brought a device chunk into a slot on the way
  // (mapped buffers admit none).
  if (!GetParam()) {
    EXPECT_NE(rig.store.SlotChunk[0], slotsBefore);
  }

  for (int w = 0; w < kWriters; ++w) {
    for (int f = 0; f < kFilesPerWriter; ++f) {
      const uint64_t tag = last[static_cast<size_t>(w)][static_cast<size_t>(f)];
      if (tag == 0) continue;
      EXPECT_EQ(rig.ReadFileAt(OwnedName(w, f)), Content(tag)) << "writer " << w << " file " << f;
    }
  }
  std::vector<std::u16string> listed = rig.List(u"\\b");
  std::sort(listed.begin(), listed.end());
  std::vector<std::u16string> expected;
  for (const auto& [name, tag] : moved) {
    expected.push_back(name.substr(3));
    EXPECT_EQ(rig.ReadFileAt(name), Content(tag));
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(rig.ReadFileAt(u"\\cold"), Content(TagOf(kColdId, 0)));
}

INSTANTIATE_TEST_SUITE_P(Devices, ConcurrentRequests, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Mapped" : "Slots";
                         });

}  // namespace
}  // namespace orbelune::test

// Random request sequences through the callback table, against a model of
// the volume: odd paths (separators, empty and over-long components, reserved
// names, case variants, colons), every disposition, random offsets and
// lengths, several handles open at once. After every step the tree and store
// pass their consistency check and every file holds the model's bytes.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "adapter_rig.h"

namespace orbelune::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Sends seeded random requests to the simulated driver and predicts each answer with an in-memory
// model of the volume. Sequence::Step picks an operation, which works out the expected status from
// Model, calls rig_.driver, compares, and brings the model up to date. handles_ ties each open
// handle to a model id, so deleted objects stay reachable while a handle holds them. After each
// step Run checks the tree's consistency and compares the stored bytes. The first failing step
// ends the run, since model and volume may have parted there.
struct Obj {
  bool dir = false;
  bool linked = true;
  int parent = -1;
  std::u16string name;
  std::vector<int> children;
  Bytes bytes;
  uint32_t attributes = 0;
};

// The spelling of last depends on the status: upper-cased when the item was found, as written in
// the path when the name is missing. It is empty for the root and for refused paths.
struct Found {
  NTSTATUS status;
  int item;  // the item, or the directory that would hold the missing name
  std::u16string last;
};

// Ids are indexes into objs_, and objects are never removed from it, so an id held in handles_
// stays valid after its object is unlinked.
class Model {
 public:
  Model() {
    objs_.push_back(Obj{});
    objs_[0].dir = true;
    // The root is id 0 and its own parent. The upward walks in Within and PathOf stop at 0, and
    // new items hang off it.
    objs_[0].parent = 0;
    objs_[0].name = u"Orbelune";
  }
  // The reference holds only until the next Add, which may move the vector's contents.
  Obj& operator[](int id) { return objs_[static_cast<size_t>(id)]; }

  // Expects upper to have gone through UpperAscii already, as just the stored names are converted
  // here. Files have no children, so looking below one finds nothing.
  int Child(int dir, std::u16string_view upper) {
    for (int c : (*this)[dir].children) {
      if (UpperAscii((*this)[c].name) == upper) return c;
    }
    return -1;
  }

  // As the create and rename requests see a path: over-long components
  // are refused before anything is looked up.
  Found Lookup(std::u16string_view path) {
    if (path.empty()) return {STATUS_OBJECT_NAME_INVALID, -1, {}};
    if (path == u"\\") return {STATUS_SUCCESS, 0, {}};
    std::u16string upper = UpperAscii(path.substr(1));
    std::vector<std::u16string> parts;
    size_t start = 0;
    // Splits at each separator and keeps empty parts: "\a\" gives "A" and "", and a doubled
    // separator gives an empty part in the middle. At the last part sep is npos, and substr cuts
    // the huge count off at the end of the string.
    for (;;) {
      size_t sep = upper.find(u'\\', start);
      parts.push_back(upper.substr(start, sep - start));
      if (sep == std::u16string::npos) break;
      start = sep + 1;
    }
    // Done for all parts before the walk, so a 256-unit component is an invalid name even below a
    // directory that does not exist.
    for (const std::u16string& part : parts) {
      if (part.size() > 255) return {STATUS_OBJECT_NAME_INVALID, -1, {}};
    }
    int cur = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      // An empty component in the middle never matches, and neither does anything below a file.
      // Both end as a path not found.
      int next = parts[i].empty() ? -1 : Child(cur, parts[i]);
      if (next < 0) return {STATUS_OBJECT_PATH_NOT_FOUND, cur, {}};
      cur = next;
    }
    const std::u16string& last = parts.back();
    // An empty last part counts as a missing name here, and cur may even be a file. Create and
    // Move sort these cases out, each checking the directory first and the name after it.
    int hit = last.empty() ? -1 : Child(cur, last);
    if (hit >= 0) return {STATUS_SUCCESS, hit, last};
    // The name in its own case sits at the end of the path.
    return {STATUS_OBJECT_NAME_NOT_FOUND, cur,
            std::u16string(path.substr(path.size() - last.size()))};
  }

  // The new id goes to the end of the parent's children. That order is the listing order, which
  // List compares entry by entry.
  int Add(int parent, std::u16string name, bool dir, uint32_t attributes) {
    Obj o;
    o.dir = dir;
    o.parent = parent;
    o.name = std::move(name);
    o.attributes = attributes;
    objs_.push_back(o);
    int id = static_cast<int>(objs_.size()) - 1;
    (*this)[parent].children.push_back(id);
    return id;
  }

  // Detaches the object and keeps its bytes and attributes, because open handles can still read
  // and write it. The parent field goes stale, so no path may be built for it afterwards.
  void Unlink(int id) {
    Obj& o = (*this)[id];
    auto& siblings = (*this)[o.parent].children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), id));
    o.linked = false;
  }

  // An item counts as within itself, which Move needs to refuse a directory as its own
  // destination.
  bool Within(int item, int ancestor) {
    for (;;) {
      if (item == ancestor) return true;
      if (item == 0) return false;
      item = (*this)[item].parent;
    }
  }

  // Every item in the namespace below dir.
  void Items(int dir, std::vector<int>* out) {
    for (int c : (*this)[dir].children) {
      out->push_back(c);
      if ((*this)[c].dir) Items(c, out);
    }
  }

 private:
  std::vector<Obj> objs_;
};

class Sequence {
 public:
  explicit Sequence(uint32_t seed) : rng_(seed) {}

  void Run(int steps) {
    for (step_ = 0; step_ < steps; ++step_) {
      Step();
      // The tree check comes first and ends the run on failure, so bytes are compared only in a
      // consistent volume.
      ASSERT_EQ(CheckTree(rig_.tree), "") << "step " << step_;
      CheckBytes();
      // Catches the EXPECT failures recorded inside the step and the ASSERTs in CheckBytes, which
      // return from that method alone. The message names the step and the operation, which with
      // the seed in the trace is enough to repeat the run.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "seed step " << step_ << ": " << last_;
        return;
      }
    }
  }

 private:
  // Gives 0 to n - 1. With n at 0 the subtraction would wrap, so callers with a container check
  // that it is not empty.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool Chance(uint32_t percent) { return Pick(100) < percent; }

  std::u16string Component() {
    // The order matters: the first ten entries are the plain ones that Pick(10) draws from. The
    // other 20 percent of draws use all 17 entries, so the seven odd ones at the end come up in
    // about 8 of 100 components (20% of 7/17).
    static const std::u16string kPool[] = {u"a",
                                           u"A",
                                           u"b",
                                           u"dir",
                                           u"Dir",
                                           u"c.txt",
                                           u"C.TXT",
                                           u"c.txt:s",
                                           u"C.txt:S",
                                           u"x:y",
                                           u"\u00e4",
                                           u"\u00c4",
                                           u"$Recycle.Bin",
                                           u"system volume information",
                                           std::u16string(255, u'L'),
                                           std::u16string(256, u'L'),
                                           u""};
    constexpr uint32_t kCount = sizeof kPool / sizeof kPool[0];
    // Odd components come less often than plain ones.
    return kPool[Chance(80) ? Pick(10) : Pick(kCount)];
  }

  std::u16string RandomPath() {
    if (Chance(2)) return u"";
    if (Chance(4)) return u"\\";
    if (Chance(50)) return NearExisting();
    std::u16string path;
    uint32_t depth = 1 + Pick(3);
    // A component may be empty or contain 256 units, so doubled separators and refused names turn
    // up at any depth.
    for (uint32_t i = 0; i < depth; ++i) path += u"\\" + Component();
    if (Chance(3)) path += u"\\";
    return path;
  }

  // An existing item's path, perhaps in another letter case, perhaps with
  // one more component: most requests should meet something that exists.
  std::u16string NearExisting() {
    std::vector<int> items;
    model_.Items(0, &items);
    if (items.empty()) return u"\\" + Component();
    std::u16string path = PathOf(items[Pick(static_cast<uint32_t>(items.size()))]);
    if (Chance(30)) {
      for (char16_t& unit : path) {
        // Changes a to z alone, 0x61 to 0x41 for example, so the path still names the same item.
        if (unit >= u'a' && unit <= u'z' && Chance(50)) unit = static_cast<char16_t>(unit - 0x20);
      }
    }
    // The extra component may land below a file, which is how paths through a file come about.
    if (Chance(50)) path += u"\\" + Component();
    return path;
  }

  std::u16string PathOf(int id) {
    std::vector<std::u16string> names;
    // Needs a linked object, since it climbs by parent and name. The root gives an empty string.
    for (int cur = id; cur != 0; cur = model_[cur].parent) names.push_back(model_[cur].name);
    std::u16string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += u"\\" + *it;
    return path;
  }

  std::optional<SimDriver::Handle> AnyHandle() {
    if (handles_.empty()) return std::nullopt;
    auto it = handles_.begin();
    std::advance(it, Pick(static_cast<uint32_t>(handles_.size())));
    return it->first;
  }

  void Step() {
    // Closes one at seven open handles before anything else may be done, so their number never
    // passes seven.
    if (handles_.size() > 6) return CloseOne(*AnyHandle());
    // Creating takes 3 of the 12 draws and writing 2, so that the volume fills faster than
    // deletions empty it.
    switch (Pick(12)) {
      case 0:
      case 1:
      case 2:
        return Create();
      case 3:
      case 4:
        return Write();
      case 5:
        return Read();
      case 6:
        return Resize();
      case 7:
        return Delete();
      case 8:
        return Move();
      case 9:
        return List();
      case 10:
        return Info();
      default:
        if (auto h = AnyHandle()) CloseOne(*h);
        return;
    }
  }

  void Create() {
    static const uint32_t kOptions[] = {0, FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE};
    static const uint32_t kAttributes[] = {0, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY};
    std::u16string path = RandomPath();
    uint32_t disposition = Pick(6), options = kOptions[Pick(3)], attributes = kAttributes[Pick(3)];
    last_ = "create";

    NTSTATUS expect;
    int target = -1;
    Found f = model_.Lookup(path);
    if (f.status == STATUS_SUCCESS) {
      Obj& o = model_[f.item];
      target = f.item;
      // A conflict over the kind is settled before the disposition, so a refused request must
      // leave attributes and bytes alone.
      if (o.dir && (options & FILE_NON_DIRECTORY_FILE)) {
        expect = STATUS_FILE_IS_A_DIRECTORY;
      } else if (!o.dir && (options & FILE_DIRECTORY_FILE)) {
        expect = STATUS_NOT_A_DIRECTORY;
      } else {
        if (!o.dir && disposition == FILE_SUPERSEDE) o.attributes = attributes;
        // These three dispositions empty an existing file, and FILE_SUPERSEDE also replaces its
        // attributes. An existing directory is left unchanged by each of them.
        if (!o.dir && (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                       disposition == FILE_OVERWRITE_IF)) {
          o.bytes.clear();
        }
        // The collision status for FILE_OPEN_IF and FILE_OVERWRITE_IF reports that the item was
        // already there; the file has still been opened or emptied. FILE_CREATE alone is a real
        // refusal.
        expect = (disposition == FILE_CREATE || disposition == FILE_OPEN_IF ||
                  disposition == FILE_OVERWRITE_IF)
                     ? STATUS_OBJECT_NAME_COLLISION
                     : STATUS_SUCCESS;
      }
    } else if (f.status == STATUS_OBJECT_NAME_NOT_FOUND) {
      std::u16string upper = UpperAscii(f.last);
      // The order of these checks is part of the expectation: a file as parent, then a bad name,
      // then a disposition that needs an existing item, then the reserved names.
      if (model_[f.item].dir == false) {
        expect = STATUS_OBJECT_PATH_NOT_FOUND;
      } else if (upper.empty() || upper.size() > 255) {
        expect = STATUS_OBJECT_NAME_INVALID;
      } else if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) {
        expect = STATUS_OBJECT_NAME_NOT_FOUND;
      } else if (upper == u"$RECYCLE.BIN" || upper == u"SYSTEM VOLUME INFORMATION") {
        expect = STATUS_NO_SUCH_FILE;
      } else {
        // Either the option or the attribute makes a directory, so FILE_ATTRIBUTE_DIRECTORY wins
        // even together with FILE_NON_DIRECTORY_FILE.
        bool dir = (options & FILE_DIRECTORY_FILE) || (attributes & FILE_ATTRIBUTE_DIRECTORY);
        target =
            model_.Add(f.item, f.last, dir, attributes | (dir ? FILE_ATTRIBUTE_DIRECTORY : 0u));
        expect = STATUS_SUCCESS;
      }
    } else {
      expect = f.status;
    }

    SimDriver::Handle h = 0;
    NTSTATUS got = rig_.driver->Create(path, {disposition, options, attributes, 0}, &h);
    EXPECT_EQ(got, expect) << "create disposition " << disposition << " options " << options;
    // The status alone does not tell whether a handle was opened, because a collision can come
    // with one or without.
    EXPECT_EQ(h != 0, CreateOpensHandle(expect, disposition));
    if (h != 0) handles_[h] = target;
  }

  void Write() {
    auto h = AnyHandle();
    if (!h) return;
    Obj& o = model_[handles_[*h]];
    last_ = "write";
    bool paging = Chance(15), toEnd = Chance(10);
    int64_t offset = Chance(10) ? -1 : static_cast<int64_t>(Pick(24000));
    // Offsets from -2 to -6 are invalid, while -1 means the end of the file.
    if (Chance(3)) offset = -2 - static_cast<int64_t>(Pick(5));
    uint32_t length = Chance(50) ? Pick(64) : Pick(12000);
    Bytes data = Pattern(rng_(), length);
    // A value no request can produce, so a call that leaves the count unset is noticed.
    uint32_t done = 0xDEAD;
    NTSTATUS got = rig_.driver->Write(*h, data.data(), length, offset, &done, paging, toEnd);
    if (o.dir) {
      EXPECT_EQ(got, STATUS_INVALID_DEVICE_REQUEST);
      return;
    }
    // Writing to the end overrides the offset, so even an invalid one is accepted together with
    // toEnd.
    if (toEnd || offset == -1) offset = static_cast<int64_t>(o.bytes.size());
    if (offset < 0) {
      EXPECT_EQ(got, STATUS_INVALID_PARAMETER);
      return;
    }
    uint64_t start = static_cast<uint64_t>(offset), n = length;
    // A paging write never grows the file: on 100 bytes, 64 bytes at offset 90 store 10, and at
    // offset 100 none. Any other write grows it and fills the gap with zeros: 10 bytes at offset
    // 200 give 210. A write of no bytes past the end still extends the file to its offset.
    if (paging) {
      n = start < o.bytes.size() ? std::min<uint64_t>(n, o.bytes.size() - start) : 0;
    } else if (start + n > o.bytes.size()) {
      o.bytes.resize(start + n, 0);
    }
    if (n > 0) std::memcpy(o.bytes.data() + start, data.data(), n);
    EXPECT_EQ(got, STATUS_SUCCESS);
    EXPECT_EQ(done, n);
  }

  void Read() {
    auto h = AnyHandle();
    if (!h) return;
    Obj& o = model_[handles_[*h]];
    last_ = "read";
    int64_t offset = Chance(5) ? -1 : static_cast<int64_t>(Pick(24000));
    uint32_t length = Pick(16000);
    // The spare byte keeps the buffer's pointer valid when the length is 0.
    Bytes buffer(length + 1);
    uint32_t done = 0;
    NTSTATUS got = rig_.driver->Read(*h, buffer.data(), length, offset, &done, Chance(10));
    if (offset < 0) {
      EXPECT_EQ(got, STATUS_INVALID_PARAMETER);
      return;
    }
    uint64_t start = static_cast<uint64_t>(offset);
    uint64_t n = start < o.bytes.size() ? std::min<uint64_t>(length, o.bytes.size() - start) : 0;
    // No byte read means end of file, also for a length of 0 and for directories, whose model
    // bytes are always empty.
    EXPECT_EQ(got, n == 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS);
    EXPECT_EQ(done, n);
    if (n > 0) {
      EXPECT_EQ(0, std::memcmp(buffer.data(), o.bytes.data() + start, n));
    }
  }

  void Resize() {
    auto h = AnyHandle();
    if (!h) return;
    Obj& o = model_[handles_[*h]];
    bool allocation = Chance(40);
    last_ = allocation ? "allocation" : "end of file";
    int64_t n = Chance(5) ? -1 : static_cast<int64_t>(Pick(30000));
    NTSTATUS got =
        allocation ? rig_.driver->SetAllocationSize(*h, n) : rig_.driver->SetEndOfFile(*h, n);
    // The kind is checked before the size, so a directory with a negative size still gives the
    // directory's answer.
    if (o.dir) {
      EXPECT_EQ(got, STATUS_INVALID_DEVICE_REQUEST);
    } else if (n < 0) {
      EXPECT_EQ(got, STATUS_INVALID_PARAMETER);
    } else {
      EXPECT_EQ(got, STATUS_SUCCESS);
      // A new end of file sets the size either way, filling with zeros. An allocation size can
      // only cut: on 6000 bytes, 12000 keeps the size and 3000 cuts it to 3000.
      if (!allocation || static_cast<uint64_t>(n) < o.bytes.size()) o.bytes.resize(n, 0);
    }
  }

  // The check, and when it agrees, the deletion by this handle's Cleanup.
  void Delete() {
    auto h = AnyHandle();
    if (!h) return;
    int id = handles_[*h];
    Obj& o = model_[id];
    bool asDirectory = Chance(50);
    last_ = asDirectory ? "delete directory" : "delete file";
    NTSTATUS expect;
    // A deleted object has no name to delete, whatever its kind, so this goes before the other
    // checks.
    if (!o.linked) {
      expect = STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (asDirectory) {
      // The order decides where several apply: the root is denied although it may have children,
      // and a file is reported as such before children matter.
      expect = id == 0               ? STATUS_ACCESS_DENIED
               : !o.dir              ? STATUS_NOT_A_DIRECTORY
               : !o.children.empty() ? STATUS_DIRECTORY_NOT_EMPTY
                                     : STATUS_SUCCESS;
    } else {
      expect = o.dir                                      ? STATUS_ACCESS_DENIED
               : (o.attributes & FILE_ATTRIBUTE_READONLY) ? STATUS_CANNOT_DELETE
                                                          : STATUS_SUCCESS;
    }
    NTSTATUS got = asDirectory ? rig_.driver->DeleteDirectory(*h) : rig_.driver->DeleteFile(*h);
    EXPECT_EQ(got, expect);
    if (got != STATUS_SUCCESS) return;
    model_.Unlink(id);
    // Removes the name while the handle itself stays open until CloseFile. Other handles on the
    // object stay in handles_ and keep it under test.
    rig_.driver->Cleanup(*h, true);
    // Paging I/O may still come after Cleanup; it reaches the deleted item.
    if (!o.dir && Chance(50) && !o.bytes.empty()) {
      uint8_t byte = 0x77;
      uint32_t done = 0;
      EXPECT_EQ(rig_.driver->Write(*h, &byte, 1, 0, &done, true), STATUS_SUCCESS);
      // Still compared after this step if another handle holds the file.
      o.bytes[0] = byte;
    }
    rig_.driver->CloseFile(*h);
    handles_.erase(*h);
  }

  void Move() {
    auto h = AnyHandle();
    if (!h) return;
    int src = handles_[*h];
    std::u16string path = RandomPath();
    bool replace = Chance(60);
    last_ = "move";
    NTSTATUS expect = STATUS_SUCCESS;
    int destination = -1, replaced = -1;
    bool onItself = false;
    Found f{STATUS_SUCCESS, -1, {}};
    // A deleted source and the root are refused before the new path is looked at, so even a
    // malformed path doesn't change their answer.
    if (!model_[src].linked) {
      expect = STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (src == 0) {
      expect = STATUS_ACCESS_DENIED;
    } else {
      f = model_.Lookup(path);
      if (f.status == STATUS_SUCCESS) {
        if (f.item == src) {
          onItself = true;  // its own name needs no leave to replace
          destination = model_[src].parent;
        } else if (!replace) {
          expect = STATUS_OBJECT_NAME_COLLISION;
        } else if (model_[f.item].dir) {
          expect = STATUS_ACCESS_DENIED;
        } else {
          replaced = f.item;
          destination = model_[f.item].parent;
        }
        // The spelling of the new name, as the path gives it.
        if (f.item > 0) f.last = path.substr(path.size() - f.last.size());
      } else if (f.status == STATUS_OBJECT_NAME_NOT_FOUND) {
        destination = f.item;
        if (!model_[destination].dir) {
          expect = STATUS_OBJECT_PATH_NOT_FOUND;
        } else if (f.last.empty() || f.last.size() > 255) {
          expect = STATUS_OBJECT_NAME_INVALID;
        }
      } else {
        expect = f.status;
      }
      // Checked last, so the statuses above win. A directory can't go into itself or anything
      // below it; renaming it in place passes, as its destination is then its parent.
      if (expect == STATUS_SUCCESS && model_[src].dir && model_.Within(destination, src)) {
        expect = STATUS_INVALID_PARAMETER;
      }
    }
    NTSTATUS got = rig_.driver->Move(*h, path, replace);
    EXPECT_EQ(got, expect) << "replace " << replace;
    if (expect != STATUS_SUCCESS) return;
    Obj& s = model_[src];
    if (replaced >= 0) model_.Unlink(replaced);
    // A rename within one directory keeps its place in the listing, while a move to another
    // directory goes to the end there.
    if (destination != s.parent) {
      auto& siblings = model_[s.parent].children;
      siblings.erase(std::find(siblings.begin(), siblings.end(), src));
      model_[destination].children.push_back(src);
      s.parent = destination;
    }
    // A name that differs in letter case alone is taken over only when the item is moved onto
    // itself: "\a" to "\A" becomes "A", but "\a" to "\dir\A" stays "a".
    if (onItself || UpperAscii(f.last) != UpperAscii(s.name)) s.name = f.last;
  }

  void List() {
    std::u16string path = RandomPath();
    last_ = "list";
    Found f = model_.Lookup(path);
    std::vector<WIN32_FIND_DATAW> entries;
    NTSTATUS got;
    {
      SimDriver::Handle h = 0;
      got = rig_.driver->Create(path, {FILE_OPEN, 0, 0, 0}, &h);
      if (h != 0) {
        got = rig_.driver->FindFiles(h, &entries);
        rig_.driver->Close(h);
      }
    }
    // The exact refusal isn't compared here, because Lookup still reports a name below a file as
    // merely missing. Create checks the precise statuses.
    if (f.status != STATUS_SUCCESS) {
      EXPECT_NE(got, STATUS_SUCCESS);
      return;
    }
    const Obj& dir = model_[f.item];
    if (!dir.dir) {
      EXPECT_EQ(got, STATUS_NOT_A_DIRECTORY);
      return;
    }
    EXPECT_EQ(got, STATUS_SUCCESS);
    // Must stop on a mismatch, as the loop indexes the children with the number of entries.
    ASSERT_EQ(entries.size(), dir.children.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const Obj& c = model_[dir.children[i]];
      EXPECT_EQ(std::u16string(entries[i].cFileName), c.name);
      EXPECT_EQ(entries[i].nFileSizeLow, c.bytes.size());
      EXPECT_EQ((entries[i].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, c.dir);
    }
  }

  void Info() {
    auto h = AnyHandle();
    if (!h) return;
    const Obj& o = model_[handles_[*h]];
    last_ = "info";
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_EQ(rig_.driver->GetInfo(*h, &info), STATUS_SUCCESS);
    EXPECT_EQ(SizeOf(info), o.bytes.size());
    // An unlinked object that a handle still holds reports no links.
    EXPECT_EQ(info.nNumberOfLinks, o.linked ? 1u : 0u);
    EXPECT_EQ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, o.dir);
  }

  void CloseOne(SimDriver::Handle h) {
    last_ = "close";
    rig_.driver->Close(h);
    handles_.erase(h);
  }

  // Every file, linked or held by a handle, against the model, read straight
  // from its storage so that the check does not lean on the read callback.
  void CheckBytes() {
    std::vector<int> items;
    model_.Items(0, &items);
    for (const auto& [h, id] : handles_) {
      // Adds what the namespace walk can't reach. An object held by two handles is listed twice,
      // which merely repeats its check.
      if (!model_[id].linked) items.push_back(id);
    }
    for (int id : items) {
      const Obj& o = model_[id];
      if (o.dir) continue;
      tfileitem* item = ItemFor(id);
      ASSERT_NE(item, nullptr) << "no item for model object " << id;
      ASSERT_EQ(static_cast<uint64_t>(item->Size), o.bytes.size()) << "object " << id;
      if (o.bytes.empty()) continue;
      // Bytes from ZeroFrom on are zeros whatever the storage holds.
      Bytes actual(FileTree::RealBytes(item));
      // Kind tells where the bytes are: in the store behind Data, or in the item's own RAM block.
      // Empty files were skipped above, so nothing else may appear here.
      if (item->Kind == fkVram) {
        ASSERT_EQ(rig_.store.StoreRead(item->Data, actual.data(), actual.size()), STATUS_SUCCESS);
      } else {
        ASSERT_EQ(item->Kind, fkRam);
        if (!actual.empty()) std::memcpy(actual.data(), item->RamBlock(), actual.size());
      }
      actual.resize(o.bytes.size(), 0);
      ASSERT_EQ(actual, o.bytes) << "object " << id;
    }
  }

  // The record of a model object: through an open handle, or by its path.
  tfileitem* ItemFor(int id) {
    // Handles are tried first because a deleted object has no path. CheckBytes takes such objects
    // from handles_, so one is always found for them.
    for (const auto& [h, other] : handles_) {
      if (other == id) return rig_.ItemOf(h);
    }
    return rig_.Item(PathOf(id));
  }

  std::mt19937 rng_;
  VolumeRig rig_;
  Model model_;
  // Model id behind each open handle. Several handles may share an id, and entries are kept after
  // the object is unlinked.
  std::map<SimDriver::Handle, int> handles_;
  int step_ = 0;
  std::string last_;
};

TEST(RandomSequence, AgreesWithTheModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    Sequence(seed).Run(2000);
    // Run looks at the failures of the whole test, so after one the next seed would stop at its
    // first step anyway.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace orbelune::test

// Several threads at once on a drive served by several threads: reads,
// writes, renames, deletes and listings in one shared directory, each thread
// with names of its own, so that each can keep a model of its files and check
// every listing and every byte against it while the others run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mounted_drive.h"

namespace orbelune::e2e {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kWorkers = 4;
constexpr int kStepsEach = 300;
// Writes up to this long: the door splices those of 64 KiB and more.
constexpr size_t kLongestWrite = 192 << 10;
constexpr size_t kLongestFile = 1 << 20;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

bool ReadWhole(const std::string& path, Bytes* out) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out->clear();
  unsigned char buffer[64 << 10];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) out->insert(out->end(), buffer, buffer + n);
  close(fd);
  return n == 0;
}

// One thread's files as they must be: name -> bytes. The failures it met are
// collected as text, checked on the test's thread.
class Worker {
 public:
  Worker(std::string dir, int id)
      : dir_(std::move(dir)),
        prefix_("t" + std::to_string(id) + "-"),
        random_(static_cast<uint32_t>(1000 + id)) {}

  void Run() {
    for (int step = 0; step < kStepsEach && failures_.size() < 5; ++step) {
      switch (Pick(8)) {
        case 0:
        case 1:
        case 2:
          Write();
          break;
        case 3:
          Read();
          break;
        case 4:
          Rename();
          break;
        case 5:
          Delete();
          break;
        default:
          List();
          break;
      }
    }
  }

  // The listing's names of this thread must be the model's.
  void List() {
    std::set<std::string> mine;
    for (const std::string& name : Listing(dir_))
      if (name.compare(0, prefix_.size(), prefix_) == 0) mine.insert(name);
    std::set<std::string> want;
    for (const auto& [name, bytes] : files_) want.insert(name);
    if (mine != want) Fail("listing of " + prefix_ + " names differs from the model");
  }

  // Every file read back whole.
  void CheckAll() {
    for (const auto& [name, bytes] : files_) {
      Bytes got;
      if (!ReadWhole(Path(name), &got)) {
        Fail("cannot read " + name);
      } else if (got != bytes) {
        Fail(name + " differs from the model (" + std::to_string(got.size()) + " bytes, want " +
             std::to_string(bytes.size()) + ")");
      }
    }
  }

  const std::vector<std::string>& failures() const { return failures_; }
  const std::map<std::string, Bytes>& files() const { return files_; }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string NewName() { return prefix_ + std::to_string(Pick(12)); }
  void Fail(const std::string& what) { failures_.push_back(what); }

  // A name in use, or empty.
  std::string Existing() {
    if (files_.empty()) return {};
    auto it = files_.begin();
    std::advance(it, static_cast<long>(Pick(files_.size())));
    return it->first;
  }

  void Write() {
    const std::string name = Pick(3) == 0 || files_.empty() ? NewName() : Existing();
    Bytes& model = files_[name];
    const size_t length = 1 + Pick(Pick(2) == 0 ? 4096 : kLongestWrite);
    const size_t offset = Pick(kLongestFile - length);
    Bytes data(length);
    for (unsigned char& b : data) b = static_cast<unsigned char>(random_());
    int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return Fail("cannot open " + name + " to write");
    const ssize_t written = pwrite(fd, data.data(), length, static_cast<off_t>(offset));
    close(fd);
    if (written != static_cast<ssize_t>(length)) return Fail("short write to " + name);
    if (model.size() < offset + length) model.resize(offset + length, 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(offset));
  }

  void Read() {
    const std::string name = Existing();
    if (name.empty()) return;
    Bytes got;
    if (!ReadWhole(Path(name), &got)) return Fail("cannot read " + name);
    if (got != files_[name]) Fail(name + " read back different from the model");
  }

  // Onto a new name or over another file of this thread; half the time
  // while the file is open, and written through that descriptor after the
  // move.
  void Rename() {
    const std::string from = Existing();
    if (from.empty()) return;
    const std::string to = NewName();
    const int fd = Pick(2) == 0 ? open(Path(from).c_str(), O_WRONLY) : -1;
    if (rename(Path(from).c_str(), Path(to).c_str()) != 0) {
      if (fd >= 0) close(fd);
      return Fail("cannot rename " + from + " to " + to);
    }
    if (to != from) {
      Bytes bytes = std::move(files_[from]);
      files_.erase(from);
      files_[to] = std::move(bytes);
    }
    if (fd < 0) return;
    const unsigned char mark = static_cast<unsigned char>(random_());
    const ssize_t written = pwrite(fd, &mark, 1, 0);
    close(fd);
    if (written != 1) return Fail("cannot write to " + to + " through a descriptor of " + from);
    Bytes& model = files_[to];
    if (model.empty()) model.resize(1);
    model[0] = mark;
  }

  void Delete() {
    const std::string name = Existing();
    if (name.empty()) return;
    if (unlink(Path(name).c_str()) != 0) return Fail("cannot delete " + name);
    files_.erase(name);
  }

  std::string dir_;
  std::string prefix_;
  std::mt19937 random_;
  std::map<std::string, Bytes> files_;
  std::vector<std::string> failures_;
};

TEST(ParallelTest, ThreadsAtOnceKeepEveryNameAndByte) {
  if (std::string why = MountedDrive::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  MountedDrive drive;
  ASSERT_TRUE(drive.Start({"--threads", "4"})) << drive.Log();
  const std::string dir = drive.Path("shared");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

  std::vector<Worker> workers;
  for (int id = 0; id < kWorkers; ++id) workers.emplace_back(dir, id);
  std::vector<std::thread> threads;
  for (Worker& w : workers) threads.emplace_back([&w] { w.Run(); });
  for (std::thread& t : threads) t.join();

  std::set<std::string> all;
  for (Worker& w : workers) {
    w.List();
    w.CheckAll();
    for (const std::string& failure : w.failures()) ADD_FAILURE() << failure;
    for (const auto& [name, bytes] : w.files()) all.insert(name);
  }
  const std::vector<std::string> listed = Listing(dir);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), all);
  EXPECT_EQ(drive.Stop(), 0) << drive.Log();
}

}  // namespace
}  // namespace orbelune::e2e

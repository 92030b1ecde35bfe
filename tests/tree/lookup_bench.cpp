// How a directory's size costs its lookups, creates and deletes: the time to
// find the last child, to learn that a new name is free (as every create
// does), to create, and to find and unlink children spread over the whole
// directory. Prints the time per operation for each directory size and its
// ratio to the smallest one.
//
//   tree_lookup_bench [sizes...]      default: 1000 10000 100000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"
#include "tree/file_tree.h"

namespace orbelune {
namespace {

class NoView : public StoreView {
 public:
  void ShowMessage(const std::string&) override {}
  void SetDeviceLabel(const std::string&) override {}
};

std::u16string Name(size_t i) {
  const std::string text = "FILE" + std::to_string(i) + ".TXT";
  return std::u16string(text.begin(), text.end());
}

struct Timing {
  double foundNs;    // lookup of the last child
  double missingNs;  // lookup of a name that is not there (a create's scan)
  double createNs;   // scan plus append, averaged over a batch of new items
  double deleteNs;   // lookup plus unlink of children spread over the directory
};

double NsPerCall(size_t calls, const std::chrono::steady_clock::duration& elapsed) {
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

double Since(std::chrono::steady_clock::time_point start, size_t calls) {
  return NsPerCall(calls, std::chrono::steady_clock::now() - start);
}

// Each figure is the best of a few rounds: on a shared machine one lost time
// slice would otherwise swamp a round of a few hundred microseconds.
constexpr size_t kRounds = 5;

Timing Measure(size_t children) {
  SimCl cl{{}};
  SimOs os;
  NoView view;
  VramStore store(cl, os, view);
  FileTree tree(store, os);
  auto* dir = new tfileitem;
  dir->Name = dir->UpperName = u"DIR";
  dir->Kind = fkDirectory;
  FileTree::AppendChild(&tree.RootItem, dir);
  for (size_t i = 0; i < children; ++i) {
    auto* item = new tfileitem;
    item->Name = item->UpperName = Name(i);
    FileTree::AppendChild(dir, item);
  }

  const size_t calls = std::max<size_t>(20, 20000000 / children);
  // Few enough creates and deletes that the directory stays near its size;
  // the deletes are spread over it, so both finding a record and shifting
  // the entries behind it are paid at their average, and each round takes
  // other ones.
  const size_t batch = std::max<size_t>(1, std::min<size_t>(200, children / kRounds));
  const size_t stride = children / batch;
  const std::u16string missing = u"\\DIR\\NOT THERE.TXT";
  Timing t{1e300, 1e300, 1e300, 1e300};
  for (size_t round = 0; round < kRounds; ++round) {
    const std::u16string last = u"\\DIR\\" + dir->Children.back()->UpperName;
    size_t found = 0;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls; ++i) found += tree.LookupPath(last).status == STATUS_SUCCESS;
    t.foundNs = std::min(t.foundNs, Since(start, calls));
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls; ++i) found += tree.LookupPath(missing).status == STATUS_SUCCESS;
    t.missingNs = std::min(t.missingNs, Since(start, calls));
    if (found != calls) std::abort();

    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch; ++i) {
      const std::u16string path = u"\\DIR\\" + Name(children + round * batch + i);
      const LookupResult r = tree.LookupPath(path);
      if (r.status != STATUS_OBJECT_NAME_NOT_FOUND) std::abort();
      auto* item = new tfileitem;
      item->Name = item->UpperName = std::u16string(r.remainder);
      FileTree::AppendChild(r.item, item);
    }
    t.createNs = std::min(t.createNs, Since(start, batch));

    std::vector<std::u16string> doomed;
    for (size_t i = 0; i < batch; ++i) doomed.push_back(u"\\DIR\\" + Name(i * stride + round));
    start = std::chrono::steady_clock::now();
    for (const std::u16string& path : doomed) {
      const LookupResult r = tree.LookupPath(path);
      if (r.status != STATUS_SUCCESS) std::abort();
      tree.UnlinkItem(r.item);
    }
    t.deleteNs = std::min(t.deleteNs, Since(start, batch));
  }
  return t;
}

}  // namespace
}  // namespace orbelune

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  std::printf("%10s %14s %8s %14s %8s %14s %8s %14s %8s\n", "children", "find last ns", "ratio",
              "find missing", "ratio", "create ns", "ratio", "delete ns", "ratio");
  orbelune::Timing base{};
  for (size_t n : sizes) {
    const orbelune::Timing t = orbelune::Measure(n);
    if (base.foundNs == 0) base = t;
    std::printf("%10llu %14.0f %8.1f %14.0f %8.1f %14.0f %8.1f %14.0f %8.1f\n",
                static_cast<unsigned long long>(n), t.foundNs, t.foundNs / base.foundNs,
                t.missingNs, t.missingNs / base.missingNs, t.createNs, t.createNs / base.createNs,
                t.deleteNs, t.deleteNs / base.deleteNs);
  }
  return 0;
}

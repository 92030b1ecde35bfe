/*
 * Parses a textual fault list and builds a simulated OpenCL runtime that fails the transfers it
 * names. ParseSimFaults cuts the text at commas into SimTransferFault records; MakeSimOpenCl loads
 * them into the fault layer before handing the runtime out, so they are in place before the
 * caller's first transfer.
 */
#include "programs/linux/sim_opencl.h"

#include <cstdlib>

#include "platform/sim/sim_cl.h"

namespace orbelune {
namespace {

// The runtime must outlive the fault plan put in front of it; a base built
// before FaultyCl holds it.
struct SimHolder {
  SimCl sim{{SimPlatform{"Simulated OpenCL", {SimDevice{}}}}};
};

class FaultySimCl : private SimHolder, public FaultyCl {
 public:
  FaultySimCl() : FaultyCl(sim) {}
};

bool ParseCount(const std::string& text, uint64_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // Eighteen digits stay below 2^64, about 1.8e19, so strtoull cannot overflow.
  if (text.size() > 18) return false;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return *out > 0;
}

}  // namespace

bool ParseSimFaults(const std::string& text, std::vector<SimTransferFault>* faults,
                    std::string* error) {
  faults->clear();
  if (text == "none") return true;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Without a further comma, npos - start still covers the rest of the text, so the last item is
    // taken whole. An empty item, as after a trailing comma, has neither kind and is refused.
    const std::string item = text.substr(start, comma - start);
    SimTransferFault fault;
    const size_t at = item.find('@');
    const std::string kind = item.substr(0, at);
    std::string count = at == std::string::npos ? "" : item.substr(at + 1);
    const size_t x = count.find('x');
    bool ok = (kind == "read" || kind == "write");
    fault.read = kind == "read";
    // For "write@3x2", times becomes 2, count is cut to "3" and nth becomes 3: writes 3 and 4
    // fail.
    if (x != std::string::npos) {
      ok = ok && ParseCount(count.substr(x + 1), &fault.times);
      count.resize(x);
    }
    ok = ok && ParseCount(count, &fault.nth);
    if (!ok) {
      *error =
          "--sim-opencl takes none or KIND@N[xK],... with KIND read or write and N, K from 1, "
          "not '" +
          item + "'";
      return false;
    }
    faults->push_back(fault);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::unique_ptr<ClApi> MakeSimOpenCl(const std::vector<SimTransferFault>& faults) {
  auto cl = std::make_unique<FaultySimCl>();
  for (const SimTransferFault& f : faults) {
    // A transient failure: out of resources would mean a lost device.
    cl->Faults().FailNth(f.read ? ClCall::kEnqueueReadBuffer : ClCall::kEnqueueWriteBuffer, f.nth,
                         kClOutOfHostMemory, f.times);
  }
  return cl;
}

}  // namespace orbelune

// The simulated OpenCL runtime as the program's device, for tests on a real
// mount: `--sim-opencl FAULTS` serves the drive from host memory and fails
// the chosen transfers, so that a test sees what a failing device does to
// the requests, the status line and the program.
//
// FAULTS is "none" or a comma-separated list of KIND@N or KIND@NxK: transfer
// number N (counted from the start, 1 is the first) of KIND and the K - 1
// after it fail with CL_OUT_OF_RESOURCES. KIND is "write" (host to device:
// a write-back at eviction) or "read" (device to host: a fetch).
//
// Threads: the runtime is used by whichever thread holds the store, as the
// real one is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/cl_api.h"

namespace orbelune {

struct SimTransferFault {
  bool read = false;
  uint64_t nth = 0;
  uint64_t times = 1;
};

// False, with the reason in *error, when the text is not a fault list.
bool ParseSimFaults(const std::string& text, std::vector<SimTransferFault>* faults,
                    std::string* error);

// One GPU of 8 GiB whose buffers live in host memory (made when first used).
std::unique_ptr<ClApi> MakeSimOpenCl(const std::vector<SimTransferFault>& faults);

}  // namespace orbelune

// The one translation from the volume's NTSTATUS answers to errno values.
#pragma once

#include "core/ntstatus.h"

namespace orbelune {

// A positive errno, or 0 for success. STATUS_END_OF_FILE is not an error for
// a read; the read path handles it before asking here.
int ErrnoFromStatus(NTSTATUS status);

}  // namespace orbelune

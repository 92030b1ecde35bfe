// What the benchmarks share: a store view that prints only its messages (and
// keeps the device's name), and a stopwatch.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "store/vram_store.h"

namespace orbelune::bench {

class QuietView : public StoreView {
 public:
  void ShowMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  void SetDeviceLabel(const std::string& text) override { Label = text; }
  std::string Label;
};

inline double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orbelune::bench

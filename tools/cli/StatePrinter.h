// Prints each recorder state as "state: 0x%X name" and keeps them, for the
// command-line drivers.
#pragma once

#include <cstdint>
#include <vector>

#include "recording_kit/KVRecorder.h"

namespace kv::cli {

const char* stateName(int32_t state);

class StatePrinter : public KVRecorderDelegate {
 public:
  void recorder(KVRecorder&, int32_t state) override;
  bool has(int32_t state) const;
  std::vector<int32_t> states;
};

}  // namespace kv::cli

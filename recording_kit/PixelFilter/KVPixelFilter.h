// Base of the kit's CPU pixel filters; it adds nothing of its own.
#pragma once

class KVPixelFilter {
 public:
  virtual ~KVPixelFilter() = default;
};

// An API object whose account update retries after failures: after the
// n-th failure it waits n seconds (off the main thread) and tries again on
// the main queue, at most `counter` times in the object's whole life; then
// the caller's failure block gets the last error.
#pragma once

#include <cstdint>
#include <memory>

#include "KTComm/RESTful/KTRestfulKova.h"

class KTRestfulAgain : public KTRestfulKova {
 public:
  // A new API object (user id and token empty until updateUserID) that
  // retries up to count times; a negative count means none.
  static std::shared_ptr<KTRestfulAgain> initWithCounter(int32_t count);

  void updateAccountWithRegister(std::shared_ptr<KTRegister> reg, KTAccountBlock success,
                                 KTFailureBlock failure) override;

  int32_t counter() const { return counter_; }
  int32_t curCounter() const { return curCounter_; }

 private:
  explicit KTRestfulAgain(int32_t count) : counter_(count < 0 ? 0 : count) {}

  // Main thread only, like every use of the object.
  int32_t counter_ = 0;
  int32_t curCounter_ = 0;  // failures handled so far; never reset
};

// The completion of a provider's running authorisation, kept so that it runs
// exactly once and always on the main queue, whatever ends the flow first
// (answer, cancel, time limit, a newer authorisation).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/social/Provider.h"

namespace kv::social {

class PendingCompletion {
 public:
  explicit PendingCompletion(std::string provider) : provider_(std::move(provider)) {}

  // Keeps the completion of a new authorisation and returns its id; a
  // running one is ended as cancelled first.
  uint64_t begin(Provider::Completion completion);
  // Posts the result to the completion of authorisation `id` when that is
  // still the running one; returns whether it did. Ends the authorisation.
  bool finish(uint64_t id, AuthResult result);
  // The same for whichever authorisation is running.
  bool finishCurrent(AuthResult result);

  bool pending() const;
  // The running authorisation's id (0 when none runs).
  uint64_t current() const;

 private:
  static void post(Provider::Completion completion, AuthResult result);

  const std::string provider_;
  mutable std::mutex mutex_;
  Provider::Completion completion_;
  uint64_t current_ = 0;
  uint64_t next_ = 0;
};

}  // namespace kv::social

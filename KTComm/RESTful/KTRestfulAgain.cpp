/*
 * Retries a failed account update. Each failure bumps a counter that is never reset. Until the
 * counter passes the limit, the update runs again on the main queue after waiting that many
 * seconds. After that, the caller's failure block gets the last error.
 */
#include "KTComm/RESTful/KTRestfulAgain.h"

#include <chrono>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/Log.h"

std::shared_ptr<KTRestfulAgain> KTRestfulAgain::initWithCounter(int32_t count) {
  return std::shared_ptr<KTRestfulAgain>(new KTRestfulAgain(count));
}

void KTRestfulAgain::updateAccountWithRegister(std::shared_ptr<KTRegister> reg, KTAccountBlock success,
                                               KTFailureBlock failure) {
  // The lambdas hold self, so the object stays alive until the retry chain ends.
  auto self = std::static_pointer_cast<KTRestfulAgain>(shared_from_this());
  if (!runOnMainThread([self, reg, success, failure] { self->updateAccountWithRegister(reg, success, failure); }))
    return;
  KTRestfulKova::updateAccountWithRegister(
      reg, success, [self, reg, success, failure](const std::optional<KTError>& error) {
        // Post-increment: with counter_ 2, failures one and two see old 0 and 1 and retry after 1
        // and 2 seconds. The third failure sees 2 and fails. Invalid-parameter and parse failures,
        // which carry no error, count too.
        const int32_t old = self->curCounter_++;
        if (old >= self->counter_) {
          if (failure) failure(error);
          return;
        }
        // Waits off the main thread, then tries again on it.
        const auto delay = std::chrono::seconds(self->curCounter_);
        kv::dispatch::dispatchAfter(kv::dispatch::Priority::Low, delay, [self, reg, success, failure] {
          kv::dispatch::postMain([self, reg, success, failure] {
            KV_LOG_DEBUG("Try again, curCounter=%d, counter=%d", self->curCounter_, self->counter_);
            self->updateAccountWithRegister(reg, success, failure);
          });
        });
      });
}

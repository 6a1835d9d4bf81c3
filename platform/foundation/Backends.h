// The program's replaceable backends in one registry: factories (movie
// writer, display source, audio source, muxer…), clocks and the few timings
// tests shorten. Product code only reads a slot; tests replace one for a
// scope with Backends::Override, which puts the previous value back when it
// ends, so no test can leak a fake into the next one.
//
// A slot lives beside the component that reads it (a function-local static
// returned by that component, e.g. `MovieWriter::factorySlot()`, allocated
// and never destroyed because threads still running at exit may read it),
// and names itself here when first used, so `Backends::names()` lists every
// seam the running program has touched.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kv::foundation {

class Backends {
 public:
  template <class T>
  class Slot;
  template <class T>
  class Override;

  // Names of the slots made so far, in the order they were made.
  static std::vector<std::string> names();
  // True while any override is active on the named slot.
  static bool overridden(const std::string& name);

 private:
  static void enrol(const char* name);
  static void noteOverride(const char* name, int delta);
};

template <class T>
class Backends::Slot {
 public:
  // `fallback` is what the slot gives while no override is active; for a
  // factory it is usually an empty function meaning "the real one".
  Slot(const char* name, T fallback) : name_(name), value_(std::move(fallback)) { Backends::enrol(name_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // A copy, so a caller never holds the lock while it uses the value.
  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  const char* name() const { return name_; }

 private:
  friend class Override<T>;
  T exchange(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(value_, value);
    return value;
  }

  const char* name_;
  mutable std::mutex mutex_;
  T value_;
};

// Replaces a slot's value while it lives. Overrides nest: each puts back the
// value it found, so they must end in reverse order (as scopes do).
template <class T>
class Backends::Override {
 public:
  Override(Slot<T>& slot, T value) : slot_(slot), previous_(slot.exchange(std::move(value))) {
    Backends::noteOverride(slot_.name(), +1);
  }
  ~Override() {
    slot_.exchange(std::move(previous_));
    Backends::noteOverride(slot_.name(), -1);
  }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Slot<T>& slot_;
  T previous_;
};

}  // namespace kv::foundation

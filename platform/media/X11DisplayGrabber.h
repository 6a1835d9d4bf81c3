// The X11 root window as a display source: MIT-SHM (one shared-memory
// segment per grabber) with XGetImage as the fallback. X errors fail the
// frame instead of ending the process, and a display that changes size is
// followed: the next frame has the new size. With XDamage, grabChanges
// reads only the rows that changed since the last grab, and nothing at all
// from a screen that did not change.
#pragma once

#include <memory>
#include <string>

#include "platform/media/DisplaySource.h"

namespace kv::media {

class X11DisplayGrabber : public DisplaySource {
 public:
  struct Options {
    std::string displayName;      // "" = $DISPLAY
    bool useSharedMemory = true;  // false forces XGetImage
    // Follow size changes from the root window's events as they come; when
    // false, a change is only noticed through the grab that it makes fail.
    bool watchResizes = true;
    // Follow what changes through XDamage (when the server has it and frames
    // come through shared memory); when false every grab reads everything.
    bool watchDamage = true;
  };
  // nullptr when the display cannot be opened or its pixels are not 32-bit
  // true colour.
  static std::unique_ptr<X11DisplayGrabber> open(const Options& options);
  static std::unique_ptr<X11DisplayGrabber> open() { return open(Options{}); }
  ~X11DisplayGrabber() override;
  X11DisplayGrabber(const X11DisplayGrabber&) = delete;
  X11DisplayGrabber& operator=(const X11DisplayGrabber&) = delete;

  bool size(int* width, int* height) override;
  bool grab(FrameView* frame) override;
  bool grabChanges(FrameView* frame, FrameChange* change) override;

  // True while frames come through a shared-memory segment.
  bool usesSharedMemory() const;
  // True when changes are followed through XDamage.
  bool watchesDamage() const;

 private:
  struct Impl;
  explicit X11DisplayGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::media

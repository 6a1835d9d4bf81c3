// Feeds the primary screen's size and orientation to the kits, now and on
// every change. QScreen may only be read on the GUI thread, so the kits read
// the copies kept in DeviceInfo and DeviceOrientation.
#pragma once

void followPrimaryScreen();

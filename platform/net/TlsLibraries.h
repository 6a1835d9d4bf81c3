// The TLS and HTTP libraries' one-time set-up. Programs call it at start,
// on the main thread before any other thread runs: set up first on a
// worker thread, OpenSSL keeps that thread's state for the rest of the
// process, which leak checkers then report.
#pragma once

namespace kv::net {

// OpenSSL, then libcurl; once per process, later calls do nothing.
void initializeTlsLibraries();

}  // namespace kv::net

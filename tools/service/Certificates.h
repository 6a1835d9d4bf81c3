// The stand-in service's TLS material: a private certificate authority and a
// server certificate it signs for 127.0.0.1 and localhost, written out so that
// clients can trust the CA file.
#pragma once

#include <filesystem>
#include <string>

namespace kv::service {

struct CertificateFiles {
  std::string caFile;    // the CA certificate clients trust (PEM)
  std::string certFile;  // the server certificate (PEM)
  std::string keyFile;   // the server's private key (PEM, mode 0600)
};

// Makes a new CA and a server certificate valid for IP 127.0.0.1 and DNS
// localhost, writes them as "ca.pem", "server.pem" and "server.key" into the
// folder (created with mode 0700 when missing) and returns their paths. The
// CA's key is never written: nothing else may sign with it.
// Throws std::runtime_error when OpenSSL or the file system fails.
CertificateFiles makeCertificates(const std::filesystem::path& folder, int validDays = 7);

}  // namespace kv::service

#include "TestCA.h"

#include <stdexcept>

namespace kv::test {

TestCA::TestCA() : dir_(std::make_unique<TempDir>("kvca")) {
  const std::string d = dir_->str();
  // set -e stops at the first failing step. Both certificates last 2 days. The server certificate
  // carries the IP and DNS subject names plus serverAuth, so clients checking against ca.pem
  // accept 127.0.0.1.
  const std::string script =
      "set -e; cd '" + d +
      "';"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
      " -subj '/CN=Kova Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1;"
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' >/dev/null 2>&1;"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > ext.cnf;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
      " -days 2 -extfile ext.cnf >/dev/null 2>&1";
  std::string out;
  // The script runs inside the folder, so its outputs land where caFile, certFile and keyFile
  // look.
  writeFile(dir_->path() / "make.sh", script);
  if (runCommand("sh '" + d + "/make.sh'", &out) != 0) throw std::runtime_error("could not make the test CA: " + out);
}

const TestCA& TestCA::shared() {
  // A function-local static is built once even with concurrent first calls, and its folder is
  // removed at process exit.
  static TestCA ca;
  return ca;
}

}  // namespace kv::test

#include "tools/service/KovaService.h"

#include <stdexcept>

#include "tools/service/RestServer.h"

namespace kv::service {

struct KovaService::Ingest {};

KovaService::KovaService(ServiceOptions options) : options_(std::move(options)) {}

KovaService::~KovaService() { stop(); }

void KovaService::start() {
  const bool given = !options_.certFile.empty() || !options_.keyFile.empty() || !options_.caFile.empty();
  if (given) {
    if (options_.certFile.empty() || options_.keyFile.empty() || options_.caFile.empty())
      throw std::runtime_error("give the certificate, its key and the CA file together");
    for (const auto& f : {options_.certFile, options_.keyFile, options_.caFile})
      if (!std::filesystem::is_regular_file(f)) throw std::runtime_error("no such file: " + f);
    certs_ = CertificateFiles{options_.caFile, options_.certFile, options_.keyFile};
  } else {
    if (options_.certDir.empty()) throw std::runtime_error("no folder for the certificates");
    certs_ = makeCertificates(options_.certDir);
  }

  rest_ = std::make_unique<RestServer>(state_, certs_.certFile, certs_.keyFile, options_.log);
  apiPort_ = rest_->start(options_.apiPort);
  state_.setWebBase("https://127.0.0.1:" + std::to_string(apiPort_));
}

void KovaService::stop() {
  if (rest_) rest_->stop();
  rest_.reset();
  ingest_.reset();
}

std::string KovaService::baseURL() const { return "https://127.0.0.1:" + std::to_string(apiPort_); }

}  // namespace kv::service

/*
 * Makes a self-signed TLS identity and runs an httplib server on its own thread, noting requests
 * so that a test can inspect them. A pre-routing hook appends to the list under one mutex, and the
 * test thread reads or clears it under the same mutex while serving goes on. The port is known
 * only after Start, so URLs are built after it. Stop raises a flag and wakes stalled handlers
 * before it joins the thread.
 */
#include "testing/loopback_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace tarvex::testing {

namespace {

namespace fs = std::filesystem;

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<TlsFiles> WriteSelfSignedCertificate(const fs::path& dir) {
  fs::create_directories(dir);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Error("key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X.509 versions count from zero: 2 means v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Backdated by an hour, so a slightly slow clock does not find the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the host in the URL against these names; a numeric host needs an IP entry, not a
  // DNS one.
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so signing comes last. X509_sign returns the
  // signature's length, 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error("signing failed");
  TlsFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  std::unique_ptr<FILE, FileCloser> c(std::fopen(files.certPath.c_str(), "wb"));
  std::unique_ptr<FILE, FileCloser> k(std::fopen(files.keyPath.c_str(), "wb"));
  if (!c || !k || PEM_write_X509(c.get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("cannot write the certificate files");
  }
  return files;
}

LoopbackServer::LoopbackServer(const TlsFiles* tls) : tls_(tls != nullptr) {
  if (tls != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(tls->certPath.c_str(), tls->keyPath.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Unhandled passes the request on to the registered handlers. The hook keeps `this`, so the
  // object must stay at its address.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    SeenRequest seen{req.method, req.path, req.target, req.headers, req.body};
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Bound and listening already: connections made from now on wait in the backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server thread runs its accept loop.
  while (!server_->is_running()) std::this_thread::yield();
}

void LoopbackServer::Stop() {
  {
    // Set under the mutex, so a waiter between its check and its sleep cannot miss the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::URL(std::string_view path) const {
  return Format("%s://127.0.0.1:%d%s", tls_ ? "https" : "http", port_, std::string(path));
}

std::vector<SeenRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t LoopbackServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void LoopbackServer::ClearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

// Returns true at once if Stop has already begun.
bool LoopbackServer::WaitUntilStopping(std::chrono::milliseconds max) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, max, [this] { return stopping_; });
}

// child_ is set only for a tinyproxy process; the in-process proxy stops when relay_ is destroyed.
ForwardProxy::~ForwardProxy() {
  if (child_) {
    (void)child_->Kill(true);
    (void)child_->Wait();
  }
}

std::string ForwardProxy::URL() const { return Format("http://127.0.0.1:%d", port_); }

std::string ForwardProxy::LogText() const {
  std::ifstream in(log_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tarvex::testing

#pragma once
// A loopback update server: serves the update manifest at GET /api/version and installers at
// paths of the test's choice, and signs manifests with an Ed25519 key pair of its own.
//
// Point an Updater at it with base_url() and public_key(). Manifests are served exactly as given
// (sign them with signed() first, or tamper with them after), so tests can send anything from a
// good manifest to a broken body. Requests are recorded by the underlying FakeHttpServer.

#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

class FakeUpdateServer {
 public:
  static constexpr std::string_view kManifestPath = "/api/version";

  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  FakeHttpServer& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }
  // The server's public key as 44 characters of URL-safe base64.
  const std::string& public_key() const { return public_key_; }

  // The URL-safe base64 signature over the canonical payload of `fields`' signed keys.
  std::string sign(const Json& fields) const;
  // `manifest` with `signature` set to sign(manifest).
  Json signed_manifest(Json manifest) const;
  // A signed manifest offering `installer` at `download_path` on this server (sha256 and size of
  // those bytes; the product "Quillmarsh").
  Json manifest_for(std::string_view version, std::string_view installer,
                    std::string_view download_path = "/download/setup.exe") const;

  // Answers GET /api/version with `manifest` compactly serialised (as given, not re-signed), or
  // with any body and status.
  void serve_manifest(const Json& manifest);
  void serve_manifest_body(std::string body, int status = 200);
  // Answers GET `path` with the installer bytes; enqueue_installer() queues successive answers.
  void serve_installer(std::string path, std::string bytes);
  void enqueue_installer(std::string path, FakeResponse response);

  std::vector<RecordedRequest> manifest_requests() const { return http_.requests_to(kManifestPath); }

 private:
  FakeHttpServer http_;
  void* key_ = nullptr;  // EVP_PKEY, kept opaque so the header stays free of OpenSSL
  std::string public_key_;
};

}  // namespace brightloom::testing

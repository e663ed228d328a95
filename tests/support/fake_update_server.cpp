/*
 * Generates a fresh Ed25519 key pair for each instance and publishes the public half as text, so a
 * client under test can verify what this server signs. Manifests are built, signed over their
 * canonical payload and then registered as HTTP answers in separate steps. A test can therefore
 * alter a manifest between signing and serving. The payload comes from the updater's own
 * canonical_manifest_payload(), so both sides agree on the signed bytes.
 */
#include "support/fake_update_server.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "brightloom/base/base64.h"
#include "brightloom/base/hashing.h"
#include "brightloom/runtime/updater.h"

namespace brightloom::testing {
namespace {

EVP_PKEY* as_key(void* key) { return static_cast<EVP_PKEY*>(key); }

}  // namespace

FakeUpdateServer::FakeUpdateServer() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  key_ = key;
  unsigned char raw[32];
  std::size_t len = sizeof(raw);
  // A raw Ed25519 public key is exactly 32 bytes; any other length is refused rather than encoded.
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof(raw)) {
    throw std::runtime_error("Ed25519 public key unavailable");
  }
  public_key_ = base64url_encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

FakeUpdateServer::~FakeUpdateServer() { EVP_PKEY_free(as_key(key_)); }

std::string FakeUpdateServer::sign(const Json& fields) const {
  const std::string payload = canonical_manifest_payload(fields);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof(sig);
  // Ed25519 does its own hashing, so no digest is named and the whole payload goes through the
  // one-shot EVP_DigestSign. The chain stops at a null context, and EVP_MD_CTX_free accepts null,
  // so cleanup runs on success and failure alike before the throw.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, as_key(key_)) == 1 &&
                  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                                 payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

Json FakeUpdateServer::signed_manifest(Json manifest) const {
  // The right side of an assignment is evaluated first (since C++17), so sign() runs before a
  // missing "signature" key is added.
  manifest["signature"] = sign(manifest);
  return manifest;
}

Json FakeUpdateServer::manifest_for(std::string_view version, std::string_view installer,
                                    std::string_view download_path) const {
  Json manifest = Json::object();
  manifest["product"] = "Quillmarsh";
  manifest["version"] = std::string(version);
  // Hash and size come from the same bytes, so the test must serve exactly these at
  // `download_path`; this call registers no installer.
  manifest["sha256"] = sha256_hex(installer);
  manifest["size"] = installer.size();
  manifest["download_url"] = http_.url(download_path);
  manifest["expires_at"] = "2099-01-01T00:00:00Z";
  // Signing comes last, once all the fields are in place.
  return signed_manifest(std::move(manifest));
}

void FakeUpdateServer::serve_manifest(const Json& manifest) {
  http_.on("GET", std::string(kManifestPath), FakeResponse::json(loose::dump_compact(manifest)));
}

void FakeUpdateServer::serve_manifest_body(std::string body, int status) {
  http_.on("GET", std::string(kManifestPath), FakeResponse::json(std::move(body), status));
}

void FakeUpdateServer::serve_installer(std::string path, std::string bytes) {
  http_.on("GET", std::move(path), FakeResponse::bytes(std::move(bytes)));
}

void FakeUpdateServer::enqueue_installer(std::string path, FakeResponse response) {
  http_.enqueue("GET", std::move(path), std::move(response));
}

}  // namespace brightloom::testing

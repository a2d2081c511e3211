// The release feed: which version is current, where its update archive lies and how to
// recognise it (SHA-256 and size), signed with Ed25519 so a holder of the release public key
// can trust it; plus the release key pair. The `update` command is its only caller, a tool
// for whoever publishes a release: nothing here downloads or installs anything. File
// formats: FEED_FORMAT.md beside this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::update {

struct Feed {
  std::string Version;
  std::string MinVersion;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string PublishedAt;
  std::string Notes;

  // The first rule the feed breaks, in the rules' order.
  Status Validate() const;
};

// The feed file's bytes: SHA-256 lower-cased, published now, validated, JSON indented by two
// spaces with a final newline.
Result<std::string> NewFeed(std::string_view version, std::string_view min_version, std::string_view url,
                            std::string_view sha256, int64_t size, std::string_view notes);

// A feed file decoded (member names matched without regard to case, a later member winning,
// unknown members ignored) and validated.
Result<Feed> Parse(std::string_view data);

// Writes dir/update.key (seed, 0600) and dir/update.pub (0644); returns the public key's hex.
// Refuses to replace an existing key unless force.
Result<std::string> Keygen(const std::string& dir, bool force);

// The 64-byte Ed25519 private key of a key file holding the 32-byte seed in hex.
Result<SecretBytes> LoadPrivateKey(const std::string& path);

// The pure Ed25519 signature of message, as 128 lowercase hex digits.
Result<std::string> Sign(const SecretBytes& private_key, std::string_view message);

// Success when sig_text (hex) is the signature of message by pub_text (hex); both trimmed.
Status Verify(std::string_view pub_text, std::string_view message, std::string_view sig_text);

}  // namespace varnox::update

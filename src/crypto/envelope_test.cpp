#include "crypto/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/labels.h"

namespace varnox::crypto {
namespace {

using ::testing::StartsWith;

const std::string kKey(32, 'K');
const std::string kKek(32, 'E');
const std::string kSalt(16, 'S');

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An envelope assembled by hand from its fields, with a correct MAC under kek.
std::string Assemble(uint8_t version, uint32_t iters, std::string_view salt, std::string_view wrapped,
                     std::string_view kek = kKek) {
  std::string e = "VXKEY3";
  e += '\0';
  e += static_cast<char>(version);
  e += '\x01';
  e += U32(iters);
  e += static_cast<char>(salt.size());
  e.append(salt);
  e += U32(static_cast<uint32_t>(wrapped.size()));
  e.append(wrapped);
  SecretBytes mac_key = DeriveKey(kek, kLabelEnvelopeMAC, 32);
  return e + HMACSM3(mac_key.view(), e);
}

std::string Wrap(std::string_view salt = kSalt, uint8_t kind = 1, uint32_t iters = 210000) {
  auto e = WrapEnvelope(kKey, kKek, kind, iters, salt);
  EXPECT_TRUE(e) << e.error().message();
  return e ? *e : "";
}

TEST(Envelope, RoundTripKeepsHeaderFields) {
  struct Case {
    std::string salt;
    uint8_t kind;
    uint32_t iters;
    size_t size;
  };
  Case cases[] = {{kSalt, 1, 210000, 130}, {"", 0, 1, 114}, {std::string(255, 's'), 7, 5000000, 369}};
  for (auto& c : cases) {
    std::string env = Wrap(c.salt, c.kind, c.iters);
    EXPECT_EQ(env.size(), c.size);
    EXPECT_EQ(env.substr(0, 8), std::string("VXKEY3\0\x01", 8));
    EXPECT_EQ(static_cast<uint8_t>(env[13]), c.salt.size());
    auto u = UnwrapEnvelope(env, kKek);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->key.view(), kKey);
    EXPECT_EQ(u->kind, c.kind);
    EXPECT_EQ(u->iterations, c.iters);
    EXPECT_EQ(u->salt, c.salt);
    auto h = ReadEnvelopeHeader(env);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, c.kind);
    EXPECT_EQ(h->iterations, c.iters);
    EXPECT_EQ(h->salt, c.salt);
  }
}

TEST(Envelope, FreshIVEachWrap) {
  std::string a = Wrap(), b = Wrap();
  EXPECT_NE(a, b);
  for (auto* e : {&a, &b}) {
    auto u = UnwrapEnvelope(*e, kKek);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->key.view(), kKey);
  }
}

TEST(Envelope, WrapRefusals) {
  struct Case {
    std::string key, kek, salt, text;
  };
  Case cases[] = {
      {std::string(31, 'k'), kKek, kSalt, "crypto: 密钥长度必须为 32"},
      {std::string(33, 'k'), kKek, kSalt, "crypto: 密钥长度必须为 32"},
      {kKey, std::string(31, 'e'), kSalt, "crypto: 密钥长度必须为 32"},
      {kKey, "", kSalt, "crypto: 密钥长度必须为 32"},
      {kKey, kKek, std::string(256, 's'), "crypto: salt 过长"},
  };
  for (auto& c : cases) {
    auto e = WrapEnvelope(c.key, c.kek, 0, 210000, c.salt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.text);
  }
}

TEST(Envelope, StructuralErrorsInOrder) {
  std::string good = Wrap();
  std::string bad_magic_48(48, 'X');
  std::string bad_magic_49(49, 'X');
  std::string v2 = good;
  v2[7] = 2;
  v2.replace(9, 4, U32(0));  // the version is checked before the iteration count
  std::string salt_past_end = good;
  salt_past_end[13] = '\xff';
  std::string nul_byte = good;
  nul_byte[6] = '1';
  struct Case {
    std::string name, env;
    const Error* sentinel;
    std::string text;
  };
  Case cases[] = {
      {"48 bytes, wrong magic", bad_magic_48, &ErrShort, ""},
      {"empty", "", &ErrShort, ""},
      {"49 bytes, wrong magic", bad_magic_49, &ErrMagic, ""},
      {"byte 6 not zero", nul_byte, &ErrMagic, ""},
      {"version 2", v2, nullptr, "crypto: 不支持的信封版本 2"},
      {"iterations 0", Assemble(1, 0, kSalt, std::string(64, 'w')), nullptr, "crypto: 信封 KDF 迭代数异常: 0"},
      {"iterations 5000001", Assemble(1, 5000001, kSalt, std::string(64, 'w')), nullptr,
       "crypto: 信封 KDF 迭代数异常: 5000001"},
      {"iterations 2^32-1", Assemble(1, 0xffffffff, kSalt, std::string(64, 'w')), nullptr,
       "crypto: 信封 KDF 迭代数异常: 4294967295"},
      {"salt length past the end", salt_past_end, &ErrShort, ""},
      {"one byte appended", good + "x", &ErrShort, ""},
      {"one byte cut", good.substr(0, good.size() - 1), &ErrShort, ""},
      {"C too large", Assemble(1, 1, kSalt, std::string(64, 'w')).replace(30, 4, U32(65)), &ErrShort, ""},
      {"C huge", Assemble(1, 1, kSalt, std::string(64, 'w')).replace(30, 4, U32(0xffffffff)), &ErrShort, ""},
  };
  for (auto& c : cases) {
    auto u = UnwrapEnvelope(c.env, kKek);
    ASSERT_FALSE(u) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(u.error(), *c.sentinel)) << c.name << ": " << u.error().message();
    } else {
      EXPECT_EQ(u.error().message(), c.text) << c.name;
    }
    // The header view applies the same checks.
    auto h = ReadEnvelopeHeader(c.env);
    EXPECT_FALSE(h) << c.name;
  }
}

TEST(Envelope, EveryChangedByteIsCaught) {
  std::string good = Wrap();
  size_t salt_len = kSalt.size();
  for (size_t i = 0; i < good.size(); i++) {
    std::string env = good;
    env[i] ^= 0x01;
    auto u = UnwrapEnvelope(env, kKek);
    ASSERT_FALSE(u) << i;
    const Error& e = u.error();
    if (i <= 6) {
      EXPECT_TRUE(Is(e, ErrMagic)) << i;
    } else if (i == 7) {
      EXPECT_EQ(e.message(), "crypto: 不支持的信封版本 0");
    } else if (i >= 9 && i <= 12 &&
               !ValidIters(ReadEnvelopeHeader(good)->iterations ^ (uint32_t{1} << (8 * (12 - i))))) {
      EXPECT_THAT(e.message(), StartsWith("crypto: 信封 KDF 迭代数异常: ")) << i;
    } else if (i == 13 || (i >= 14 + salt_len && i < 18 + salt_len)) {
      EXPECT_TRUE(Is(e, ErrShort)) << i;  // a length field no longer adds up
    } else {
      EXPECT_TRUE(Is(e, ErrMAC)) << i << ": " << e.message();  // kind, salt, body or MAC
    }
  }
}

TEST(Envelope, WrongKekIsMACError) {
  std::string env = Wrap();
  for (std::string kek : {std::string(32, 'F'), std::string(31, 'E'), std::string()}) {
    auto u = UnwrapEnvelope(env, kek);
    ASSERT_FALSE(u);
    EXPECT_TRUE(Is(u.error(), ErrMAC)) << u.error().message();
  }
}

TEST(Envelope, BodyErrorsBehindAValidMAC) {
  SecretBytes k16 = DeriveKey(kKek, kLabelSM4Key, 16);
  auto short_key = SM4EncryptRaw(kKek, std::string(16, 'k'));
  ASSERT_TRUE(short_key);
  struct Case {
    std::string name, wrapped;
    const Error* sentinel;
    std::string prefix;
  };
  Case cases[] = {
      {"C below 32", std::string(16, 'w'), &ErrShort, ""},
      {"C zero", "", &ErrShort, ""},
      {"16-byte key inside", *short_key, nullptr, "crypto: 解出密钥长度错误"},
      {"C not a multiple of 16", std::string(40, 'w'), nullptr, "crypto: sm4 decrypt rc="},
  };
  for (auto& c : cases) {
    auto u = UnwrapEnvelope(Assemble(1, 210000, kSalt, c.wrapped), kKek);
    ASSERT_FALSE(u) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(u.error(), *c.sentinel)) << c.name << ": " << u.error().message();
    } else {
      EXPECT_THAT(u.error().message(), StartsWith(c.prefix)) << c.name;
      EXPECT_FALSE(Is(u.error(), ErrMAC)) << c.name;
    }
  }
}

}  // namespace
}  // namespace varnox::crypto

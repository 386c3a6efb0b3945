// The password-wrapped secret-key reader, raw and in its armour. The first
// byte picks the mode:
//   0  raw blob: password length (1 byte), password, blob
//   1  armoured blob: password length, password, armour text
//   2  sealed here: level, password length, password, salt (16), nonce (12),
//      byte position (2), XOR mask (1), password XOR mask (1); the blob of the
//      fixed secret key is damaged at that position (mask 0: left intact)
//      and opened, possibly with a changed password
// Every result must match a model of the blob layout built from HKDF and
// AES-256-GCM (RFC 5869, SP 800-38D); an intact blob under its password must
// give back the key, and any change must be refused.
#include <cstring>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "fixtures.hpp"
#include "key_text.hpp"
#include "key_wrap.hpp"

namespace {

using korvix::ErrorKind;
using korvix::SecurityLevel;
using korvix::fuzz::Bytes;

// What unwrap_secret_key must return for (blob, password): the first failed
// header check, else the verdict of opening the body, else the key and level.
struct Expected {
    bool ok = false;
    ErrorKind kind = ErrorKind::Decryption;
    const char* message = nullptr;
    std::vector<std::uint8_t> secret_key;
    SecurityLevel level = SecurityLevel::MlKem512;
};

Expected refusal(ErrorKind kind, const char* message) {
    Expected e;
    e.kind = kind;
    e.message = message;
    return e;
}

// Layout: "KXPK" | version 1 | level 0..2 | salt 16 | nonce 12 | ciphertext | tag 16.
Expected model_unwrap(Bytes blob, Bytes password) {
    if (blob.size() < 50) return refusal(ErrorKind::KeySerialization, korvix::kMsgWrapTooShort);
    if (std::memcmp(blob.data(), "KXPK", 4) != 0) return refusal(ErrorKind::KeySerialization, korvix::kMsgWrapBadMagic);
    if (blob[4] != 1) return refusal(ErrorKind::KeySerialization, korvix::kMsgWrapBadVersion);
    if (blob[5] > 2) return refusal(ErrorKind::KeySerialization, korvix::kMsgWrapBadLevel);
    std::array<std::uint8_t, 32> key;
    korvix::derive_wrap_key(password, blob.subspan<6, 16>(), key);
    const korvix::aead::Aes256Gcm cipher(key);
    const Bytes body = blob.subspan(34, blob.size() - 50);
    Expected e;
    e.secret_key.resize(body.size());
    if (!cipher.open(blob.subspan<22, 12>(), {}, body, blob.last<16>(), e.secret_key))
        return refusal(ErrorKind::Decryption, nullptr);
    e.level = static_cast<SecurityLevel>(blob[5]);
    if (body.size() != korvix::secret_key_size(e.level)) return refusal(ErrorKind::Decryption, nullptr);
    e.ok = true;
    return e;
}

// `original`: the key an intact blob holds, when the blob was sealed here;
// `intact`: whether blob and password are as sealed.
struct Sealed {
    Bytes original;
    bool intact;
};

void check_unwrap(Bytes blob, Bytes password, const Sealed* sealed = nullptr) {
    const Expected want = model_unwrap(blob, password);
    const auto got = korvix::unwrap_secret_key(blob, password);
    KORVIX_FUZZ_CHECK(got.ok() == want.ok);
    if (sealed != nullptr) KORVIX_FUZZ_CHECK(got.ok() == sealed->intact);
    if (!got) {
        KORVIX_FUZZ_CHECK(got.error().kind == want.kind);
        const char* message = got.error().message;
        KORVIX_FUZZ_CHECK((message == nullptr) == (want.message == nullptr));
        KORVIX_FUZZ_CHECK(message == nullptr || std::strcmp(message, want.message) == 0);
        return;
    }
    KORVIX_FUZZ_CHECK(got.value().level == want.level);
    KORVIX_FUZZ_CHECK(korvix::fuzz::equal(got.value().secret_key.span(), want.secret_key));
    if (sealed != nullptr) KORVIX_FUZZ_CHECK(korvix::fuzz::equal(got.value().secret_key.span(), sealed->original));
}

void check_armoured(std::string_view text, Bytes password) {
    const auto blob = korvix::armor_decode(text, korvix::kEncryptedKeyPemBegin, korvix::kEncryptedKeyPemEnd,
                                           korvix::kEncryptedKeyPemBadBody);
    if (!blob) {
        KORVIX_FUZZ_CHECK(blob.error().kind == ErrorKind::KeySerialization);
        return;
    }
    const std::string again =
        korvix::armor_encode(korvix::kEncryptedKeyPemBegin, korvix::kEncryptedKeyPemEnd, blob.value());
    const auto back = korvix::armor_decode(again, korvix::kEncryptedKeyPemBegin, korvix::kEncryptedKeyPemEnd,
                                           korvix::kEncryptedKeyPemBadBody);
    KORVIX_FUZZ_CHECK(back && back.value() == blob.value());
    check_unwrap(blob.value(), password);
}

void check_sealed(korvix::fuzz::Input& in) {
    const SecurityLevel level = korvix::fuzz::level_from_byte(in.u8());
    std::vector<std::uint8_t> password;
    const Bytes p = in.take(in.u8());
    password.assign(p.begin(), p.end());
    const auto salt = in.fixed<16>();
    const auto nonce = in.fixed<12>();
    const std::uint16_t pos = in.u16();
    const std::uint8_t mask = in.u8();
    const std::uint8_t password_mask = in.u8();

    const auto& secret_key = korvix::fuzz::fixed_key_pair(level).secret_key;
    auto blob = korvix::wrap_secret_key(secret_key, level, password, salt, nonce);
    KORVIX_FUZZ_CHECK(blob && blob.value().size() == korvix::wrapped_blob_size(level));
    const bool changed =
        korvix::fuzz::flip(blob.value(), pos, mask) || korvix::fuzz::flip(password, pos, password_mask);
    const Sealed sealed{secret_key, !changed};
    check_unwrap(blob.value(), password, &sealed);
}

}  // namespace

// A 1024-level blob is 3268 bytes: about 4450 characters of armour.
KORVIX_FUZZ_TARGET(wrapped_key, 5120) {
    korvix::fuzz::Input in(data);
    switch (in.u8() % 3) {
        case 0: {
            const Bytes password = in.take(in.u8());
            check_unwrap(in.rest(), password);
            break;
        }
        case 1: {
            const Bytes password = in.take(in.u8());
            check_armoured(korvix::fuzz::as_text(in.rest()), password);
            break;
        }
        default: check_sealed(in); break;
    }
}

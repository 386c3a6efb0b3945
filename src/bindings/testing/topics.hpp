// The topics of the _korvix_testing module, one per t_<topic>.cpp (common/topics.hpp).
#pragma once

#include "bindings/common/topics.hpp"

namespace korvix::testing {

using py::Topic;

extern const Topic g_topic_aead;  // AES-GCM backends, the stream engine, the Transit Package
extern const Topic g_topic_chacha;  // ChaCha20, Poly1305 and their AEAD, per backend
extern const Topic g_topic_classical;  // SHA-256, the X25519 scalar multiplication
extern const Topic g_topic_dispatch;  // the backend tables: names, the choice, forcing one
extern const Topic g_topic_fuzz;  // the fuzz targets, for replaying their corpora
extern const Topic g_topic_keccak;  // SHA-3, SHAKE, the ML-KEM hash functions G, J and PRF
extern const Topic g_topic_keccak_backends;  // Keccak-f[1600] per backend
extern const Topic g_topic_keccak_simd;  // the multi-way permutations and sponges, per backend
extern const Topic g_topic_keyformats;  // base64, armour, key text forms, secret key wrapping
extern const Topic g_topic_mlkem;  // ML-KEM: keygen/encaps/decaps, NTT, coding, arithmetic backends
extern const Topic g_topic_sampling;  // matrix and noise sampling

}  // namespace korvix::testing

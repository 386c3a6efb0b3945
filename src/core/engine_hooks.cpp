#include "engine_hooks.hpp"

#include <iterator>

#include "aead/aes_gcm.hpp"
#include "aead/chacha_backends.hpp"
#include "aead/gcm_backends.hpp"
#include "keccak/keccak_backends.hpp"
#include "mlkem/arith.hpp"
#include "sha2/sha256_backends.hpp"
#include "sha2/sha512_backends.hpp"
#include "x25519/x25519_backends.hpp"

namespace korvix {

namespace {

BackendChoice* const kChoices[] = {
    &keccak_dispatch,
    &mlkem::arith_dispatch,
    &aead::detail::gcm_dispatch,
    &sha2_detail::sha256_dispatch,
    &sha2_detail::sha512_dispatch,
    &x25519::detail::x25519_dispatch,
    &aead::detail::chacha_dispatch,
};

const EngineHooks kHooks = {kChoices, std::size(kChoices), aead::gcm_streaming_threshold,
                            aead::set_gcm_streaming_threshold};

}  // namespace

const EngineHooks& engine_hooks() noexcept { return kHooks; }

}  // namespace korvix

#include "stream_batch.hpp"

#include <array>

#include "base/endian.hpp"
#include "base/secure.hpp"
#include "mlkem/kem.hpp"
#include "rng.hpp"

namespace korvix {

namespace {

constexpr const char* kBufferSize = "output buffer has the wrong size";
constexpr const char* kInputChanged = "the frames changed while they were being opened";

}  // namespace

Result<StreamEncryptor> start_stream_encryptor(std::span<const std::uint8_t> public_key, SecurityLevel level,
                                               std::uint32_t chunk_size, std::span<std::uint8_t> header_out) noexcept {
    if (header_out.size() != stream_header_size(level)) return internal_fault(kBufferSize);
    const auto capsule = header_out.first(capsule_size(level));
    SecretArray<32> shared_secret;
    if (Status s = encaps(public_key, level, shared_secret.span(), capsule); !s.ok()) return s.error();
    std::array<std::uint8_t, 12> base_nonce;
    if (Status s = os_random(base_nonce); !s.ok()) return s.error();
    write_stream_header(capsule, base_nonce, chunk_size, header_out);
    return StreamEncryptor::create(shared_secret.span(), base_nonce, chunk_size);
}

Result<StreamDecryptor> start_stream_decryptor(std::span<const std::uint8_t> header,
                                               std::span<const std::uint8_t> secret_key, SecurityLevel level) noexcept {
    Result<StreamHeaderView> fields = split_stream_header(header, level);
    if (!fields.ok()) return fields.error();
    SecretArray<32> shared_secret;
    if (Status s = decaps(fields.value().capsule, secret_key, level, shared_secret.span()); !s.ok()) {
        return s.error();
    }
    return StreamDecryptor::create(shared_secret.span(), fields.value().base_nonce, fields.value().chunk_size);
}

Status seal_frames(StreamEncryptor& enc, std::span<const std::uint8_t> plaintext,
                   std::span<std::uint8_t> out) noexcept {
    const std::uint32_t chunk = enc.chunk_size();
    if (out.size() != sealed_size(plaintext.size(), chunk)) {
        secure_wipe(out);
        return internal_fault(kBufferSize);
    }
    std::size_t at = 0;
    while (!plaintext.empty()) {
        const std::size_t n = plaintext.size() < chunk ? plaintext.size() : chunk;
        if (Status s = enc.encrypt_chunk(plaintext.first(n), out.subspan(at, n + kFrameOverhead)); !s.ok()) {
            secure_wipe(out);
            return s;
        }
        plaintext = plaintext.subspan(n);
        at += n + kFrameOverhead;
    }
    return Ok{};
}

FrameRun scan_frames(std::span<const std::uint8_t> input, std::uint32_t chunk_size, std::size_t max_frames) noexcept {
    FrameRun run;
    while (run.frames < max_frames && input.size() - run.input_size >= kFrameOverhead) {
        const std::uint32_t length = load_be32(input.data() + run.input_size);
        if (length == 0 || length > chunk_size) break;
        if (input.size() - run.input_size - kFrameOverhead < length) break;
        run.frames += 1;
        run.input_size += length + kFrameOverhead;
        run.plaintext_size += length;
    }
    return run;
}

Result<FrameRun> open_frames(StreamDecryptor& dec, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> out) noexcept {
    FrameRun opened;
    while (opened.input_size < input.size()) {
        // Checked again: a buffer another thread writes may no longer match its scan.
        const auto rest = input.subspan(opened.input_size);
        const std::uint32_t length = rest.size() >= kFrameOverhead ? load_be32(rest.data()) : 0;
        if (length == 0 || rest.size() - kFrameOverhead < length || out.size() - opened.plaintext_size < length) {
            secure_wipe(out);
            return internal_fault(kInputChanged);
        }
        const Status s = dec.decrypt_chunk(rest.subspan(4, length), rest.subspan(4 + length).first<16>(),
                                           out.subspan(opened.plaintext_size, length));
        if (!s.ok()) {
            const bool keep = opened.frames != 0 && s.error().kind == ErrorKind::Decryption;
            secure_wipe(keep ? out.subspan(opened.plaintext_size) : out);
            if (keep) return opened;
            return s.error();
        }
        opened.frames += 1;
        opened.input_size += length + kFrameOverhead;
        opened.plaintext_size += length;
    }
    if (opened.plaintext_size != out.size()) {
        secure_wipe(out);
        return internal_fault(kInputChanged);
    }
    return opened;
}

}  // namespace korvix

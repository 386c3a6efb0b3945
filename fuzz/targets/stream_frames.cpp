// Many frames per call (stream_batch.hpp) beside the one-frame calls of the
// stream objects, which serve as the model.
//
//   chunk size (1): 1 + value mod 64; base nonce (12); max frames (1): 0 is
//   no limit; plaintext length (2, mod 2048) and the plaintext; edits (1,
//   mod 4), each a position (2) in the sealed frames and an XOR mask (1);
//   then the rest of the input, appended to the sealed frames.
// seal_frames must write what encrypt_chunk writes chunk by chunk. On the
// edited bytes, scan_frames must find the run of complete data frames a
// frame-by-frame walk finds, and open_frames must open what decrypt_chunk
// opens frame by frame: all of them, or those before the first failure (an
// error when that is the first frame), the rest of the output zeroed.
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "stream.hpp"
#include "stream_batch.hpp"

namespace {

using korvix::ErrorKind;
using korvix::FrameRun;
using korvix::StreamDecryptor;
using korvix::StreamEncryptor;
using korvix::fuzz::Bytes;

constexpr std::array<std::uint8_t, 32> kKey = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The walk the scan must agree with: one frame at a time.
FrameRun walk(Bytes in, std::uint32_t chunk, std::size_t max_frames) {
    FrameRun run;
    std::size_t at = 0;
    while (run.frames < max_frames && in.size() - at >= 20) {
        const std::uint32_t n = be32(in.data() + at);
        if (n < 1 || n > chunk || in.size() - at < std::size_t{n} + 20) break;
        ++run.frames;
        run.plaintext_size += n;
        at += std::size_t{n} + 20;
    }
    run.input_size = at;
    return run;
}

void check_seal(StreamEncryptor& batch, StreamEncryptor& single, Bytes pt, std::vector<std::uint8_t>& sealed) {
    const std::uint32_t chunk = batch.chunk_size();
    sealed.assign(korvix::sealed_size(pt.size(), chunk), 0);
    KORVIX_FUZZ_CHECK(korvix::seal_frames(batch, pt, sealed).ok());
    std::vector<std::uint8_t> want;
    for (std::size_t i = 0; i < pt.size(); i += chunk) {
        auto frame = single.encrypt_chunk(pt.subspan(i, std::min<std::size_t>(chunk, pt.size() - i)));
        KORVIX_FUZZ_CHECK(frame.ok());
        want.insert(want.end(), frame.value().begin(), frame.value().end());
    }
    KORVIX_FUZZ_CHECK(korvix::fuzz::equal(sealed, want) && batch.chunk_index() == single.chunk_index());
    std::vector<std::uint8_t> wrong(sealed.size() + 1, 0xA5);
    KORVIX_FUZZ_CHECK(!korvix::seal_frames(batch, pt, wrong).ok() && korvix::fuzz::all_zero(wrong));
}

void check_open(StreamDecryptor& batch, StreamDecryptor& single, Bytes in, std::size_t max_frames) {
    const FrameRun run = korvix::scan_frames(in, batch.chunk_size(), max_frames);
    const FrameRun want = walk(in, batch.chunk_size(), max_frames);
    KORVIX_FUZZ_CHECK(run.frames == want.frames && run.input_size == want.input_size &&
                      run.plaintext_size == want.plaintext_size);
    // The model: frame by frame until the first failure.
    std::vector<std::uint8_t> expected(run.plaintext_size, 0);
    std::size_t opened = 0, at = 0, out_at = 0;
    for (; opened < run.frames; ++opened) {
        const std::uint32_t n = be32(in.data() + at);
        if (!single
                 .decrypt_chunk(in.subspan(at + 4, n), in.subspan(at + 4 + n).first<16>(),
                                std::span(expected).subspan(out_at, n))
                 .ok()) {
            break;
        }
        at += std::size_t{n} + 20;
        out_at += n;
    }
    std::vector<std::uint8_t> out(run.plaintext_size, 0xA5);
    const auto r = korvix::open_frames(batch, in.first(run.input_size), out);
    if (opened == 0 && run.frames > 0) {
        KORVIX_FUZZ_CHECK(!r.ok() && r.error().kind == ErrorKind::Decryption && korvix::fuzz::all_zero(out));
    } else {
        KORVIX_FUZZ_CHECK(r.ok() && r.value().frames == opened && r.value().input_size == at &&
                          r.value().plaintext_size == out_at && korvix::fuzz::equal(out, expected));
    }
    KORVIX_FUZZ_CHECK(batch.chunk_index() == single.chunk_index());
    if (run.plaintext_size > 0) {  // an output of the wrong size is refused, and zeroed
        std::vector<std::uint8_t> short_out(run.plaintext_size - 1, 0xA5);
        KORVIX_FUZZ_CHECK(!korvix::open_frames(batch, in.first(run.input_size), short_out).ok() &&
                          korvix::fuzz::all_zero(short_out));
    }
}

}  // namespace

KORVIX_FUZZ_TARGET(stream_frames, 4096) {
    korvix::fuzz::Input in(data);
    const std::uint32_t chunk = 1 + in.u8() % 64;
    const auto base_nonce = in.fixed<12>();
    const std::uint8_t limit = in.u8();
    const std::size_t max_frames = limit == 0 ? std::numeric_limits<std::size_t>::max() : limit;
    const Bytes pt = in.take(in.u16() % 2048);
    auto enc_batch = StreamEncryptor::create(kKey, base_nonce, chunk);
    auto enc_single = StreamEncryptor::create(kKey, base_nonce, chunk);
    KORVIX_FUZZ_CHECK(enc_batch.ok() && enc_single.ok());
    std::vector<std::uint8_t> stream;
    check_seal(enc_batch.value(), enc_single.value(), pt, stream);
    for (std::uint8_t edits = in.u8() % 4; edits > 0; --edits) {
        const std::uint16_t pos = in.u16();
        korvix::fuzz::flip(stream, pos, in.u8());
    }
    const Bytes extra = in.rest();
    stream.insert(stream.end(), extra.begin(), extra.end());
    auto dec_batch = StreamDecryptor::create(kKey, base_nonce, chunk);
    auto dec_single = StreamDecryptor::create(kKey, base_nonce, chunk);
    KORVIX_FUZZ_CHECK(dec_batch.ok() && dec_single.ok());
    check_open(dec_batch.value(), dec_single.value(), stream, max_frames);
}

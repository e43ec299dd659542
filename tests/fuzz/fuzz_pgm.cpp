// extract_pgm on any bytes: never outside its buffer, the buffer left
// alone and the error text exact when it refuses, err_buf untouched and
// every sample equal to a plain scalar reading when it accepts.
#include "fuzz/harness.h"
#include "fuzz/reference.h"
#include "image/pgm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Uses the first input byte as the error buffer size, so data and size below cover only the
    // rest.
    const std::size_t err_size = fuzz::take_err_size(data, size);
    fuzz::Guarded buf(data, size);
    fuzz::Guarded err(err_size, '#');
    // Sentinels: a refusal must leave bpp at 0xEE, as checked below.
    std::uint16_t width = 0xBEEF, height = 0xBEEF;
    std::uint8_t bpp = 0xEE;

    const int r = extract_pgm(buf.data(), size, &width, &height, &bpp,
                              reinterpret_cast<char *>(err.data()), err_size);

    // The guards are checked on both outcomes, before the reference reading.
    FUZZ_CHECK(buf.intact() && err.intact());
    const fuzz::PgmVerdict ref = fuzz::pgm_reference(data, size);
    FUZZ_CHECK((r >= 0) == ref.ok);
    if (r < 0) {
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(bpp == 0xEE);
        FUZZ_CHECK(fuzz::err_terminated(err.data(), err_size));
        FUZZ_CHECK(fuzz::err_matches(err.data(), err_size, ref.error));
        // A refusal must leave the buffer exactly as the input.
        FUZZ_CHECK(size == 0 || std::memcmp(buf.data(), data, size) == 0);
        return 0;
    }
    // On acceptance err_buf still holds its '#' fill, so nothing was written there.
    FUZZ_CHECK(fuzz::all_equal(err.data(), err_size, '#'));
    FUZZ_CHECK(width == ref.width && height == ref.height && bpp == ref.bpp);
    const std::size_t count = std::size_t(width) * height;
    // Above 255, each sample is two big-endian input bytes that must sit in host order from
    // buf[0], and r must equal the header length; input 0x01 0x02 gives 0x0102.
    if (ref.maxval > 255) {
        FUZZ_CHECK(static_cast<std::size_t>(r) == ref.header);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint16_t want = static_cast<std::uint16_t>((data[ref.header + 2 * i] << 8)
                                                                  | data[ref.header + 2 * i + 1]);
            std::uint16_t got;
            std::memcpy(&got, buf.data() + 2 * i, sizeof got);
            FUZZ_CHECK(got == want);
        }
    } else {
        // With one byte per sample, r must be the sample count, and the bytes must sit from
        // buf[0].
        FUZZ_CHECK(static_cast<std::size_t>(r) == count);
        FUZZ_CHECK(count == 0 || std::memcmp(buf.data(), data + ref.header, count) == 0);
    }
    return 0;
}

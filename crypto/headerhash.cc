/*
 * Computes the header digests. tribusHash absorbs the 80 bytes into JH-512 and tribusFinish chains
 * the 64-byte digests through Keccak-512 and ECHO-512. blake2bHeaderHash makes one BLAKE2b pass of
 * the chosen length.
 */
#include "crypto/headerhash.h"

#include "crypto/blake2b.h"
#include "crypto/echo.h"
#include "crypto/keccak.h"

void tribusFinish(uint8_t out[64], JhContext& jh)
{
    uint8_t a[64], b[64];
    jh512Close(jh, a);
    KeccakContext kc;
    keccak512Init(kc);
    keccak512Update(kc, a, sizeof a);
    keccak512Close(kc, b);
    EchoContext ec;
    echo512Init(ec);
    echo512Update(ec, b, sizeof b);
    echo512Close(ec, out);
}

void tribusHash(uint8_t out[64], const uint8_t header[80])
{
    JhContext jh;
    jh512Init(jh);
    jh512Update(jh, header, HEADER_HASH_INPUT);
    // The closing steps are shared with the midstate path, so both paths produce the same bytes.
    tribusFinish(out, jh);
}

void blake2bHeaderHash(uint8_t* out, uint32_t digestLength, const uint8_t header[80])
{
    Blake2bContext ctx;
    blake2bInit(ctx, digestLength, nullptr, 0);
    blake2bUpdate(ctx, header, HEADER_HASH_INPUT);
    blake2bFinal(ctx, out);
}

#pragma once

// For a program that plays a host in which another library started OpenSSL
// at its load, before anything of the kit: OpenSSL's own exit clean-up is
// then registered first and runs last, after the kit's exit work.  Needs no
// test framework.
#include <openssl/crypto.h>

namespace pelk::test {

// Starts OpenSSL for good, as such a library does; call it from a constructor
// that runs before the program's static objects (priority 101).  With no
// option asked for, OpenSSL returns at once and starts nothing, registering
// no clean-up.
inline void startOpenSslAsALibraryAtLoad() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
}

}  // namespace pelk::test

// libcrypto on first use. Only a tunnel's ciphers need it, yet linking it
// makes every start of the executable relocate it: its thousands of
// relative relocations copy some ninety pages on every exec, as much as the
// rest of the host's start together. The native host's requests never touch
// it (the key's fingerprint is host/sha256.cpp's). So the executable does
// not link it: these definitions stand in for the OpenSSL functions the
// program calls, and the first call opens the shared library and forwards
// from then on. Test programs and tools link the real library and never see
// this file.
//
// The executable exports only what a linked library refers to, and none
// refers to these, so a libcurl opened later binds its OpenSSL to the real
// library, not to these definitions.
#if defined(__APPLE__)
#define __STDC_WANT_LIB_EXT1__ 1  // memset_s
#endif
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

// Each function the program calls: result, name, parameters, arguments. The
// compiler checks every line against OpenSSL's own declaration. CRYPTO_memcmp
// is forwarded rather than written here: only tag checks call it, when the
// library is loaded already, and OpenSSL keeps it constant-time where an
// optimiser could turn a plain loop into an early exit.
#define EMBRIX_CRYPTO_FUNCTIONS(X)                                                              \
  X(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))                \
  X(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr),             \
    (ctx, type, arg, ptr))                                                                      \
  X(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx), (ctx))                                   \
  X(int, EVP_CIPHER_CTX_get_params, (EVP_CIPHER_CTX * ctx, OSSL_PARAM params[]), (ctx, params)) \
  X(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), ())                                                \
  X(EVP_CIPHER*, EVP_CIPHER_fetch, (OSSL_LIB_CTX * lib, const char* name, const char* props),   \
    (lib, name, props))                                                                         \
  X(int, EVP_CipherInit_ex,                                                                     \
    (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,    \
     const unsigned char* iv, int enc),                                                         \
    (ctx, cipher, impl, key, iv, enc))                                                          \
  X(int, EVP_CipherUpdate,                                                                      \
    (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),    \
    (ctx, out, outl, in, inl))                                                                  \
  X(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),            \
    (ctx, out, outl))                                                                           \
  X(int, EVP_DecryptInit_ex2,                                                                   \
    (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, const unsigned char* key,                  \
     const unsigned char* iv, const OSSL_PARAM params[]),                                       \
    (ctx, cipher, key, iv, params))                                                             \
  X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* size),         \
    (ctx, md, size))                                                                            \
  X(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),               \
    (ctx, type, impl))                                                                          \
  X(int, EVP_DigestInit_ex2, (EVP_MD_CTX * ctx, const EVP_MD* type, const OSSL_PARAM params[]), \
    (ctx, type, params))                                                                        \
  X(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t len), (ctx, data, len))  \
  X(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),            \
    (ctx, out, outl))                                                                           \
  X(int, EVP_EncryptInit_ex,                                                                    \
    (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,    \
     const unsigned char* iv),                                                                  \
    (ctx, cipher, impl, key, iv))                                                               \
  X(int, EVP_EncryptInit_ex2,                                                                   \
    (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, const unsigned char* key,                  \
     const unsigned char* iv, const OSSL_PARAM params[]),                                       \
    (ctx, cipher, key, iv, params))                                                             \
  X(int, EVP_EncryptUpdate,                                                                     \
    (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),    \
    (ctx, out, outl, in, inl))                                                                  \
  X(void, EVP_MAC_CTX_free, (EVP_MAC_CTX * ctx), (ctx))                                         \
  X(EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC * mac), (mac))                                      \
  X(EVP_MAC*, EVP_MAC_fetch, (OSSL_LIB_CTX * lib, const char* name, const char* props),         \
    (lib, name, props))                                                                         \
  X(int, EVP_MAC_final, (EVP_MAC_CTX * ctx, unsigned char* out, size_t* outl, size_t size),     \
    (ctx, out, outl, size))                                                                     \
  X(int, EVP_MAC_init,                                                                          \
    (EVP_MAC_CTX * ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]),    \
    (ctx, key, keylen, params))                                                                 \
  X(int, EVP_MAC_update, (EVP_MAC_CTX * ctx, const unsigned char* data, size_t len),            \
    (ctx, data, len))                                                                           \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))                                           \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (), ())                                                        \
  X(EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * lib, const char* name, const char* props),           \
    (lib, name, props))                                                                         \
  X(const EVP_CIPHER*, EVP_aes_128_gcm, (), ())                                                 \
  X(const EVP_CIPHER*, EVP_aes_192_gcm, (), ())                                                 \
  X(const EVP_CIPHER*, EVP_aes_256_gcm, (), ())                                                 \
  X(const EVP_CIPHER*, EVP_chacha20_poly1305, (), ())                                           \
  X(const EVP_MD*, EVP_md5, (), ())                                                             \
  X(OSSL_PARAM, OSSL_PARAM_construct_end, (), ())                                               \
  X(OSSL_PARAM, OSSL_PARAM_construct_octet_string, (const char* key, void* buf, size_t size),   \
    (key, buf, size))                                                                           \
  X(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))

namespace {

struct Functions {
#define EMBRIX_SLOT(result, name, params, args) decltype(&::name) name;
  EMBRIX_CRYPTO_FUNCTIONS(EMBRIX_SLOT)
#undef EMBRIX_SLOT
};

[[noreturn]] void cannotLoad(const char* why) {
  std::fprintf(stderr, "cannot load libcrypto: %s\n", why);
  // No tunnel and no fingerprint can be made without it, and a half-run
  // request helps nobody: end the way the dynamic loader ended a linked
  // program whose library was missing, before anything else is answered.
  std::_Exit(1);
}

Functions open() {
  void* handle = nullptr;
  // The build's own libcrypto first, then wherever the loader looks.
  for (const char* name : {EMBRIX_LIBCRYPTO_PATH, EMBRIX_LIBCRYPTO_NAME}) {
    handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
  }
  if (handle == nullptr) {
    const char* why = ::dlerror();
    cannotLoad(why ? why : EMBRIX_LIBCRYPTO_NAME);
  }
  // Half a library is no library: every function is bound or the process
  // ends. The handle stays open for the process's life, as a linked library.
  Functions f{};
#define EMBRIX_BIND(result, name, params, args)                         \
  f.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (f.name == nullptr) cannotLoad("no " #name " in " EMBRIX_LIBCRYPTO_NAME);
  EMBRIX_CRYPTO_FUNCTIONS(EMBRIX_BIND)
#undef EMBRIX_BIND
  return f;
}

// Bound once, thread-safely (a daemon's connections may come first on any
// thread). The data path calls in on every chunk, so a call after the first
// costs one load, one branch and the indirect jump; the first goes through
// a function of its own, so the common path keeps its arguments in place.
std::atomic<const Functions*> bound{nullptr};

[[gnu::cold, gnu::noinline]] const Functions& bind() {
  static const Functions f = open();
  bound.store(&f, std::memory_order_release);
  return f;
}

#define EMBRIX_FIRST_CALL(result, name, params, args)       \
  [[gnu::cold, gnu::noinline]] result first_##name params { \
    return bind().name args;                                \
  }
EMBRIX_CRYPTO_FUNCTIONS(EMBRIX_FIRST_CALL)
#undef EMBRIX_FIRST_CALL

}  // namespace

extern "C" {

#define EMBRIX_FORWARD(result, name, params, args)                             \
  result name params {                                                         \
    if (const Functions* f = bound.load(std::memory_order_acquire)) [[likely]] \
      return f->name args;                                                     \
    return first_##name args;                                                  \
  }
EMBRIX_CRYPTO_FUNCTIONS(EMBRIX_FORWARD)
#undef EMBRIX_FORWARD

// Freed memory is wiped through this in every mode, the native host's too
// (heap_wiping.cpp), so it must not open the library: a wipe the compiler
// may not remove as a dead store does the same.
void OPENSSL_cleanse(void* ptr, size_t len) {
  if (len == 0) return;
#if defined(__APPLE__)
  memset_s(ptr, len, 0, len);
#else
  explicit_bzero(ptr, len);
#endif
}

}  // extern "C"

// libcurl on first use. Only dynamic keys and the exit probe make HTTP
// requests, yet linking libcurl makes every start of the executable (each
// native-mode host the browser starts, each daemon) map and relocate it and
// the thirty-odd libraries it pulls in. So the program does not link it:
// these definitions stand in for the libcurl functions the program calls,
// and the first call opens the shared library and forwards from then on.
// A static libcurl would need static builds of every one of those libraries,
// which the platforms' packages do not provide.
//
// Should the library be missing, every call fails the way libcurl reports
// its own failures (null handles, CURLE_FAILED_INIT), and the error text
// says why.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename these definitions
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

template <class F>
struct FirstParameter;
template <class R, class P, class... Rest>
struct FirstParameter<R (*)(P, Rest...)> {
  using type = P;
};
// libcurl 8 made the handle of curl_url_get const; follow the header at hand.
using UrlGetHandle = FirstParameter<decltype(&::curl_url_get)>::type;

struct Library {
  void* handle = nullptr;
  std::string failure;
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) urlCleanup = nullptr;
  decltype(&::curl_url_get) urlGet = nullptr;
  decltype(&::curl_url_set) urlSet = nullptr;

  template <class F>
  bool bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (slot == nullptr && failure.empty()) failure = std::string("libcurl lacks ") + name;
    return slot != nullptr;
  }
};

Library open() {
  Library lib;
  // The build's own libcurl first, then wherever the loader looks.
  for (const char* name : {EMBRIX_LIBCURL_PATH, EMBRIX_LIBCURL_NAME}) {
    lib.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle != nullptr) break;
  }
  if (lib.handle == nullptr) {
    const char* why = ::dlerror();
    lib.failure = std::string("cannot load libcurl: ") + (why ? why : EMBRIX_LIBCURL_NAME);
    return lib;
  }
  const bool all =
      lib.bind(lib.globalInit, "curl_global_init") && lib.bind(lib.easyInit, "curl_easy_init") &&
      lib.bind(lib.easyCleanup, "curl_easy_cleanup") &&
      lib.bind(lib.easySetopt, "curl_easy_setopt") &&
      lib.bind(lib.easyGetinfo, "curl_easy_getinfo") &&
      lib.bind(lib.easyPerform, "curl_easy_perform") &&
      lib.bind(lib.easyStrerror, "curl_easy_strerror") && lib.bind(lib.free, "curl_free") &&
      lib.bind(lib.slistAppend, "curl_slist_append") &&
      lib.bind(lib.slistFreeAll, "curl_slist_free_all") && lib.bind(lib.url, "curl_url") &&
      lib.bind(lib.urlCleanup, "curl_url_cleanup") && lib.bind(lib.urlGet, "curl_url_get") &&
      lib.bind(lib.urlSet, "curl_url_set");
  // Half a library is no library: every call then fails alike. The handle
  // stays open for the process's life either way, as a linked library would.
  if (!all) lib = Library{lib.handle, lib.failure};
  return lib;
}

// Thread-safe: the probe's helper thread and the request loop may both come first.
const Library& curlLibrary() {
  static const Library lib = open();
  return lib;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& lib = curlLibrary();
  return lib.globalInit ? lib.globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto& lib = curlLibrary();
  return lib.easyInit ? lib.easyInit() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (const auto& lib = curlLibrary(); lib.easyCleanup) lib.easyCleanup(curl);
}

// libcurl reads the argument by the option's type range; so does this.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto& lib = curlLibrary();
  if (!lib.easySetopt) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = lib.easySetopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = lib.easySetopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = lib.easySetopt(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = lib.easySetopt(curl, option, va_arg(args, curl_off_t));
  } else {
    result = lib.easySetopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every getinfo argument is a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto& lib = curlLibrary();
  if (!lib.easyGetinfo) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode result = lib.easyGetinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto& lib = curlLibrary();
  return lib.easyPerform ? lib.easyPerform(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& lib = curlLibrary();
  return lib.easyStrerror ? lib.easyStrerror(code) : lib.failure.c_str();
}

void curl_free(void* p) {
  if (const auto& lib = curlLibrary(); lib.free) lib.free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto& lib = curlLibrary();
  return lib.slistAppend ? lib.slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto& lib = curlLibrary(); lib.slistFreeAll) lib.slistFreeAll(list);
}

CURLU* curl_url() {
  const auto& lib = curlLibrary();
  return lib.url ? lib.url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto& lib = curlLibrary(); lib.urlCleanup) lib.urlCleanup(url);
}

CURLUcode curl_url_get(UrlGetHandle url, CURLUPart what, char** part, unsigned int flags) {
  const auto& lib = curlLibrary();
  return lib.urlGet ? lib.urlGet(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  const auto& lib = curlLibrary();
  return lib.urlSet ? lib.urlSet(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

// The libcurl entry points the quarantine tool calls (through upload/'s
// poster), each opening libcurl on its first use and handing the call on.
//
// Only a run given --post needs the HTTP client, yet a program linked to
// libcurl loads it and the thirty-odd libraries beneath it (TLS, Kerberos,
// LDAP, ...) and runs their initialisers at every start: on a small capture
// that costs more than checking its frames. Linked into the program alone
// (the tests and the other programs link libcurl as usual), these
// definitions leave the linker no reason to record libcurl as needed, so a
// run that does not post never loads it.
//
// A program that calls a libcurl function not defined here links libcurl
// again; `readelf -d ixsentry-quarantine` shows whether it does.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

// Opened once, on the first call, under the names its builds install it
// as; null when libcurl is not installed, and then every call fails the way
// libcurl reports a client it could not set up.
void* library() {
  static void* const handle = [] {
    void* opened = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) opened = dlopen("libcurl-gnutls.so.4", RTLD_NOW | RTLD_LOCAL);
    return opened;
  }();
  return handle;
}

template <typename Function>
Function entry(const char* name) {
  void* const handle = library();
  return handle == nullptr ? nullptr : reinterpret_cast<Function>(dlsym(handle, name));
}

}  // namespace

extern "C" {

// The parentheses keep the names clear of the type-checking macros that
// curl.h puts over some of them.

CURLcode(curl_global_init)(long flags) {
  static const auto real = entry<CURLcode (*)(long)>("curl_global_init");
  return real == nullptr ? CURLE_FAILED_INIT : real(flags);
}

CURL*(curl_easy_init)(void) {
  static const auto real = entry<CURL* (*)()>("curl_easy_init");
  return real == nullptr ? nullptr : real();
}

void(curl_easy_cleanup)(CURL* handle) {
  static const auto real = entry<void (*)(CURL*)>("curl_easy_cleanup");
  if (real != nullptr) real(handle);
}

CURLcode(curl_easy_perform)(CURL* handle) {
  static const auto real = entry<CURLcode (*)(CURL*)>("curl_easy_perform");
  return real == nullptr ? CURLE_FAILED_INIT : real(handle);
}

// An option's number says the type of its one argument: below 10000 a long,
// then object pointers, function pointers from 20000, curl_off_t from 30000
// and blobs (a pointer) from 40000. It is passed on as it came, through
// libcurl's own variadic entry point.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  static const auto real = entry<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = real(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = real(handle, option, va_arg(arguments, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(handle, option, va_arg(arguments, curl_off_t));
  } else {
    code = real(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

// Every information item is written through the one pointer given.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  static const auto real = entry<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  void* const into = va_arg(arguments, void*);
  va_end(arguments);
  return real(handle, info, into);
}

const char*(curl_easy_strerror)(CURLcode code) {
  static const auto real = entry<const char* (*)(CURLcode)>("curl_easy_strerror");
  return real == nullptr ? "libcurl could not be loaded" : real(code);
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  static const auto real = entry<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append");
  return real == nullptr ? nullptr : real(list, text);
}

void(curl_slist_free_all)(curl_slist* list) {
  static const auto real = entry<void (*)(curl_slist*)>("curl_slist_free_all");
  if (real != nullptr) real(list);
}

}  // extern "C"

// libcurl, loaded only by a watcher that has an HTTP check: with its TLS
// and other libraries it takes more memory than the rest of the program,
// which a watcher of pings and TCP connections does not pay.
#pragma once

#include <curl/curl.h>

#include <string>

// The libcurl calls the HTTP checks make, named as libcurl names them
// without the "curl_" prefix.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    void (*easy_cleanup)(CURL* easy);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned count, int timeoutMs, int* ready);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
    CURLMcode (*multi_cleanup)(CURLM* multi);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// libcurl.so.4, loaded on the first call and kept for the program's life:
// its calls, or null with reason set, such as "cannot load libcurl.so.4:
// ... No such file or directory".
const CurlLibrary* loadCurlLibrary(std::string& reason);

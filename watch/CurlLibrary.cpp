#include "CurlLibrary.h"

#include <dlfcn.h>

namespace {

constexpr const char* CURL_LIBRARY = "libcurl.so.4";

template <typename Call>
bool bind(void* library, const char* name, Call& call, std::string& reason) {
    call = reinterpret_cast<Call>(dlsym(library, name));
    if (call == nullptr) reason = std::string(CURL_LIBRARY) + " has no " + name;
    return call != nullptr;
}

}  // namespace

const CurlLibrary* loadCurlLibrary(std::string& reason) {
    static CurlLibrary calls;
    static std::string failure;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        void* library = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            failure = std::string("cannot load ") + CURL_LIBRARY + ": " + (why ? why : "unknown reason");
        } else if (!(bind(library, "curl_global_init", calls.global_init, failure) &&
                     bind(library, "curl_global_cleanup", calls.global_cleanup, failure) &&
                     bind(library, "curl_easy_init", calls.easy_init, failure) &&
                     bind(library, "curl_easy_setopt", calls.easy_setopt, failure) &&
                     bind(library, "curl_easy_getinfo", calls.easy_getinfo, failure) &&
                     bind(library, "curl_easy_strerror", calls.easy_strerror, failure) &&
                     bind(library, "curl_easy_cleanup", calls.easy_cleanup, failure) &&
                     bind(library, "curl_multi_init", calls.multi_init, failure) &&
                     bind(library, "curl_multi_add_handle", calls.multi_add_handle, failure) &&
                     bind(library, "curl_multi_remove_handle", calls.multi_remove_handle, failure) &&
                     bind(library, "curl_multi_poll", calls.multi_poll, failure) &&
                     bind(library, "curl_multi_perform", calls.multi_perform, failure) &&
                     bind(library, "curl_multi_info_read", calls.multi_info_read, failure) &&
                     bind(library, "curl_multi_cleanup", calls.multi_cleanup, failure) &&
                     bind(library, "curl_slist_append", calls.slist_append, failure) &&
                     bind(library, "curl_slist_free_all", calls.slist_free_all, failure))) {
            dlclose(library);
        }
    }
    reason = failure;
    return failure.empty() ? &calls : nullptr;
}

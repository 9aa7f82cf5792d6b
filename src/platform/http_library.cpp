/*
 * Loads libcurl at run time and fills one process-wide table of its functions. curl() runs
 * Curl::load once and keeps the outcome, success or error. The library is left open, since the
 * table points into it.
 */
#include "platform/http_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr const char* LIBRARY = "libcurl.so.4";

}  // namespace

util::Result<const Curl*> Curl::load() {
    // Local: its symbols stay out of the look-ups of libraries loaded later.
    void* library = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return util::err(fmt::format("Could not load the HTTP library: {}", ::dlerror()));
    static Curl c;
    std::string missing;
    // Looks up each name even after a failure, but keeps the first missing one for the error.
    auto bind = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
        if (function == nullptr && missing.empty()) missing = name;
    };
    bind(c.easy_init, "curl_easy_init");
    bind(c.easy_setopt_, "curl_easy_setopt");
    bind(c.easy_perform, "curl_easy_perform");
    bind(c.easy_getinfo_, "curl_easy_getinfo");
    bind(c.easy_cleanup, "curl_easy_cleanup");
    bind(c.easy_strerror, "curl_easy_strerror");
    bind(c.slist_append, "curl_slist_append");
    bind(c.slist_free_all, "curl_slist_free_all");
    bind(c.share_init, "curl_share_init");
    bind(c.share_setopt_, "curl_share_setopt");
    bind(c.share_cleanup, "curl_share_cleanup");
    CURLcode (*global_init)(long) = nullptr;
    bind(global_init, "curl_global_init");
    // Must come before the call below, as global_init may be null until this has passed.
    if (!missing.empty()) return util::err(fmt::format("Could not load the HTTP library: {} lacks {}", LIBRARY, missing));
    if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return util::err(fmt::format("Could not start {}: {}", LIBRARY, c.easy_strerror(code)));
    return &c;
}

const util::Result<const Curl*>& curl() {
    // A static local is initialised once; threads that arrive meanwhile wait for it, so
    // global_init is not run twice.
    static const util::Result<const Curl*> loaded = Curl::load();
    return loaded;
}

}  // namespace platform

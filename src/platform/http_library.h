#pragma once
// libcurl, loaded when the first client is made instead of at start: with the web view's
// libraries in place, binding libcurl and the libraries it links (LDAP, RTMP, GnuTLS, SSH) cost
// the start about 13 ms before the window, for requests that come after it.
#include <curl/curl.h>

#include "util/result.h"

namespace platform {

// The libcurl functions the program calls, with libcurl's own signatures.
struct Curl {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
};

// libcurl, loaded and globally initialised once for the process (any thread may ask first); the
// error says what could not be loaded, and every later call answers the same. The program's first
// client asks, after the window is up.
const util::Result<const Curl*>& curl();

}  // namespace platform

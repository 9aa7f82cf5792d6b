#pragma once
// libcurl, loaded when the first client is made instead of at start: with the web view's
// libraries in place, binding libcurl and the libraries it links (LDAP, RTMP, GnuTLS, SSH) cost
// the start about 13 ms before the window, for requests that come after it.
#include <curl/curl.h>

#include <type_traits>

#include "util/result.h"

namespace platform {

// What the typed calls below check, where they are compiled: libcurl's variadic functions take
// anything, and an int where libcurl reads a long is undefined behaviour that no compiler reports.
// A number must be exactly the long or curl_off_t of the option's number class; a callback must
// be of the type `calls` lists for the option; a list (curl_slist*) goes only to a list option
// and text only to a text option of `points_to`, any other pointer only to another pointer
// option (which record of ours it points to is not checked); information is read into the type
// its number names; a share option takes what its own table says.
namespace curl_types {

template <class T>
concept Callback = std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;

template <class T>
concept Text = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// Text, or anything else the option only keeps or hands back: a record of ours, a list, a
// share handle (a pointer to void).
template <class T>
concept DataPointer =
    Text<T> || (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>> &&
                !std::is_const_v<std::remove_pointer_t<T>>);

// A value whose type is exactly one libcurl reads: no int, bool, enumeration or size_t, which
// the variadic call would pass as they are.
template <class T>
concept EasyValue = std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || DataPointer<T> || Callback<T>;

template <class T>
concept InfoOut = std::is_same_v<T, long*> || std::is_same_v<T, curl_off_t*> || std::is_same_v<T, double*> ||
                  std::is_same_v<T, char**>;

template <class T>
concept ShareValue = std::is_same_v<T, curl_lock_data> || std::is_same_v<T, curl_lock_function> ||
                     std::is_same_v<T, curl_unlock_function> || DataPointer<T>;

// The callback type libcurl calls through each function option. An option not listed takes no
// callback until it is added here with the type its documentation gives.
template <class F>
consteval bool calls(CURLoption option) {
    switch (option) {
        case CURLOPT_WRITEFUNCTION:
        case CURLOPT_HEADERFUNCTION: return std::is_same_v<F, curl_write_callback>;
        case CURLOPT_READFUNCTION: return std::is_same_v<F, curl_read_callback>;
        case CURLOPT_XFERINFOFUNCTION: return std::is_same_v<F, curl_xferinfo_callback>;
        case CURLOPT_DEBUGFUNCTION: return std::is_same_v<F, curl_debug_callback>;
        case CURLOPT_SEEKFUNCTION: return std::is_same_v<F, curl_seek_callback>;
        default: return false;
    }
}

// What a pointer option reads through its pointer. libcurl's number class is one for text, lists
// and any other pointer (CURLOPTTYPE_STRINGPOINT and CURLOPTTYPE_SLISTPOINT are
// CURLOPTTYPE_OBJECTPOINT), so text and lists are told apart here. The list options are all of
// libcurl's; an option not listed takes no text until it is added here, and a pointer of ours (a
// record, a share handle) otherwise.
enum class Pointee { data, text, list };
consteval Pointee points_to(CURLoption option) {
    switch (option) {
        case CURLOPT_HTTPHEADER:
        case CURLOPT_PROXYHEADER:
        case CURLOPT_RESOLVE:
        case CURLOPT_CONNECT_TO:
        case CURLOPT_HTTP200ALIASES:
        case CURLOPT_QUOTE:
        case CURLOPT_PREQUOTE:
        case CURLOPT_POSTQUOTE:
        case CURLOPT_MAIL_RCPT:
        case CURLOPT_TELNETOPTIONS: return Pointee::list;
        case CURLOPT_URL:
        case CURLOPT_PROTOCOLS_STR:
        case CURLOPT_REDIR_PROTOCOLS_STR:
        case CURLOPT_CUSTOMREQUEST:
        case CURLOPT_POSTFIELDS:
        case CURLOPT_COPYPOSTFIELDS:
        case CURLOPT_ERRORBUFFER:
        case CURLOPT_CAINFO:
        case CURLOPT_CAPATH:
        case CURLOPT_PROXY:
        case CURLOPT_NOPROXY:
        case CURLOPT_USERAGENT:
        case CURLOPT_ACCEPT_ENCODING: return Pointee::text;
        default: return Pointee::data;
    }
}

// libcurl adds the class of an option's value to its number (CURLOPTTYPE_LONG and the others).
// Where curl_off_t is long, a long is right for both number classes: the same type is read.
template <class V>
consteval bool takes(CURLoption option) {
    const long n = option;
    if constexpr (Callback<V>) {
        return n >= CURLOPTTYPE_FUNCTIONPOINT && n < CURLOPTTYPE_OFF_T && calls<V>(option);
    } else if constexpr (DataPointer<V>) {
        if (n < CURLOPTTYPE_OBJECTPOINT || n >= CURLOPTTYPE_FUNCTIONPOINT) return false;
        if constexpr (std::is_same_v<V, curl_slist*>)
            return points_to(option) == Pointee::list;
        else if constexpr (Text<V>)
            return points_to(option) == Pointee::text;
        else
            return points_to(option) == Pointee::data;
    } else {
        return (std::is_same_v<V, long> && n < CURLOPTTYPE_OBJECTPOINT) ||
               (std::is_same_v<V, curl_off_t> && n >= CURLOPTTYPE_OFF_T && n < CURLOPTTYPE_BLOB);
    }
}

// An information's number carries the type libcurl writes through the pointer it is given.
template <class V>
consteval bool takes(CURLINFO info) {
    const int type = info & CURLINFO_TYPEMASK;
    return (std::is_same_v<V, long*> && type == CURLINFO_LONG) ||
           (std::is_same_v<V, curl_off_t*> && type == CURLINFO_OFF_T) ||
           (std::is_same_v<V, double*> && type == CURLINFO_DOUBLE) ||
           (std::is_same_v<V, char**> && type == CURLINFO_STRING);
}

template <class V>
consteval bool takes(CURLSHoption option) {
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: return std::is_same_v<V, curl_lock_data>;
        case CURLSHOPT_LOCKFUNC: return std::is_same_v<V, curl_lock_function>;
        case CURLSHOPT_UNLOCKFUNC: return std::is_same_v<V, curl_unlock_function>;
        case CURLSHOPT_USERDATA: return DataPointer<V> && !Text<V>;
        default: return false;
    }
}

// Not constexpr: a call of it in a constant evaluation is the compile error.
inline void this_option_takes_another_type() {}

// An option (or information) that takes a value of type V; made only from a constant, checked
// where the call is compiled.
template <class Id, class V>
struct Option {
    consteval Option(Id option) : id(option) {
        if (!takes<V>(option)) this_option_takes_another_type();
    }
    Id id;
};

// The value as libcurl's va_arg reads it: a pointer to data of ours as void*, a kind of shared
// data as an int.
template <class V>
auto passed(V value) {
    if constexpr (std::is_same_v<V, curl_lock_data>)
        return static_cast<int>(value);
    else if constexpr (DataPointer<V> && !Text<V>)
        return static_cast<void*>(value);
    else
        return value;
}

}  // namespace curl_types

// The libcurl functions the program calls. Options and information go through the typed calls,
// never the variadic functions: `setopt(h, CURLOPT_TIMEOUT_MS, 5)` does not compile (5 is an int;
// libcurl reads a long), nor does a callback of another signature than the option's, nor text
// given to a list option.
class Curl {
public:
    CURL* (*easy_init)();
    CURLcode (*easy_perform)(CURL*);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLSH* (*share_init)();
    CURLSHcode (*share_cleanup)(CURLSH*);

    // A long, a curl_off_t, text, a list, a pointer of ours, or a callback, each only for an option
    // that reads it (see curl_types).
    template <curl_types::EasyValue V>
    CURLcode setopt(CURL* handle, std::type_identity_t<curl_types::Option<CURLoption, V>> option, V value) const {
        return easy_setopt_(handle, option.id, curl_types::passed(value));
    }
    // Into a long, curl_off_t, double or char* of the information's own type.
    template <curl_types::InfoOut V>
    CURLcode getinfo(CURL* handle, std::type_identity_t<curl_types::Option<CURLINFO, V>> info, V out) const {
        return easy_getinfo_(handle, info.id, out);
    }
    // A kind of data to share, the lock and unlock functions, or their user pointer.
    template <curl_types::ShareValue V>
    CURLSHcode share_setopt(CURLSH* share, std::type_identity_t<curl_types::Option<CURLSHoption, V>> option,
                            V value) const {
        return share_setopt_(share, option.id, curl_types::passed(value));
    }

private:
    friend const util::Result<const Curl*>& curl();
    static util::Result<const Curl*> load();

    CURLcode (*easy_setopt_)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo_)(CURL*, CURLINFO, ...);
    CURLSHcode (*share_setopt_)(CURLSH*, CURLSHoption, ...);
};

// libcurl, loaded and globally initialised once for the process (any thread may ask first); the
// error says what could not be loaded, and every later call answers the same. The program's first
// client asks, after the window is up.
const util::Result<const Curl*>& curl();

}  // namespace platform

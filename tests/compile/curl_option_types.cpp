// Compiled once per CASE, each its own test (cases.cmake): case 0 holds one right call of each
// kind and must compile; every other case is one value of another type than libcurl reads, which
// must not.
#include <cstddef>

#include "platform/http_library.h"

namespace {

std::size_t on_write(char*, std::size_t, std::size_t, void*) { return 0; }
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }
struct Record {};

}  // namespace

void calls(const platform::Curl& c, CURL* h, CURLSH* s) {
    [[maybe_unused]] Record record;
    [[maybe_unused]] long status = 0;
    [[maybe_unused]] char* text = nullptr;
    [[maybe_unused]] char errors[CURL_ERROR_SIZE];
    [[maybe_unused]] std::size_t size = 3;
    [[maybe_unused]] int number = 0;
    [[maybe_unused]] curl_slist* list = nullptr;
#if CASE == 0
    c.setopt(h, CURLOPT_TIMEOUT_MS, 5L);
    c.setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{5});
    c.setopt(h, CURLOPT_URL, "https://example.test/");
    c.setopt(h, CURLOPT_ERRORBUFFER, errors);
    c.setopt(h, CURLOPT_WRITEDATA, &record);
    c.setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    c.setopt(h, CURLOPT_HEADERFUNCTION, &on_write);
    c.setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    c.setopt(h, CURLOPT_HTTPHEADER, list);
    c.setopt(h, CURLOPT_SHARE, s);
    c.getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    c.getinfo(h, CURLINFO_EFFECTIVE_URL, &text);
    c.share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    c.share_setopt(s, CURLSHOPT_USERDATA, &record);
#elif CASE == 1  // an int where a long is read
    c.setopt(h, CURLOPT_TIMEOUT, 5);
#elif CASE == 2
    c.setopt(h, CURLOPT_NOSIGNAL, true);
#elif CASE == 3  // an enumeration constant
    c.setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
#elif CASE == 4  // a size_t where a curl_off_t is read
    c.setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
#elif CASE == 5  // a number where text is read
    c.setopt(h, CURLOPT_URL, 1L);
#elif CASE == 6
    c.setopt(h, CURLOPT_TIMEOUT, "5");
#elif CASE == 7  // a callback of another option's signature
    c.setopt(h, CURLOPT_WRITEFUNCTION, &on_progress);
#elif CASE == 8
    c.setopt(h, CURLOPT_WRITEFUNCTION, &record);
#elif CASE == 9
    c.setopt(h, CURLOPT_WRITEDATA, &on_write);
#elif CASE == 10
    c.getinfo(h, CURLINFO_RESPONSE_CODE, &number);
#elif CASE == 11
    c.getinfo(h, CURLINFO_EFFECTIVE_URL, &status);
#elif CASE == 12
    c.share_setopt(s, CURLSHOPT_SHARE, 1);
#elif CASE == 13  // a list where text is read
    c.setopt(h, CURLOPT_URL, list);
#elif CASE == 14  // text where a list is read
    c.setopt(h, CURLOPT_HTTPHEADER, "x: y");
#elif CASE == 15  // a record of ours where text is read
    c.setopt(h, CURLOPT_URL, &record);
#endif
}

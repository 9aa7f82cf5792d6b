/*
 * Hands out two macro values, so callers need not see the macros.
 */
#include "util/product.h"

namespace product {

std::string_view version() { return CINDRAL_VERSION; }
std::string_view builtin_server_url() { return CINDRAL_SERVER_URL; }

}  // namespace product
